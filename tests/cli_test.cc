// The ostrel command driven as a person or a script would: the built binary run with command
// lines and standard input, its output, errors and exit status checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace {

using namespace ostrel_cli_test;

// A stored argon2id value under the default policy.
const std::string kArgon2id = "\\$argon2id\\$v=19\\$m=19456,t=2,p=1\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{43}";

// Each step gives the arguments, standard input, exit status, a regex for standard output and the
// exact standard error. The steps run in order against one database, so each depends on the state
// the earlier ones left; the first comes before any add and finds no database.
TEST_F(CliTest, DirectoryAdministrationFromCommandLines) {
  // A trace of bob: added without a password, his first login fails. After passwd --hash sha512,
  // check counts argon2id 1 (alice) and sha512 1 (bob). The next login upgrades bob and says so,
  // and the one after that reports no upgrade.
  std::vector<Step> steps = {
      {{"user", "list"}, "", 1, "^$", "ostrel: " + db_ + ": no such database\n"},
      {{"user", "add", "alice", "--first", "Alice", "--mail", "alice@example.org"}, "alice pw\n", 0,
       "^added user alice \\(" + kId + "\\)\n$", ""},
      {{"user", "add", "alice"}, "other\n", 1, "^$", "ostrel: Create User: Username already Exists aborting!\n"},
      {{"user", "list"}, "", 0, "^ID +NAME", ""},
      {{"user", "add", "bob", "--no-password"}, "", 0, "^added user bob", ""},
      {{"user", "add", "carol"}, "", 1, "^$", "ostrel: no password on standard input\n"},
      {{"user", "add", "dave"}, "\n", 1, "^$", "ostrel: an empty password is refused\n"},
      {{"user", "add", "erin", "--password", "x"}, "", 2, "^$", ""},
      {{"user", "show", "nobody"}, "", 1, "^$", "ostrel: no user named 'nobody'\n"},
      {{"user", "show", "alice"}, "", 0, "name: +alice\n(.|\n)*mail: +alice@example.org\n(.|\n)*password set: +true\n", ""},
      {{"user", "show", "alice", "--show-secrets"}, "", 0, "pwhash: +" + kArgon2id + "\n", ""},
      {{"user", "list"}, "", 0, "^ID +NAME +FIRST NAME +LAST NAME +MAIL +PASSWORD SET\n" + kId + "  alice +Alice", ""},
      {{"user", "edit", "bob", "--name", "alice"}, "", 1, "^$", "ostrel: a user named 'alice' exists already\n"},
      {{"user", "edit", "bob"}, "", 2, "^$", ""},
      {{"user", "edit", "bob", "--last", "Builder"}, "", 0, "^changed user bob\n$", ""},
      {{"group", "add", "admins"}, "", 0, "^added group admins \\(" + kId + "\\)\n$", ""},
      {{"group", "add", "admins"}, "", 1, "^$", "ostrel: Create Group: Groupname already Exists aborting!\n"},
      {{"group", "add-member", "admins", "alice"}, "", 0, "^added alice to group admins\n$", ""},
      {{"group", "add-member", "admins", "alice"}, "", 1, "^$",
       "ostrel: user 'alice' is already a member of group 'admins'\n"},
      {{"group", "add-member", "admins", "nobody"}, "", 1, "^$", "ostrel: no user named 'nobody'\n"},
      {{"group", "rm-member", "admins", "bob"}, "", 1, "^$", "ostrel: user 'bob' is not a member of group 'admins'\n"},
      {{"group", "show", "admins"}, "", 0, "members:\n  NAME +ID\n  alice +" + kId + "\n", ""},
      {{"gpo", "add", "Can Deploy", "--default", "maybe"}, "", 2, "^$", ""},
      {{"gpo", "add", "Can Deploy", "--desc", "May deploy"}, "", 0, "^added policy Can Deploy", ""},
      {{"gpo", "allow", "Can Deploy", "admins"}, "", 0, "now allowed for members of admins", ""},
      {{"gpo", "allow", "Can Deploy", "nogroup"}, "", 1, "^$", "ostrel: no group named 'nogroup'\n"},
      {{"gpo", "show", "Can Deploy"}, "", 0, "default: +false\n(.|\n)*allowed groups:\n  NAME +ID\n  admins", ""},
      {{"login", "alice"}, "alice pw\n", 0, "user: +alice\n(.|\n)*groups: +admins\n(.|\n)*Can Deploy +" + kId + " +true\n", ""},
      {{"login", "alice"}, "wrong\n", 1, "^$", "ostrel: login failed: unknown user or wrong password\n"},
      {{"login", "nobody"}, "x\n", 1, "^$", "ostrel: login failed: unknown user or wrong password\n"},
      {{"login", "bob"}, "anything\n", 1, "^$", "ostrel: login failed: unknown user or wrong password\n"},
      {{"user", "passwd", "bob", "--hash", "sha512"}, "bob pw\n", 0, "^changed the password of bob\n$", ""},
      {{"user", "show", "bob", "--show-secrets"}, "", 0, "pwhash: +" + sha512("bob pw") + "\n", ""},
      {{"check"}, "", 0, "user passwords: +argon2id 1, none 0, sha512 1, unknown 0\n", ""},
      {{"login", "bob"}, "bob pw\n", 0, "password upgraded: +true\n(.|\n)*groups: +none\n(.|\n)*Can Deploy +" + kId + " +false\n", ""},
      {{"login", "bob"}, "bob pw\n", 0, "password upgraded: +false\n", ""},
      {{"user", "show", "bob", "--show-secrets"}, "", 0, "pwhash: +" + kArgon2id + "\n", ""},
      {{"user", "passwd", "bob", "--hash", "md5"}, "bob pw\n", 2, "^$", ""},
      {{"gpo", "list"}, "", 0, kId + "  Ostrel: Can Change Password +true +0 +Allow users", ""},
      {{"client", "add", "web"}, "", 0, "^added client web \\(" + kId + "\\)\nkey: [0-9a-f]{64}\n", ""},
      {{"client", "add", "cli", "--key-stdin"}, "client key\n", 0, "^added client cli \\(" + kId + "\\)\n$", ""},
      {{"client", "list"}, "", 0, "^ID +NAME\n", ""},
      {{"client", "list", "--show-secrets"}, "", 0, "  cli +client key +\n", ""},
      {{"service", "add", "mail", "--host", "mail.example.org", "--client", "web"}, "", 0,
       "^added service mail \\(" + kId + "\\)\nsecret: [0-9a-f]{64}\n", ""},
      {{"service", "add", "ftp", "--host", "ftp.example.org", "--client", "nope"}, "", 1, "^$",
       "ostrel: no client named 'nope'\n"},
      {{"service", "show", "mail"}, "", 0, "host: +mail.example.org\nclient: +web\n", ""},
      {{"service", "rm", "mail"}, "", 0, "^removed service mail \\(" + kId + "\\)\n$", ""},
      {{"service", "list"}, "", 0, "^no services\n$", ""},
      {{"user", "rm", "alice"}, "", 0, "^removed user alice \\(" + kId + "\\)\n$", ""},
      {{"group", "show", "admins"}, "", 0, "members: +none\n", ""},
      {{"group", "rm", "admins"}, "", 0, "^removed group admins", ""},
      {{"gpo", "show", "Can Deploy"}, "", 0, "allowed groups: +none\n", ""},
      {{"hash"}, "abc\n", 0, "^" + sha512("abc") + "\n$", ""},
  };
  runSteps(steps);
}

