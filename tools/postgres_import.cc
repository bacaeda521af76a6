#include "postgres_import.h"

#include <chrono>
#include <fstream>

#include "json_stream.h"
#include "postgres_backend.h"
#include "postgres_bulk.h"

namespace ostrel::cli {

namespace {

// Shows "import: WHAT N[ of TOTAL]" on one terminal line, at most a few times a second.
class Progress {
 public:
  Progress(std::ostream* out, const char* what, uint64_t total) : _out(out), _what(what), _total(total) {}
  ~Progress() {
    if (_out != nullptr && _shown) *_out << '\n' << std::flush;
  }
  // read: elements read so far; stored: of them, those stored (shown when there is a total).
  void step(uint64_t read, uint64_t stored) {
    if (_out == nullptr) return;
    const uint64_t done = _total > 0 ? stored : read;
    const auto now = std::chrono::steady_clock::now();
    if (_shown && now - _last < std::chrono::milliseconds(200)) return;
    _last = now;
    _shown = true;
    *_out << "\rimport: " << _what << ' ' << done;
    if (_total > 0) *_out << " of " << _total << " records (" << done * 100 / _total << "%)";
    else *_out << " records";
    *_out << std::flush;
  }

 private:
  std::ostream* _out;
  const char* _what;
  uint64_t _total;
  std::chrono::steady_clock::time_point _last{};
  bool _shown = false;
};

// One pass over the document: every element through a planner into plan, the accepted ones to
// accepted.
void readPass(const std::string& path, ImportPlan& plan, Progress& progress,
              const std::function<void(const ImportElement&)>& accepted) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError(path + ": cannot be read");
  ImportPlanner planner(plan);
  ImportElement element;
  DocumentPieces pieces;
  pieces.member = [](const std::string& key, json_object* value) {
    if (key == "version") checkDocumentVersion(value);
    if (key == "records") throw CommandError("import: missing or invalid 'records' array!");
  };
  pieces.element = [&](json_object* piece) {
    if (planner.take(piece, element)) accepted(element);
    progress.step(plan.total, plan.accepted);
  };
  if (!readDocumentPieces(in, path, pieces)) throw CommandError("import: missing or invalid 'records' array!");
}

}  // namespace

void refuseBadElements(const ImportPlan& plan, const std::string& path, bool skipBad) {
  if (plan.skippedCount() > 0 && !skipBad)
    throw CommandError("import: " + printable(path) + ": " + std::to_string(plan.skippedCount()) + " of " +
                       std::to_string(plan.total) + " records are bad: " + plan.skippedText() +
                       "; nothing was imported (--skip-bad imports the rest)");
}

ImportPlan importIntoPostgres(Context& ctx, const std::string& path, bool skipBad, std::ostream* progress) {
  uint64_t total = 0;
  {
    ImportPlan plan;
    Progress checking(progress, "checked", 0);
    readPass(path, plan, checking, [](const ImportElement&) {});
    refuseBadElements(plan, path, skipBad);
    AuthBackend& db = ctx.creatingDb();
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    settleStoredEntities(db, plan, false);
    total = plan.accepted;
  }  // the keys of the first pass go before the second makes its own
  const std::chrono::milliseconds timeout = ctx.options.pgStatementTimeoutMs > 0
                                                ? std::chrono::milliseconds(ctx.options.pgStatementTimeoutMs)
                                                : PostgresBackend::defaultStatementTimeout();
  PostgresBulkLoad load(ctx.options.pg, ctx.options.domain, timeout);
  ImportPlan plan;
  {
    Progress storing(progress, "stored", total);
    readPass(path, plan, storing, [&](const ImportElement& e) { load.add(e.header, e.value.data()); });
    // The file changed between the passes: what was checked is not what would be stored.
    if (plan.accepted != total)
      throw CommandError("import: " + printable(path) + " changed while it was imported; nothing was imported");
    load.commit();
  }
  return plan;
}

}  // namespace ostrel::cli
