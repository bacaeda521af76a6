// `ostrel user import-shadow` on a small passwd and shadow pair the test writes (never the
// machine's own): who is taken with which password, who is skipped and why, that locked and
// empty passwords never become one that logs in, that a second run changes nothing unless
// forced, and that the imported users log in with their system passwords.

#include <crypt.h>
#include <json-c/json.h>

#include "cli_test_support.h"

namespace {

using namespace ostrel_cli_test;

// Hashes a password with a given setting through libxcrypt's reentrant crypt_rn and a zeroed
// crypt_data of its own. A null result, as for a method the library lacks, becomes "", so the
// assertion in SetUp catches it.
std::string cryptOf(const char* setting, const char* password) {
  crypt_data data{};
  const char* out = crypt_rn(password, setting, &data, sizeof data);
  return out ? out : "";
}

// Writes a passwd and shadow pair holding each case the import must tell apart. The hashes are
// computed at run time, so each method's value belongs to a known password.
class CliShadowImportTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // When the base fixture skipped the test, there is nothing to set up.
    if (IsSkipped()) return;
    yescrypt_ = cryptOf("$y$j7T$kjJLqOt33smTDaeVLm2m4.$", "alice pw");
    sha512crypt_ = cryptOf("$6$rounds=1000$c2FsdHNhbHQ$", "bob pw");
    bcrypt_ = cryptOf("$2b$04$c2FsdHNhbHRzYWx0c2FsdH", "dave pw");
    ASSERT_FALSE(yescrypt_.empty() || sha512crypt_.empty() || bcrypt_.empty());
    writeFile(dir_ + "/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "alice:x:1000:1000:Alice Liddell,,,:/home/alice:/bin/bash\n"
              "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
              "carol:x:1002:1002::/home/carol:/bin/bash\n"
              "dave:x:1003:1003:Dave van Dyke,room 4:/home/dave:/bin/bash\n"
              "erin:x:1004:1004::/home/erin:/bin/bash\n"
              "frank:x:1005:1005::/home/frank:/bin/bash\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
              "broken line without fields\n"
              "alice:x:1006:1006:Second Alice:/home/a2:/bin/sh\n"
              "+nisuser::::::\n"
              "grace:x:1007:1007::/home/grace:/bin/bash\n"
              "hank:x:1008:1008::/home/hank:/bin/bash\n"
              "ivy:x:1009:1009::/home/ivy:/bin/bash\n");
    // Each candidate gets a different form: the locks "!" and "*", an empty field, and a "!"
    // before a valid hash. That hash is frank's, and it is bob's value, so "bob pw" would log
    // frank in if the mark were dropped. hank has the value the report calls descrypt, and ivy a
    // prefix the report calls unknown.
    writeFile(dir_ + "/shadow",
              "root:$6$rounds=1000$x$y:19000:0:99999:7:::\n"
              "alice:" + yescrypt_ + ":19000:0:99999:7:::\n"
              "bob:" + sha512crypt_ + ":19000:0:99999:7:::\n"
              "carol:!:19000:0:99999:7:::\n"
              "dave:" + bcrypt_ + ":19000:0:99999:7:::\n"
              "erin::19000:0:99999:7:::\n"
              "frank:!" + sha512crypt_ + ":19000:0:99999:7:::\n"
              "grace:*:19000:0:99999:7:::\n"
              "hank:abJnggxhB/yWI:19000:0:99999:7:::\n"
              "ivy:$pbkdf2-sha256$29000$c2FsdA$aGFzaA:19000:0:99999:7:::\n");
  }

  // Runs the import with JSON output on the test's files. extra options follow the fixed ones, and
  // shadow picks another file name in dir_.
  Outcome importShadow(std::vector<std::string> extra = {}, const std::string& shadow = "shadow") {
    std::vector<std::string> args = {"--json", "user", "import-shadow", "--passwd", dir_ + "/passwd", "--shadow",
                                     dir_ + "/" + shadow};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // name -> the member of each row of the result's array.
  static std::map<std::string, std::string> rows(const std::string& json, const char* array, const char* member) {
    // Parses the report and maps each row's name to the requested member. An unparsable report or
    // a missing array gives an empty map, and a name appearing twice keeps its last row.
    std::map<std::string, std::string> out;
    json_object* root = json_tokener_parse(json.c_str());
    json_object* list = nullptr;
    if (root != nullptr && json_object_object_get_ex(root, array, &list)) {
      for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *row = json_object_array_get_idx(list, i), *name = nullptr, *value = nullptr;
        json_object_object_get_ex(row, "name", &name);
        json_object_object_get_ex(row, member, &value);
        out[json_object_get_string(name)] = json_object_get_string(value);
      }
    }
    // Frees the parsed tree once the strings have been copied into the map.
    json_object_put(root);
    return out;
  }

  std::string yescrypt_, sha512crypt_, bcrypt_;
};