// Each usage error exits 2 with exactly one line on standard error, beginning "ostrel: ". This
// covers --db with no value and a --default outside the accepted words. --help on a command exits
// 0 and prints its words.
TEST_F(CliTest, UsageErrorsExitTwoWithOneLine) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"frobnicate"}, {"user"}, {"user", "show"}, {"--db"}, {"gpo", "add", "x", "--default", "yes"}};
  for (const auto& args : lines) {
    Outcome r = runRaw(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ostrel: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  Outcome help = runRaw({"user", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("passwd"), std::string::npos);
}

TEST_F(CliTest, FileThatIsNotAnImageIsRefusedAndLeftAlone) {
  // An empty file, a text file and 400 bytes of filler all exist but are not images. Neither a
  // write nor a read may treat them as new, and their bytes must be unchanged afterwards.
  const std::vector<std::string> contents = {"", "hello, this is a text file\n", std::string(400, 'x')};
  for (const std::string& content : contents) {
    writeFile(db_, content);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"user", "add", "x", "--no-password"},
                                                 std::vector<std::string>{"check"}}) {
      Outcome r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "ostrel: " + db_ + ": not an ostrel database image\n");
    }
    EXPECT_EQ(readFile(db_), content);
  }
  // A directory given as --db is not a database file; a missing path given to check is reported
  // and not created.
  Outcome dir = runRaw({"--db", dir_, "user", "list"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "ostrel: " + dir_ + ": not a database file\n");
  Outcome missing = runRaw({"--db", dir_ + "/missing.db", "check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ostrel: " + dir_ + "/missing.db: no such database\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing.db"));
}

