// ostrel export [--out FILE] and ostrel import FILE.
//
// An export holds password hashes and keys, so its file is created with mode 0600. The library's
// import appends whatever it is given, so the command hands it only what import_plan.h accepts:
// a document with bad elements is refused whole unless --skip-bad, fields the database holds
// already are refused unless --force (which replaces them). Success is reported after the commit;
// a database the failed import created is removed again (main.cc). An import from a file into
// a PostgreSQL domain is streamed (postgres_import.h) unless it replaces stored fields.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <fstream>
#include <iterator>

#include "cli.h"
#include "image_check.h"
#include "export.h"
#include "import.h"
#include "import_plan.h"
#include "output.h"
#include "postgres_import.h"
#include "transfer.h"

namespace ostrel::cli {

namespace {

struct TransferArgs {
  std::string out;
  std::string file;
  bool force = false;
  bool skipBad = false;
};

void readAll(std::istream& in, const std::string& path, std::string& text) {
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw CommandError(path + ": cannot be read");
}

// JSON text is UTF-8: a field name that is not (written by an older command or another program)
// would make the document unreadable, so the export stops and names it.
void refuseUnwritableNames(json_object* document) {
  json_object* records = nullptr;
  json_object_object_get_ex(document, "records", &records);
  for (size_t i = 0; records != nullptr && i < json_object_array_length(records); ++i) {
    json_object *record = json_object_array_get_idx(records, i), *name = nullptr, *ruid = nullptr;
    json_object_object_get_ex(record, "fieldname", &name);
    json_object_object_get_ex(record, "ruid", &ruid);
    std::string_view text(json_object_get_string(name), static_cast<size_t>(json_object_get_string_len(name)));
    if (!isValidUtf8(text))
      throw CommandError("export: a record of entity " + std::string(json_object_get_string(ruid)) + " has the field name '" +
                         printable(text) + "', which is not UTF-8 and cannot be written as JSON; nothing was exported");
  }
}

void exportCommand(Context& ctx, const TransferArgs& a) {
  AuthBackend& db = ctx.db();
  Json document;
  {  // the check and the export read one image
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    // The library's walk ends at damage; an export of the records before it would pass for all.
    ImageReport report = checkImage(db);
    if (report.damaged)
      throw CommandError("export: " + printable(ctx.databaseName()) + " is damaged at offset " +
                         std::to_string(report.tailOffset) + " and the records behind it cannot be read; nothing was " +
                         "exported (ostrel repair salvages them)");
    document = Json(Export::toJson(db));
  }
  refuseUnwritableNames(document.get());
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

// The whole document in memory, and the import in one exclusive section of the database.
ImportPlan importInMemory(Context& ctx, const TransferArgs& a, int& count) {
  std::string text;
  if (a.file == "-") {
    readAll(ctx.in(), a.file, text);
  } else {
    std::ifstream in(a.file, std::ios::binary);
    if (!in) throw CommandError(a.file + ": cannot be read");
    readAll(in, a.file, text);
  }
  Json root = parseJsonDocument(text, a.file);
  ImportPlan plan = planImport(root.get());
  refuseBadElements(plan, a.file, a.skipBad);
  AuthBackend& db = ctx.creatingDb();
  {  // the guard's end is the commit, and its failure a failed import: success is told after it
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    settleStoredEntities(db, plan, a.force);
    count = Import::fromJson(db, plan.document.get());
  }
  return plan;
}

void importCommand(Context& ctx, const TransferArgs& a) {
  int count = 0;
  ImportPlan plan;
  if (!ctx.options.pg.empty() && a.file != "-" && !a.force) {
    plan = importIntoPostgres(ctx, a.file, a.skipBad, ::isatty(STDERR_FILENO) == 1 ? &std::cerr : nullptr);
    count = static_cast<int>(plan.accepted);
  } else {
    plan = importInMemory(ctx, a, count);
  }
  Json result = jsonObject();
  put(result.get(), "file", a.file);
  put(result.get(), "records", static_cast<int64_t>(count));
  Json skipped = jsonObject();
  for (const auto& [reason, n] : plan.skipped) put(skipped.get(), reason.c_str(), static_cast<int64_t>(n));
  put(result.get(), "skipped", std::move(skipped));
  std::string sentence = "imported " + std::to_string(count) + " records from " + printable(a.file);
  if (plan.skippedCount() > 0)
    sentence += "; skipped " + std::to_string(plan.skippedCount()) + ": " + plan.skippedText();
  emit(ctx, result.get(), sentence);
}

}  // namespace

void addTransferCommands(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<TransferArgs>();
  CLI::App* exp = app.add_subcommand("export", "Write the database as a JSON document (it holds hashes and keys)");
  exp->add_option("--out", a->out, "File to write, created with mode 0600 (standard output when absent)");
  onRun(exp, action, [&ctx, a] { exportCommand(ctx, *a); });

  CLI::App* imp = app.add_subcommand("import", "Append the records of a JSON document to the database");
  imp->add_option("file", a->file, "The document (- for standard input)")->required();
  imp->add_flag("--force", a->force, "Replace the fields of entities the database already holds");
  imp->add_flag("--skip-bad", a->skipBad, "Import the sound records and skip the bad ones (each reason is counted)");
  onRun(imp, action, [&ctx, a] { importCommand(ctx, *a); });
}

}  // namespace ostrel::cli
