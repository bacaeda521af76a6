// ostrel demo: the whole life of a domain in a temporary folder, told step by step. Every step
// is an ordinary command line run in this process, printed as a person would type it, with its
// output below it.

#include <stdlib.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "cli.h"
#include "demo.h"
#include "output.h"
#include "transfer.h"

namespace ostrel::cli {

namespace {

struct DemoArgs {
  bool keep = false;
};

// Policy name -> result of a login, read from its JSON form.
std::map<std::string, bool> policyResults(const std::string& loginJson) {
  // Rows missing name or result are skipped, and a repeated name keeps the later result.
  Json root = parseJsonDocument(loginJson, "login");
  std::map<std::string, bool> results;
  json_object* policies = nullptr;
  // No "policies" member yields an empty map, so the comparison below prints no differences.
  if (!json_object_object_get_ex(root.get(), "policies", &policies)) return results;
  for (size_t i = 0; i < json_object_array_length(policies); ++i) {
    json_object *row = json_object_array_get_idx(policies, i), *name = nullptr, *result = nullptr;
    if (json_object_object_get_ex(row, "name", &name) && json_object_object_get_ex(row, "result", &result))
      results[json_object_get_string(name)] = json_object_get_boolean(result);
  }
  return results;
}

void story(Demo& demo) {
  const std::string db = "example.db";
  const std::string copy = "copy.db";

  demo.section("A new domain database");
  demo.say("Commands that only read refuse a missing file, so a mistyped --db creates nothing.");
  // Runs on a database that does not exist yet, before any command adds to it; the 1 marks the
  // runs the story expects to be refused, as here, the wrong password and the second import.
  demo.run(db, {"user", "list"}, "", 1);
  demo.say("The first command that adds something creates it, with the domain name of --domain.");
  demo.say("Passwords come from standard input (or a prompt without echo), never from the command line;");
  demo.say("the database keeps a salted argon2id hash of each (--hash sha512 for peers that need the old form).");
  demo.run(db, {"--domain", "example.org", "user", "add", "alice", "--first", "Alice", "--last", "Liddell", "--mail",
                "alice@example.org"},
           "alice-secret\n");
  demo.run(db, {"check"});

  demo.section("Users");
  demo.run(db, {"user", "add", "bob", "--first", "Bob", "--last", "Builder", "--mail", "bob@example.org"},
           "bob-secret\n");
  demo.run(db, {"user", "list"});

  demo.section("A group");
  demo.run(db, {"group", "add", "deployers"});
  demo.run(db, {"group", "add-member", "deployers", "alice"});

  demo.section("A policy that the group turns on");
  demo.say("A policy has a default for everyone; members of its allowed groups get the opposite.");
  demo.run(db, {"gpo", "add", "Can Deploy", "--desc", "May deploy to production", "--default", "false"});
  demo.run(db, {"gpo", "allow", "Can Deploy", "deployers"});
  demo.run(db, {"gpo", "show", "Can Deploy"});

  demo.section("Log in as a member and as a non-member");
  demo.say("A login checks the password and freezes the user's groups and every policy's result;");
  demo.say("the first login also stores the built-in policies.");
  demo.run(db, {"login", "alice"}, "alice-secret\n");
  demo.run(db, {"login", "bob"}, "bob-secret\n");
  demo.run(db, {"login", "bob"}, "not-bobs-password\n", 1);
  // --json output is captured without printing (the final false) and parsed, so the two sessions
  // can be compared.
  std::map<std::string, bool> alice = policyResults(demo.run(db, {"--json", "login", "alice"}, "alice-secret\n", 0, false));
  std::map<std::string, bool> bob = policyResults(demo.run(db, {"--json", "login", "bob"}, "bob-secret\n", 0, false));
  demo.say("The difference between the two sessions:");
  // Only policies present in both maps with different results are printed.
  for (const auto& [name, value] : alice)
    if (bob.count(name) && bob[name] != value)
      demo.say("  " + printable(name) + ": alice " + (value ? "true" : "false") + ", bob " + (bob[name] ? "true" : "false"));

  demo.section("Export");
  demo.say("The export holds password hashes and keys, so its file is created readable by its owner only.");
  demo.run(db, {"export", "--out", demo.path("export.json")});
  struct stat st;
  if (::stat(demo.path("export.json").c_str(), &st) != 0) throw CommandError("demo: the export file is missing");
  char mode[8];
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, printed as four octal
  // digits.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  demo.say("export.json: mode " + std::string(mode) + ", " + std::to_string(st.st_size) + " bytes");

  demo.section("Import into a fresh database and compare");
  demo.run(copy, {"import", demo.path("export.json")});
  demo.run(copy, {"user", "list"});
  // Both exports are captured without printing and compared byte for byte, which also checks
  // record order.
  std::string original = demo.run(db, {"export"}, "", 0, false);
  std::string imported = demo.run(copy, {"export"}, "", 0, false);
  Json document = parseJsonDocument(original, "export");
  json_object* records = nullptr;
  json_object_object_get_ex(document.get(), "records", &records);
  // The record count comes from the original's records array and is 0 when that array is absent.
  size_t count = records ? json_object_array_length(records) : 0;
  if (original != imported) throw CommandError("demo: the imported database differs from the original");
  demo.say("Both databases export the same " + std::to_string(count) + " records, in the same order.");
  // A second import into the now filled copy; this is expected to fail.
  demo.run(copy, {"import", demo.path("export.json")}, "", 1);

  demo.section("Compact");
  demo.say("Changes append records and blank the ones they replace; compaction drops the blanked ones.");
  // Edits and removals first create blanked records, so the checks before and after vacuum show
  // the drop.
  demo.run(db, {"user", "edit", "bob", "--mail", "bob@builders.example.org"});
  demo.run(db, {"group", "rm-member", "deployers", "alice"});
  demo.run(db, {"user", "rm", "bob"});
  demo.run(db, {"check"});
  demo.run(db, {"vacuum"});
  demo.run(db, {"check"});
}

void demo(Context& ctx, const DemoArgs& a) {
  const char* base = ::getenv("TMPDIR");
  // Uses TMPDIR when it is set and not empty, otherwise /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-demo-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the real folder path.
  if (::mkdtemp(pattern.data()) == nullptr) throw CommandError(pattern + ": cannot create the demo folder");
  ctx.out() << "ostrel demo: the life of the domain example.org, in " << pattern << "\n";
  Demo demo(ctx, pattern);
  try {
    story(demo);
    // The cluster part runs after the domain story, in the same folder.
    clusterStory(demo);
  } catch (...) {
    ctx.out() << "\nThe demo stopped; its files are kept in " << pattern << "\n";
    throw;
  }
  if (a.keep) {
    ctx.out() << "\nDone. The files are kept in " << pattern << "\n";
  } else {
    // A failed removal is ignored, so cleanup never fails a demo that finished.
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    ctx.out() << "\nDone. The demo folder was removed (--keep keeps it).\n";
  }
}

}  // namespace

void addDemoCommand(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<DemoArgs>();
  CLI::App* cmd = app.add_subcommand("demo", "Show the life of a domain, step by step, in a temporary folder");
  cmd->add_flag("--keep", a->keep, "Keep the demo's folder");
  onRun(cmd, action, [&ctx, a] { demo(ctx, *a); });
}

}  // namespace ostrel::cli