TEST_F(CliTest, JsonOutputParsesAndHidesSecretsUnlessAsked) {
  ASSERT_EQ(run({"user", "add", "alice"}, "pw\n").status, 0);
  ASSERT_EQ(run({"client", "add", "web", "--key-stdin"}, "k3y\n").status, 0);
  // The same list runs with and without --show-secrets. json_object_object_get_ex returns whether
  // the member exists, so pwhash must appear exactly when it is asked for.
  for (bool secrets : {false, true}) {
    std::vector<std::string> args{"--json", "user", "list"};
    if (secrets) args.push_back("--show-secrets");
    Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    json_object* root = json_tokener_parse(r.out.c_str());
    ASSERT_NE(root, nullptr) << r.out;
    ASSERT_TRUE(json_object_is_type(root, json_type_array));
    ASSERT_EQ(json_object_array_length(root), 1u);
    json_object* user = json_object_array_get_idx(root, 0);
    json_object* value = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(user, "name", &value));
    EXPECT_STREQ(json_object_get_string(value), "alice");
    EXPECT_EQ(json_object_object_get_ex(user, "pwhash", &value), secrets);
    if (secrets) {
      EXPECT_TRUE(std::regex_match(json_object_get_string(value), std::regex(kArgon2id))) << json_object_get_string(value);
    }
    json_object_put(root);
  }
  Outcome clients = run({"--json", "client", "list"});
  // The client key given on standard input never shows in the default JSON client list.
  EXPECT_EQ(clients.out.find("k3y"), std::string::npos);
  // A failure in JSON mode writes nothing to standard output.
  Outcome missing = run({"--json", "user", "show", "nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

TEST_F(CliTest, ExportIsPrivateAndImportsIntoAFreshDatabaseUnchanged) {
  ASSERT_EQ(run({"user", "add", "alice"}, "pw\n").status, 0);
  ASSERT_EQ(run({"group", "add", "admins"}).status, 0);
  ASSERT_EQ(run({"group", "add-member", "admins", "alice"}).status, 0);
  const std::string file = dir_ + "/export.json";
  // A stale file with mode 0644 sits at the target, so the export must replace it and still leave
  // it readable by the owner only.
  writeFile(file, "old");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  Outcome exported = run({"export", "--out", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 4 records to " + file + "\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string copy = dir_ + "/copy.db";
  // Importing into a new database and exporting it again must give text identical to the source's
  // export.
  Outcome imported = runRaw({"--db", copy, "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 4 records from " + file + "\n");
  EXPECT_EQ(runRaw({"--db", copy, "export"}).out, run({"export"}).out);
  Outcome shown = runRaw({"--db", copy, "group", "show", "admins"});
  EXPECT_NE(shown.out.find("alice"), std::string::npos);

  // A second import into the same database refuses the whole document at the first user already
  // present; --force replaces that user's fields instead.
  Outcome again = runRaw({"--db", copy, "import", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ostrel: import: the database already holds user 'alice' (--force replaces its fields); nothing was imported\n");
  EXPECT_EQ(runRaw({"--db", copy, "import", "--force", file}).status, 0);
}

TEST_F(CliTest, MalformedImportDocumentsChangeNothing) {
  ASSERT_EQ(run({"user", "add", "alice"}, "pw\n").status, 0);
  const std::string before = readFile(db_);
  struct Case {
    std::string document;
    std::string error;  // after "ostrel: "
  };
  const std::string file = dir_ + "/in.json";
  // JSON errors name the file and a reason, while a well-formed document without a records array
  // gets the import message. Only the prefix is fixed, since the parser's own detail may follow
  // it.
  const std::vector<Case> cases = {
      {"{ \"records\": [", file + ": malformed JSON: unexpected end of the document"},
      {"{ records: 1 }", file + ": malformed JSON: "},
      {"{\"records\": []} trailing", file + ": malformed JSON: unexpected text after the document"},
      {"", file + ": malformed JSON: unexpected end of the document"},
      {"{\"version\": 1}", "import: missing or invalid 'records' array!"},
      {"{\"records\": {}}", "import: missing or invalid 'records' array!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    writeFile(file, c.document);
    Outcome r = run({"import", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ostrel: " + c.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
  Outcome missing = run({"import", dir_ + "/none.json"});
  EXPECT_EQ(missing.err, "ostrel: " + dir_ + "/none.json: cannot be read\n");
  // Checked once after all cases: neither the failed imports nor the missing file changed a byte.
  EXPECT_EQ(readFile(db_), before);
}

// check: the walk's findings for a sound image, a torn tail and corrupt records.
TEST_F(CliTest, CheckReportsTornTailAndCorruptRecords) {
  // After the two mail edits the image holds four records, one of them blanked, and check reports
  // it sound with no torn tail.
  ASSERT_EQ(run({"user", "add", "alice"}, "pw\n").status, 0);
  ASSERT_EQ(run({"user", "edit", "alice", "--mail", "a@example.org"}).status, 0);
  ASSERT_EQ(run({"user", "edit", "alice", "--mail", "b@example.org"}).status, 0);
  Outcome sound = run({"--json", "check"});
  ASSERT_EQ(sound.status, 0) << sound.err;
  EXPECT_NE(sound.out.find("\"records\": 4"), std::string::npos) << sound.out;
  EXPECT_NE(sound.out.find("\"blanked_records\": 1"), std::string::npos);
  EXPECT_NE(sound.out.find("\"users\": 1"), std::string::npos);
  EXPECT_NE(sound.out.find("\"torn_tail\": null"), std::string::npos);
  EXPECT_NE(sound.out.find("\"sound\": true"), std::string::npos);

  const std::string image = readFile(db_);
  // The first 100 bytes of a record header: an append cut short.
  std::string partial = image.substr(280, 100);
  writeFile(db_, image + partial);
  Outcome torn = run({"check"});
  // check exits 1 but still prints its human report to standard output.
  EXPECT_EQ(torn.status, 1);
  // A torn tail hides no record: the list is whole.
  Outcome tornList = run({"user", "list"});
  EXPECT_EQ(tornList.status, 0) << tornList.err;
  EXPECT_NE(tornList.out.find("alice"), std::string::npos);
  EXPECT_NE(torn.out.find("sound: "), std::string::npos);
  EXPECT_EQ(torn.err, "ostrel: " + db_ + ": image is not sound: a torn tail of 100 bytes at offset " +
                          std::to_string(image.size()) + "\n");

  // 100 bytes that do not begin a record are damage, not a torn tail, and the message points to
  // repair.
  writeFile(db_, image + std::string(100, '\x07'));
  Outcome junk = run({"check"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "ostrel: " + db_ + ": image is not sound: damage at offset " + std::to_string(image.size()) +
                          ", 100 bytes from there on not read (ostrel repair salvages them)\n");

  std::string corrupt = image;
  // Byte 20 of the first record is set to 99, and check reports that record by its offset 280.
  corrupt[280 + 20] = 99;  // the first record's kind
  writeFile(db_, corrupt);
  Outcome bad = run({"--json", "check"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("\"reason\": \"unknown entity kind 99\""), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("\"offset\": 280"), std::string::npos);
}

// Base64 through OpenSSL's EVP_EncodeBlock, which writes a NUL after the text. The buffer holds 4
// characters per started group of 3 bytes, plus that NUL, and is cut to the returned length. For 5
// bytes: 4 * ((5 + 2) / 3) + 1 = 9, resized to 8.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A database large enough that a command reading it whole leaves the index file beside it;
// damage made after that, inside what the file vouches for, is told as it is without the file.
TEST_F(CliTest, DamageInsideWhatTheIndexFileVouchesForIsReportedAndRefused) {
  std::string records;
  // 4.5 MB in few records: what is read whole is past 4 MiB, and the import stays quick.
  for (int n = 0; n < 6000; n += 4) {
    char id[37];
    // %012d pads n to twelve digits, giving one 36-character id per user; the 37th byte holds the
    // NUL from snprintf.
    std::snprintf(id, sizeof id, "6a5525e3-0abd-41c9-bbbe-%012d", n);
    const std::string name = "user" + std::to_string(n);
    // The mail value starts with the name but goes on with 'x'. The search below for the name
    // followed by a NUL can therefore only land in the name record.
    std::string value = name + std::string(2400, 'x') + std::string(1, '\0');
    records += std::string(n == 0 ? "" : ", ") + "{\"ruid\": \"" + id +
               "\", \"type\": 1, \"storage\": 1, \"fieldname\": \"username\", \"datasize\": " +
               std::to_string(name.size() + 1) + ", \"data\": \"" + base64(name + std::string(1, '\0')) + "\"}";
    records += ", {\"ruid\": \"" + std::string(id) + "\", \"type\": 1, \"storage\": 1, \"fieldname\": \"mail\", " +
               "\"datasize\": " + std::to_string(value.size()) + ", \"data\": \"" + base64(value) + "\"}";
  }
  writeFile(dir_ + "/big.json", "{\"version\": 1, \"records\": [" + records + "]}");
  const Outcome imported = run({"import", dir_ + "/big.json"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // show reads the whole database, over 4 MiB, which leaves the index file beside it.
  ASSERT_EQ(run({"user", "show", "user12"}).status, 0);
  // The index file sits at the database's canonical path with "-index" appended.
  const std::string indexFile = std::filesystem::canonical(db_).string() + "-index";
  ASSERT_TRUE(std::filesystem::exists(indexFile)) << "a whole read of 4 MiB leaves the index file";

  // user3000's name record: its value length overwritten with text.
  std::string image = readFile(db_);
  const size_t value = image.find(std::string("user3000") + '\0');
  ASSERT_NE(value, std::string::npos);
  // damaged, the offset the errors must name, lies 312 bytes before the name's value. The 8 bytes
  // 288 past it are overwritten with ASCII text.
  const size_t damaged = value - 312;
  image.replace(damaged + 288, 8, "AAAAAAAA");
  writeFile(db_, image);

  Outcome list = run({"user", "list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "ostrel: " + db_ + " is damaged at offset " + std::to_string(damaged) +
                          ": the users behind it cannot be read and are not listed (ostrel repair salvages them)\n");
  // Finding damage inside what the index file vouched for removes that file.
  EXPECT_FALSE(std::filesystem::exists(indexFile)) << "the file that vouched for the damaged bytes stayed";
  Outcome refused = run({"user", "add", "erin"}, "pw\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ostrel: " + db_ + " is damaged at offset " + std::to_string(damaged) +
                             ": writes are refused; salvage it with ostrel repair\n");
}

TEST_F(CliTest, DamageIsReportedRefusedAndRepairedIntoANewFile) {
  for (const char* name : {"alice", "bob", "carol", "dave"}) ASSERT_EQ(run({"user", "add", name}, "pw\n").status, 0);
  std::string image = readFile(db_);
  // Bob's name record: its value length raised past the end of the file.
  const size_t bob = image.find("bob");
  ASSERT_NE(bob, std::string::npos);
  // The same arithmetic as in the test above. This time the 8 bytes take the file's own size in
  // host byte order, so the length read there runs past the end.
  const size_t damaged = bob - 312;
  const uint64_t huge = image.size();
  image.replace(damaged + 288, 8, reinterpret_cast<const char*>(&huge), 8);
  writeFile(db_, image);

  // The offset of the first entry of an object's member, as the JSON output gives it.
  auto offsetIn = [](const std::string& out, const char* member) -> int64_t {
    json_object* root = json_tokener_parse(out.c_str());
    json_object *value = nullptr, *offset = nullptr;
    int64_t result = -1;
    if (root != nullptr && json_object_object_get_ex(root, member, &value)) {
      if (json_object_is_type(value, json_type_array)) value = json_object_array_get_idx(value, 0);
      if (value != nullptr && json_object_object_get_ex(value, "offset", &offset)) result = json_object_get_int64(offset);
    }
    json_object_put(root);
    return result;
  };
  Outcome check = run({"--json", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(offsetIn(check.out, "damage"), static_cast<int64_t>(damaged)) << check.out;
  // Each write is refused with one line that says why.
  const std::vector<std::vector<std::string>> writes = {
      {"user", "add", "erin"}, {"user", "passwd", "alice"}, {"vacuum"}};
  // Each write, vacuum included, exits 1 with the same line naming the offset. Standard input
  // carries a password for the commands that read one.
  for (const std::vector<std::string>& write : writes) {
    Outcome refused = run(write, "pw\n");
    EXPECT_EQ(refused.status, 1) << write[0];
    EXPECT_EQ(refused.err, "ostrel: " + db_ + " is damaged at offset " + std::to_string(damaged) +
                               ": writes are refused; salvage it with ostrel repair\n");
  }
  // export exits 1 and leaves no file, because an export of only the records before the damage
  // would look complete.
  Outcome exported = run({"export", "--out", dir_ + "/half.json"});
  EXPECT_EQ(exported.status, 1) << "an export of the records before the damage passed for the whole database";
  EXPECT_NE(exported.err.find("damaged at offset " + std::to_string(damaged)), std::string::npos) << exported.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/half.json"));
  // A list of the users before the damage would pass for all of them.
  Outcome half = run({"user", "list"});
  EXPECT_EQ(half.status, 1) << half.out;
  EXPECT_EQ(half.err, "ostrel: " + db_ + " is damaged at offset " + std::to_string(damaged) +
                          ": the users behind it cannot be read and are not listed (ostrel repair salvages them)\n");
  // A user the index does not hold may lie behind the damage: it is not said to be missing.
  for (const char* behind : {"carol", "nobody"}) {
    Outcome shown = run({"user", "show", behind});
    EXPECT_EQ(shown.status, 1) << behind;
    EXPECT_EQ(shown.err, "ostrel: " + db_ + " is damaged at offset " + std::to_string(damaged) +
                             ": the users behind it cannot be read, '" + behind +
                             "' may be one of them (ostrel repair salvages them)\n");
  }
  // None of the refused or failed commands changed the damaged file.
  EXPECT_EQ(readFile(db_), image) << "the damaged file was changed";

  const std::string repaired = dir_ + "/repaired.db";
  // repair writes a new file and reports the skipped damage at the same offset, leaving the source
  // as it was.
  Outcome repair = runRaw({"--json", "repair", db_, "--out", repaired});
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(offsetIn(repair.out, "skipped"), static_cast<int64_t>(damaged)) << repair.out;
  EXPECT_EQ(readFile(db_), image) << "repair touched the damaged file";
  Outcome sound = runRaw({"--db", repaired, "check"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  Outcome listed = runRaw({"--db", repaired, "user", "list"});
  // The users whose records follow or precede the damage survive, and the repaired database
  // accepts writes.
  for (const char* name : {"alice", "carol", "dave"}) EXPECT_NE(listed.out.find(name), std::string::npos) << name;
  EXPECT_EQ(runRaw({"--db", repaired, "user", "add", "erin"}, "pw\n").status, 0);
  // A second repair to the same output path exits 1.
  EXPECT_EQ(runRaw({"repair", db_, "--out", repaired}).status, 1) << "an existing file is never overwritten";
}

TEST_F(CliTest, FifoGivenAsTheDatabaseIsRefusedAtOnce) {
  const std::string fifo = dir_ + "/fifo.db";
  // Opening a FIFO for reading blocks until a writer appears, so the refusal has to come before
  // any such open, or the test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Outcome r = runRaw({"--db", fifo, "user", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ostrel: " + fifo + ": not a database file\n");
}

TEST_F(CliTest, VacuumShrinksAnImageWithBlankedRecords) {
  // The repeated mail edits leave blanked records behind; check counted one after two edits.
  // vacuum must shrink the image, report the size now on disk, and keep the latest mail.
  ASSERT_EQ(run({"user", "add", "alice"}, "pw\n").status, 0);
  for (const char* mail : {"a@example.org", "b@example.org", "c@example.org"})
    ASSERT_EQ(run({"user", "edit", "alice", "--mail", mail}).status, 0);
  Outcome r = run({"--json", "vacuum"});
  ASSERT_EQ(r.status, 0) << r.err;
  json_object* root = json_tokener_parse(r.out.c_str());
  ASSERT_NE(root, nullptr);
  json_object *before = nullptr, *after = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(root, "size_before", &before));
  ASSERT_TRUE(json_object_object_get_ex(root, "size_after", &after));
  EXPECT_LT(json_object_get_int64(after), json_object_get_int64(before));
  EXPECT_EQ(static_cast<size_t>(json_object_get_int64(after)), std::filesystem::file_size(db_));
  json_object_put(root);
  Outcome shown = run({"user", "show", "alice"});
  EXPECT_NE(shown.out.find("c@example.org"), std::string::npos);
}

TEST_F(CliTest, NamesOrIdsNameTheSameEntity) {
  // Show by the id from the add's JSON output must print exactly what show by name prints.
  Outcome added = run({"--json", "user", "add", "alice"}, "pw\n");
  ASSERT_EQ(added.status, 0);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(added.out, id, std::regex(kId)));
  Outcome byId = run({"user", "show", id.str()});
  EXPECT_EQ(byId.status, 0);
  EXPECT_EQ(byId.out, run({"user", "show", "alice"}).out);
}

TEST_F(CliTest, HostileNamesAreShownEscaped) {
  // A name holding an escape byte is listed with \x1b spelled out and no raw escape.
  ASSERT_EQ(run({"user", "add", "eve\x1b[2J", "--no-password"}).status, 0);
  Outcome r = run({"user", "list"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("eve\\x1b[2J"), std::string::npos);
}

TEST_F(CliTest, DemoRunsTheWholeLifeOfADomain) {
  // demo must exit 0. The expected lines cover the chapters on the local database and then the
  // cluster chapter, where lines starting "node N |" come from the node processes.
  Outcome r = runRaw({"demo"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const char* expected : {"== 1. A new domain database ==", "Can Deploy: alice true, bob false",
                               "export.json: mode 0600", "Both databases export the same",
                               "The demo folder was removed"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  // The cluster chapter: what one node or process changed, another one sees.
  for (const char* expected : {"node 3 | Cluster: self node index 2 (127.0.0.1:",
                               "Node 2 of this process reads the domain from the cluster: users carol",
                               "Node 2: session ", "found, user carol",
                               "node 1 | [SCRUB] complete: checked=1 repaired=1 failed=0",
                               "node 1 | [SCRUB] complete: checked=1 repaired=0 failed=0"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  // dave, added through node 3, appears in a later user list after carol. After node 3 stops, a
  // list still shows carol, dave and erin.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Node 3 added the user dave.*\n.*user list\n.*\n.*carol.*\n.*dave")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Node 3 stopped[.]\n(.*\n)*.*user list\n.*\n.*carol.*\n.*dave.*\n.*erin")))
      << r.out;
  EXPECT_EQ(r.err, "") << "the nodes' log lines go to the demo's cluster.log";
}

}  // namespace