// The first run takes nine people and reports each one's password form. The skips cite the uid
// limit, the overflow id, the duplicate, and bad lines by their line number.
TEST_F(CliShadowImportTest, TakesPeopleWithTheirPasswordsAndSaysWhatItSkipped) {
  Outcome first = importShadow();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::map<std::string, std::string> taken = rows(first.out, "imported", "password");
  const std::map<std::string, std::string> expected = {
      {"alice", "yescrypt"},         {"bob", "sha512crypt"}, {"carol", "none (locked)"}, {"dave", "bcrypt"},
      {"erin", "none (empty password field)"}, {"frank", "none (locked)"}, {"grace", "none (locked)"},
      {"hank", "descrypt"}, {"ivy", "unknown: $pbkdf2-sha256$"}};
  EXPECT_EQ(taken, expected) << first.out;
  const std::map<std::string, std::string> skipped = rows(first.out, "skipped", "reason");
  EXPECT_EQ(skipped.at("root"), "uid 0 is below --min-uid 1000");
  EXPECT_EQ(skipped.at("daemon"), "uid 1 is below --min-uid 1000");
  EXPECT_EQ(skipped.at("nobody"), "uid 65534 is the overflow id (nobody), not a person");
  EXPECT_EQ(skipped.at("alice"), "listed twice in the passwd file; the first entry was taken");
  EXPECT_EQ(skipped.at("line 10"), "not a passwd entry (name:password:uid:gid:gecos:home:shell)");
  EXPECT_EQ(skipped.at("line 12"), "a NIS entry, not a user");
  // The report names forms only, so no stored hash text appears in it.
  EXPECT_EQ(first.out.find("$6$"), std::string::npos) << "no stored value in the report";

  // check counts the users per form: DES crypt on its own, unknown forms by what they look like.
  Outcome check = run({"--json", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  // The four counted as none are carol, erin, frank and grace. ivy is the one unknown and is also
  // counted under its "$pbkdf2-sha256$" prefix.
  for (const char* count : {"\"yescrypt\": *1", "\"sha512crypt\": *1", "\"bcrypt\": *1", "\"descrypt\": *1",
                            "\"none\": *4", "\"unknown\": *1", "\"unknown_password_forms\": *\\{\\s*\"\\$pbkdf2-sha256\\$\": *1\\s*\\}"})
    EXPECT_TRUE(std::regex_search(check.out, std::regex(count))) << count << "\n" << check.out;

  // Names from GECOS, hashes as they were stored.
  Outcome alice = run({"user", "show", "alice", "--show-secrets"});
  // The GECOS text before the first comma is split into names. "Alice Liddell,,," gives Alice and
  // Liddell, and "Dave van Dyke,room 4" gives first name "Dave van" and last name "Dyke", so the
  // last word becomes the last name.
  EXPECT_NE(alice.out.find("Alice"), std::string::npos) << alice.out;
  EXPECT_NE(alice.out.find("Liddell"), std::string::npos) << alice.out;
  EXPECT_NE(alice.out.find(yescrypt_), std::string::npos) << alice.out;
  Outcome dave = run({"--json", "user", "show", "dave"});
  EXPECT_TRUE(std::regex_search(dave.out, std::regex("\"first_name\": *\"Dave van\""))) << dave.out;
  EXPECT_TRUE(std::regex_search(dave.out, std::regex("\"last_name\": *\"Dyke\""))) << dave.out;

  // They log in with their system passwords, and then hold argon2id; locked and empty never do.
  EXPECT_EQ(run({"login", "alice"}, "alice pw\n").status, 0);
  EXPECT_EQ(run({"login", "bob"}, "bob pw\n").status, 0);
  EXPECT_EQ(run({"login", "dave"}, "wrong\n").status, 1);
  EXPECT_EQ(run({"login", "dave"}, "dave pw\n").status, 0);
  EXPECT_NE(run({"user", "show", "bob", "--show-secrets"}).out.find("$argon2id$"), std::string::npos);
  for (const char* name : {"hank", "ivy"}) EXPECT_EQ(run({"login", name}, "x\n").status, 1) << name;
  // An empty line and bob's password both fail for the four without a usable value. For frank this
  // shows that the "!" still locks the account although bob's hash follows it.
  for (const char* name : {"carol", "erin", "frank", "grace"}) {
    EXPECT_EQ(run({"login", name}, "\n").status, 1) << name;
    EXPECT_EQ(run({"login", name}, "bob pw\n").status, 1) << name;
    EXPECT_NE(run({"user", "show", name}).out.find("password set: false"), std::string::npos) << name;
  }

  // A second run changes nothing; --force puts the system's values back.
  const std::string before = readFile(db_);
  Outcome again = importShadow();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(rows(again.out, "imported", "password").empty()) << again.out;
  // carol exists now, so she is skipped; the second run imports no one at all.
  EXPECT_EQ(rows(again.out, "skipped", "reason").at("carol"),
            "a user of that name exists already (--force replaces its names and password)");
  EXPECT_EQ(readFile(db_), before);
  // --force puts the shadow values back over the upgraded ones, and bob again holds his
  // sha512crypt value.
  Outcome forced = importShadow({"--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  const std::map<std::string, std::string> replaced = rows(forced.out, "replaced", "password");
  EXPECT_EQ(replaced.size(), 3u) << forced.out;  // the three whose logins upgraded their values
  EXPECT_EQ(replaced.count("bob"), 1u);
  EXPECT_NE(run({"user", "show", "bob", "--show-secrets"}).out.find(sha512crypt_), std::string::npos);
}

TEST_F(CliShadowImportTest, MissingFileChangesNothingAndUsersAddedByHandStay) {
  // An unreadable shadow file fails with status 1 before any database exists.
  Outcome missing = importShadow({"--min-uid", "0"}, "nope");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ostrel: " + dir_ + "/nope: cannot be read\n");
  EXPECT_FALSE(std::filesystem::exists(db_));

  // With --min-uid 0, root is taken as well; a user added by hand under the same name stays.
  ASSERT_EQ(run({"user", "add", "root", "--no-password"}).status, 0);
  Outcome all = importShadow({"--min-uid", "0"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(rows(all.out, "imported", "password").count("daemon"), 1u);
  EXPECT_EQ(rows(all.out, "skipped", "reason").count("root"), 1u);
  // root's password stays unset, so the shadow value was not applied to the user who already
  // existed.
  EXPECT_NE(run({"user", "show", "root"}).out.find("password set: false"), std::string::npos);
}

}  // namespace
