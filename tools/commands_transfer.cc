// ostrel export [--out FILE] and ostrel import FILE.
//
// An export holds password hashes and keys, so its file is created with mode 0600. An import
// appends records without any uniqueness check of its own, so the command refuses a document
// whose entities the database already holds, unless --force.

#include <CLI/CLI.hpp>
#include <fstream>
#include <iterator>

#include "cli.h"
#include "export.h"
#include "import.h"
#include "output.h"
#include "transfer.h"

namespace ostrel::cli {

namespace {

struct TransferArgs {
  std::string out;
  std::string file;
  bool force = false;
};

void readAll(std::istream& in, const std::string& path, std::string& text) {
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw CommandError(path + ": cannot be read");
}

void exportCommand(Context& ctx, const TransferArgs& a) {
  AuthBackend& db = ctx.db();
  Json document(Export::toJson(db));
  std::string text = jsonText(document.get(), true);
  if (a.out.empty() || a.out == "-") {
    ctx.out() << text;
    return;
  }
  writePrivateFile(a.out, text);
  json_object* records = nullptr;
  json_object_object_get_ex(document.get(), "records", &records);
  int64_t count = records ? static_cast<int64_t>(json_object_array_length(records)) : 0;
  Json result = jsonObject();
  put(result.get(), "file", a.out);
  put(result.get(), "records", count);
  emit(ctx, result.get(), "exported " + std::to_string(count) + " records to " + printable(a.out));
}

void importCommand(Context& ctx, const TransferArgs& a) {
  std::string text;
  if (a.file == "-") {
    readAll(ctx.in(), a.file, text);
  } else {
    std::ifstream in(a.file, std::ios::binary);
    if (!in) throw CommandError(a.file + ": cannot be read");
    readAll(in, a.file, text);
  }
  Json root = parseJsonDocument(text, a.file);
  AuthBackend& db = ctx.db();
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  if (!a.force) refuseStoredEntities(db, root.get());
  int count = Import::fromJson(db, root.get());
  Json result = jsonObject();
  put(result.get(), "file", a.file);
  put(result.get(), "records", static_cast<int64_t>(count));
  emit(ctx, result.get(), "imported " + std::to_string(count) + " records from " + printable(a.file));
}

}  // namespace

void addTransferCommands(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<TransferArgs>();
  CLI::App* exp = app.add_subcommand("export", "Write the database as a JSON document (it holds hashes and keys)");
  exp->add_option("--out", a->out, "File to write, created with mode 0600 (standard output when absent)");
  onRun(exp, action, [&ctx, a] { exportCommand(ctx, *a); });

  CLI::App* imp = app.add_subcommand("import", "Append the records of a JSON document to the database");
  imp->add_option("file", a->file, "The document (- for standard input)")->required();
  imp->add_flag("--force", a->force, "Append even when the database already holds its entities");
  onRun(imp, action, [&ctx, a] { importCommand(ctx, *a); });
}

}  // namespace ostrel::cli
