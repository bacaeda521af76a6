// `ostrel import` and `ostrel export` under hostile documents: what is skipped and why, what
// is refused whole, what a failed import leaves behind, and that a forced import replaces
// fields instead of adding second live copies of them.

#include <json-c/json.h>

#include "cli_test_support.h"
#include "import_documents.h"

namespace {

using namespace ostrel_cli_test;
using namespace import_documents;

class CliImportTest : public CliTest {
 protected:
  // Imports text from a file; the database may not exist yet.
  Outcome import(const std::string& text, std::vector<std::string> flags = {}) {
    const std::string file = dir_ + "/in.json";
    writeFile(file, text);
    std::vector<std::string> args{"import"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(file);
    return run(args);
  }
  bool dbExists() const { return std::filesystem::exists(db_); }
};

// Each bad element is named with its reason; without --skip-bad nothing is imported and no
// database is created, with it the rest is imported and the reasons are counted.
TEST_F(CliImportTest, SkippedElementsAreCountedByReasonAndFailTheImportUnlessSkipBad) {
  struct Case {
    std::string element;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"5", "not an object"},
      {element(kBobId, "username", "Ym9iAA==", 77), "unknown entity kind 77"},
      {element(kBobId, "username", "Ym9i"), "text value without its terminating NUL"},
      {element(kBobId, "", "Ym9iAA=="), "live record without a field name"},
      {element("00000000-0000-0000-0000-000000000000", "username", "Ym9iAA=="), "the nil entity id"},
      {element(kBobId, "username", "Ym9iAA==", 0), "a blanked record (type 0)"},
      {element(kBobId, "count", "AQ==", 1, 3), "integer value of 1 bytes"},
      {element(kBobId, std::string(255, 'f'), "AA=="), "a field name longer than 254 bytes"},
      {element(kBobId, std::string(253, 'f') + "\xc3\xa9", "AA=="), "a field name longer than 254 bytes"},
      {element(kBobId, "na\\u0000me", "AA=="), "a field name holding a NUL byte"},
      {element(kBobId, "username", ""), "an empty name"},
      {element(kAliceId, "username", "YWxpY2UA"), "a second record of one field of one entity"},
      {R"({"ruid":")" + kBobId + R"(","type":1,"storage":1,"fieldname":null,"data":"Ym9iAA=="})",
       "no text in \"fieldname\""},
      {R"({"ruid":null,"type":1,"storage":1,"fieldname":"username","data":"Ym9iAA=="})", "no entity id in \"ruid\""},
      {R"({"ruid":")" + kBobId + R"(","type":1.0,"storage":1,"fieldname":"username"})", "no 32-bit integer in \"type\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element.substr(0, 120));
    std::filesystem::remove(db_);
    Outcome refused = import(document({kAlice, c.element}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("1 of 2 records are bad: " + c.reason + " (1); nothing was imported"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(dbExists());

    Outcome skipped = import(document({kAlice, c.element}), {"--skip-bad"});
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.out.find("imported 1 records from " + dir_ + "/in.json; skipped 1: " + c.reason + " (1)"),
              std::string::npos)
        << skipped.out;
    Outcome check = run({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// JSON null is an absent key, and "datasize" never decides anything: such elements are kept.
TEST_F(CliImportTest, NullKeysAndOddDatasizeKeepTheElement) {
  const std::vector<std::string> kept = {
      R"({"ruid":")" + kBobId + R"(","type":1,"storage":1,"fieldname":"username","datasize":"x","data":"Ym9iAA=="})",
      R"({"ruid":")" + kBobId + R"(","type":1,"storage":1,"fieldname":"mail","datasize":null,"data":null})",
      R"({"ruid":")" + kBobId + R"(","type":1,"storage":1,"fieldname":"lastname","datasize":1.5,"data":"AA=="})",
  };
  Outcome r = import(document({kAlice, kept[0], kept[1], kept[2]}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("imported 4 records"), std::string::npos) << r.out;
  EXPECT_NE(run({"user", "show", "bob"}).out.find("name:"), std::string::npos);
}

// Documents refused whole: nothing is imported and no database is created.
TEST_F(CliImportTest, DocumentsThatAreNotStrictJsonOrNotKnownAreRefusedWhole) {
  for (const HostileDocument& c : hostileDocuments()) {
    SCOPED_TRACE(c.text.substr(0, 120));
    Outcome r = import(c.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(dbExists());
  }
  // The same constructs read strictly are fine where JSON allows them.
  Outcome fine = import("{\"records\":[" + kAlice + "],\"x\":[-0, 1.5e+3, \"\\u00e9\\ud83d\\ude00\"]}");
  EXPECT_EQ(fine.status, 0) << fine.err;
}

// A field of a stored entity is never stored twice: a plain import refuses it, --force
// replaces it (the old record is blanked), and compaction then keeps what reads return.
TEST_F(CliImportTest, ForcedImportReplacesFieldsInsteadOfAddingSecondLiveCopies) {
  ASSERT_EQ(run({"user", "add", "alice", "--mail", "old@example.org"}, "old pw\n").status, 0);
  const std::string file = dir_ + "/old.json";
  ASSERT_EQ(run({"export", "--out", file}).status, 0);
  ASSERT_EQ(run({"user", "passwd", "alice"}, "new pw\n").status, 0);
  ASSERT_EQ(run({"user", "edit", "alice", "--mail", "new@example.org"}).status, 0);

  Outcome refused = run({"import", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "ostrel: import: the database already holds user 'alice' (--force replaces its fields); nothing was imported\n");

  Outcome forced = run({"import", "--force", file});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(run({"login", "alice"}, "old pw\n").status, 0);
  EXPECT_EQ(run({"login", "alice"}, "new pw\n").status, 1);
  std::string exported = run({"export"}).out;
  for (const char* field : {"\"username\"", "\"pwhash\"", "\"mail\""}) {
    size_t count = 0;
    for (size_t at = 0; (at = exported.find(field, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << field << "\n" << exported;
  }
  ASSERT_EQ(run({"vacuum"}).status, 0);
  EXPECT_NE(run({"user", "show", "alice"}).out.find("old@example.org"), std::string::npos);
  EXPECT_EQ(run({"login", "alice"}, "old pw\n").status, 0);

  // Another entity with a stored entity's name is refused even with --force.
  Outcome twin = import(document({element(kBobId, "username", "YWxpY2UA")}), {"--force"});
  EXPECT_EQ(twin.status, 1);
  EXPECT_EQ(twin.err, "ostrel: import: the database already holds another user named 'alice'; nothing was imported\n");
}

// Success is told only once the import is committed; a failed commit removes the database the
// import created.
TEST_F(CliImportTest, ImportThatCannotCommitReportsNoSuccessAndLeavesNothing) {
  ASSERT_EQ(mkdir((db_ + "-journal").c_str(), 0700), 0);
  Outcome r = import(document({kAlice}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ostrel: ", 0), 0u);
  EXPECT_FALSE(dbExists());
  EXPECT_FALSE(std::filesystem::exists(db_ + ".lock"));

  const std::string longName = dir_ + "/" + std::string(250, 'd');  // its journal name has 258 bytes
  Outcome tooLong = runRaw({"--db", longName, "import", dir_ + "/in.json"});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_EQ(tooLong.out, "");
  EXPECT_NE(tooLong.err.find("the name is too long for its journal file"), std::string::npos) << tooLong.err;
  EXPECT_FALSE(std::filesystem::exists(longName));
}

// JSON text is UTF-8: a stored field name that is not is refused by export, which names it.
TEST_F(CliImportTest, ExportRefusesAFieldNameThatIsNotUtf8) {
  ASSERT_EQ(run({"user", "add", "alice"}, "pw\n").status, 0);
  std::string image = readFile(db_);
  const size_t fieldName = 280 + 28;  // the first record's field name
  ASSERT_EQ(image.substr(fieldName, 8), "username");
  image[fieldName] = '\xff';
  writeFile(db_, image);
  Outcome r = run({"export", "--out", dir_ + "/out.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has the field name '\\xffsername', which is not UTF-8"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.json"));
}

}  // namespace
