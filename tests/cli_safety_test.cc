// The command as a careful administrator and a hostile user try it: secrets, paths, names,
// ids, mistyped databases, dangling references, terminal escapes, unknown command words, and
// the completion and manual page written from the command definitions.

#include <json-c/json.h>

#include "cli_test_support.h"

namespace {

using namespace ostrel_cli_test;

// The fixed id of the built-in policy named 'Ostrel: Can Manage Users'. Allowing a group by this
// id reports that name, and the policy keeps the id even when an imported record already holds the
// name.
const std::string kManageUsersId = "a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e02";

// Every command that reads a secret from standard input must refuse one with a NUL inside it. It
// exits 1 with a message for that kind of secret and creates no database. A reader that stopped at
// the NUL would store only the bytes before it.
TEST_F(CliTest, SecretsHoldingANulByteAreRefusedForEveryKind) {
  // The length argument is needed: a string built from the literal alone ends at the NUL and holds
  // just "k".
  const std::string nul("k\0ey\n", 5);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // For user add the password is the first input line. The Kerberos case therefore puts a plain
  // "pw" first and the NUL-holding key second, while the plain user add case feeds the bad value
  // as the password itself.
  const std::vector<Case> cases = {
      {{"client", "add", "c1", "--key-stdin"}, nul, "a client key holding a NUL byte is refused"},
      {{"client", "add", "c1", "--krbkey-stdin"}, nul, "a Kerberos key holding a NUL byte is refused"},
      {{"service", "add", "s1", "--host", "h", "--secret-stdin"}, nul, "a service secret holding a NUL byte is refused"},
      {{"service", "add", "s1", "--host", "h", "--krbkey-stdin"}, nul, "a Kerberos key holding a NUL byte is refused"},
      {{"user", "add", "u1"}, nul, "a password holding a NUL byte is refused"},
      {{"user", "add", "u1", "--krbkey-stdin"}, "pw\n" + nul, "a Kerberos key holding a NUL byte is refused"},
  };
  for (const Case& c : cases) {
    // The trace uses the last argument, which tells the secret-reading option apart from a bare
    // name.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ostrel: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(db_));  // the failed add leaves no database behind
  }
  // user passwd needs an existing user, so the database is first created with a plain password;
  // only then is the refusal checked on a password change.
  ASSERT_EQ(run({"user", "add", "u1"}, "pw\n").status, 0);
  Outcome passwd = run({"user", "passwd", "u1"}, nul);
  EXPECT_EQ(passwd.err, "ostrel: a password holding a NUL byte is refused\n");
}

// Why a database cannot be opened or created is named at once, with paths shown escaped.
TEST_F(CliTest, PathProblemsNameTheSystemsReason) {
  // A link whose target does not exist, so creating a database through it must be refused, not
  // followed.
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling.db").c_str()), 0);
  // A directory where locked.db's lock file goes, so creating that database must fail with status
  // 1.
  ASSERT_EQ(mkdir((dir_ + "/locked.db.lock").c_str(), 0700), 0);
  ASSERT_EQ(runRaw({"--db", dir_ + "/locked.db", "user", "add", "x", "--no-password"}).status, 1);
  struct Case {
    std::string db;
    std::string error;  // after "ostrel: "
  };
  // 251 bytes plus ".lock" gives the 256 the message names, one over the 255 allowed. With 250
  // bytes the lock name has 255 bytes and fits, so the journal file, whose suffix is longer, is
  // the first to overflow.
  const std::vector<Case> cases = {
      {dir_ + "/missing/x.db",
       dir_ + "/missing/x.db: cannot create the database: " + dir_ + "/missing: No such file or directory"},
      {dir_ + "/x.db/", dir_ + "/x.db/: cannot create the database: the path ends in '/'"},
      {dir_ + "/dangling.db", dir_ + "/dangling.db: cannot create the database: a symbolic link to nothing"},
      {dir_ + "/" + std::string(251, 'n'), "the name is too long for its lock file " + std::string(251, 'n') +
                                               ".lock (256 bytes; this file system allows 255)"},
      {dir_ + "/" + std::string(250, 'n'), "the name is too long for its journal file"},
      {dir_ + "/esc\x1b[31m/x.db", dir_ + "/esc\\x1b[31m/x.db: cannot create the database: " + dir_ +
                                       "/esc\\x1b[31m: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome r = runRaw({"--db", c.db, "user", "add", "x", "--no-password"});
    EXPECT_EQ(r.status, 1);
    // Only a substring is required, so the message may say more around the expected reason.
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // Whatever the path holds, the raw escape byte never reaches standard error; the last case
    // shows it as the four characters \x1b.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
  // The lock file of an existing database is a directory: said at once.
  ASSERT_EQ(rmdir((dir_ + "/locked.db.lock").c_str()), 0);
  // With the lock directory gone the database is created. Its lock file is then removed and a
  // directory put in its place, which tests an existing database rather than a new one.
  ASSERT_EQ(runRaw({"--db", dir_ + "/locked.db", "user", "add", "x", "--no-password"}).status, 0);
  ASSERT_EQ(std::filesystem::remove(dir_ + "/locked.db.lock"), true);
  ASSERT_EQ(mkdir((dir_ + "/locked.db.lock").c_str(), 0700), 0);
  Outcome locked = runRaw({"--db", dir_ + "/locked.db", "user", "add", "y", "--no-password"});
  EXPECT_EQ(locked.err, "ostrel: " + dir_ + "/locked.db.lock: the lock file is a directory\n");
  // The 0500 directory refuses writes only to unprivileged users, so the check is skipped for the
  // superuser.
  if (geteuid() != 0) {  // the superuser writes anywhere
    ASSERT_EQ(mkdir((dir_ + "/ro").c_str(), 0500), 0);
    Outcome ro = runRaw({"--db", dir_ + "/ro/x.db", "user", "add", "x", "--no-password"});
    EXPECT_NE(ro.err.find("cannot create the database: " + dir_ + "/ro: Permission denied"), std::string::npos)
        << ro.err;
  }
}

// The built-in policies keep their names and fixed ids, whatever was stored before them.
TEST_F(CliTest, BuiltinPolicyNamesCannotBeTakenAndTheirIdsAlwaysWork) {
  // The group gives the allow-by-id below a target.
  ASSERT_EQ(run({"group", "add", "admins"}).status, 0);
  Outcome squat = run({"gpo", "add", "Ostrel: Can Manage Users"});
  EXPECT_EQ(squat.status, 1);
  EXPECT_EQ(squat.err, "ostrel: 'Ostrel: Can Manage Users' is the name of a built-in policy\n");
  Outcome byId = run({"gpo", "allow", kManageUsersId, "admins"});
  EXPECT_EQ(byId.status, 0) << byId.err;
  EXPECT_NE(byId.out.find("policy Ostrel: Can Manage Users now allowed for members of admins"), std::string::npos);

  // A policy stored under a built-in's name before names were guarded (here by an import).
  const std::string other = dir_ + "/other.db";
  const std::string file = dir_ + "/squat.json";
  // The JSON that opens each of three records sharing one policy id; each record then appends its
  // own storage, field name and data. Importing them into a separate database stores a policy
  // under the built-in name, which gpo add would refuse.
  const std::string squatter = R"({"ruid":"0a0b0c0d-0506-0708-090a-0b0c0d0e0f10","type":4,)";
  writeFile(file, R"({"records":[)" + squatter + R"("storage":1,"fieldname":"gponame",)" +
                      R"("data":"T3N0cmVsOiBDYW4gTWFuYWdlIFVzZXJzAA=="},)" + squatter +
                      R"("storage":1,"fieldname":"gpodesc","data":"AA=="},)" + squatter +
                      R"("storage":4,"fieldname":"gpodefault","data":"AA=="}]})");
  ASSERT_EQ(runRaw({"--db", other, "import", file}).status, 0);
  ASSERT_EQ(runRaw({"--db", other, "user", "add", "alice"}, "pw\n").status, 0);
  // The login report must list the policy under the built-in's fixed id, not under the imported
  // record's id.
  Outcome login = runRaw({"--db", other, "--json", "login", "alice"}, "pw\n");
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.out.find("\"name\": \"Ostrel: Can Manage Users\",\n      \"id\": \"" + kManageUsersId), std::string::npos)
      << login.out;
  // Showing by the contested name also resolves to the built-in's id.
  Outcome shown = runRaw({"--db", other, "--json", "gpo", "show", "Ostrel: Can Manage Users"});
  EXPECT_NE(shown.out.find(kManageUsersId), std::string::npos) << shown.out;
}

// Names never read as ids, and --id says an argument is one.
TEST_F(CliTest, NamesThatReadAsIdsAreRefusedAndIdOptionTakesOnlyIds) {
  // The JSON output of the add carries the new id, which the kId pattern picks out.
  Outcome added = run({"--json", "user", "add", "alice"}, "pw\n");
  ASSERT_EQ(added.status, 0);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(added.out, id, std::regex(kId)));
  const std::vector<std::pair<std::vector<std::string>, std::string>> adds = {
      {{"user", "add", id.str(), "--no-password"}, "user"}, {{"group", "add", id.str()}, "group"},
      {{"gpo", "add", id.str()}, "policy"},                  {{"client", "add", id.str()}, "client"},
      {{"service", "add", id.str(), "--host", "h"}, "service"},
  };
  // Each kind of entity refuses a name that reads as an id with status 2, the usage-error status,
  // and names the kind in the message.
  for (const auto& [args, noun] : adds) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << noun;
    EXPECT_EQ(r.err, "ostrel: a " + noun + " name must not read as an id: '" + id.str() + "'\n");
  }
  ASSERT_EQ(run({"user", "add", "bob", "--no-password"}).status, 0);
  // Renaming to an id-shaped name is refused the same way.
  Outcome edit = run({"user", "edit", "bob", "--name", id.str()});
  EXPECT_EQ(edit.status, 2);

  // --id makes the argument an id lookup; text that is not an id is then a usage error.
  EXPECT_EQ(run({"user", "show", "--id", id.str()}).status, 0);
  Outcome notId = run({"user", "rm", "--id", "alice"});
  EXPECT_EQ(notId.status, 2);
  EXPECT_EQ(notId.err, "ostrel: --id: 'alice' is not an id\n");
  // --id placed before the command words still applies, and an id that matches nothing is named in
  // the error.
  Outcome unknown = run({"--id", "user", "rm", "00000000-0000-0000-0000-00000000000a"});
  EXPECT_EQ(unknown.err, "ostrel: no user with id 00000000-0000-0000-0000-00000000000a\n");
  EXPECT_EQ(run({"user", "rm", "--id", id.str()}).status, 0);
}

TEST_F(CliTest, NamesLongerThanTheLimitAreRefusedWithTheLimit) {
  // 255 bytes is the longest name accepted, and it must also work with show and rm.
  const std::string longest(255, 'a');
  ASSERT_EQ(run({"user", "add", longest, "--no-password"}).status, 0);
  EXPECT_EQ(run({"user", "show", longest}).status, 0);
  EXPECT_EQ(run({"user", "rm", longest}).status, 0);
  // One byte over the limit and far over it are both refused with status 2; the message reports
  // the actual length.
  for (size_t size : {256u, 4095u}) {
    Outcome r = run({"user", "add", std::string(size, 'b'), "--no-password"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ostrel: a user name has at most 255 bytes (this one has " + std::to_string(size) + ")\n");
  }
  Outcome group = run({"group", "add", std::string(300, 'g')});
  EXPECT_EQ(group.err, "ostrel: a group name has at most 255 bytes (this one has 300)\n");
}

// Only commands that store something create a database; a mistyped path is named.
TEST_F(CliTest, ReadingCommandsOnAMissingDatabaseCreateNothing) {
  // Reads, and writes that only change existing entries, run on a missing database. Each exits 1
  // naming the path and leaves no file. Standard input holds a password, so login fails only
  // because the database is missing.
  const std::vector<std::vector<std::string>> lines = {
      {"user", "list"},   {"user", "show", "x"}, {"login", "x"},     {"export"},
      {"group", "list"},  {"gpo", "list"},       {"client", "list"}, {"service", "list"},
      {"user", "rm", "x"}, {"check"},            {"vacuum"},         {"gpo", "allow", "p", "g"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0]);
    Outcome r = run(args, "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ostrel: " + db_ + ": no such database\n");
    EXPECT_FALSE(std::filesystem::exists(db_));
  }
}

// mail names the client web and ftp names none. Removing web must leave mail with an empty
// client_id and leave ftp readable.
TEST_F(CliTest, RemovingAClientClearsTheServicesThatNameIt) {
  ASSERT_EQ(run({"client", "add", "web"}).status, 0);
  ASSERT_EQ(run({"service", "add", "mail", "--host", "mail.example.org", "--client", "web"}).status, 0);
  ASSERT_EQ(run({"service", "add", "ftp", "--host", "ftp.example.org"}).status, 0);
  ASSERT_EQ(run({"client", "rm", "web"}).status, 0);
  Outcome shown = run({"--json", "service", "show", "mail"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"client_id\": \"\""), std::string::npos) << shown.out;
  EXPECT_EQ(run({"service", "show", "ftp"}).status, 0);
}

// Bytes a terminal obeys never reach it raw: escapes, the 8-bit CSI in UTF-8 and raw, and
// the bidirectional overrides, in tables, in show and in errors.
TEST_F(CliTest, TerminalControlsFromTheDatabaseAndTheCommandLineAreEscaped) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"\x1b[2J", "\\x1b[2J"},      {"\xc2\x9b" "31m", "\\u009b31m"}, {"\x9b" "31m", "\\x9b31m"},
      {"\xe2\x80\xae" "gpj", "\\u202egpj"}, {"\xe2\x81\xa6" "x", "\\u2066x"},     {"\xe2\x80\x8f", "\\u200f"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.shown);
    // The index keeps each name distinct, so every add succeeds and the search for "eve<i>" plus
    // the escaped form matches this user only.
    const std::string name = "eve" + std::to_string(i) + c.raw;
    // The raw sequence also goes into the mail field, so a stored field passes through the
    // escaping as well as the name.
    ASSERT_EQ(run({"user", "add", name, "--no-password", "--mail", c.raw}).status, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"user", "list"},
                                                 std::vector<std::string>{"user", "show", name}}) {
      Outcome r = run(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.find(c.raw), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("eve" + std::to_string(i) + c.shown), std::string::npos) << r.out;
    }
    // A name that is not found is echoed escaped in the error as well.
    Outcome missing = run({"user", "show", "x" + c.raw});
    EXPECT_EQ(missing.err, "ostrel: no user named 'x" + c.shown + "'\n");
    // An unknown option holding the sequence is a usage error whose message never carries the raw
    // bytes.
    Outcome option = run({"user", "list", "--x" + c.raw});
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err.find(c.raw), std::string::npos) << option.err;
  }
}

TEST_F(CliTest, UnknownCommandWordsAreNamedWithTheCommandsThatExist) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the third case --db takes "user" as its value, so "group" is the command and the message
  // names ostrel group. A command group given with no word lists its commands instead.
  const std::vector<Case> cases = {
      {{"frob"}, "ostrel: unknown command 'frob' for ostrel (commands: user, group, gpo, client, service, vacuum, "
                 "check, repair, hash, login, export, import, demo, completion, manpage, node, session) (see ostrel --help)\n"},
      {{"user", "frobnicate"},
       "ostrel: unknown command 'frobnicate' for ostrel user (commands: add, list, show, edit, passwd, import-shadow, "
       "rm) (see ostrel --help)\n"},
      {{"--db", "user", "group", "frob"},
       "ostrel: unknown command 'frob' for ostrel group (commands: add, list, show, add-member, rm-member, rm) "
       "(see ostrel --help)\n"},
      {{"user"},
       "ostrel: ostrel user needs a command: add, list, show, edit, passwd, import-shadow, rm (see ostrel --help)\n"},
  };
  for (const Case& c : cases) {
    Outcome r = runRaw(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.error);
  }
}

// Completion and the manual page come from the command definitions: every command is in them.
TEST_F(CliTest, CompletionAndManualPageCoverEveryCommand) {
  Outcome bash = runRaw({"completion", "bash"});
  Outcome zsh = runRaw({"completion", "zsh"});
  Outcome man = runRaw({"manpage"});
  ASSERT_EQ(bash.status, 0);
  ASSERT_EQ(zsh.status, 0);
  ASSERT_EQ(man.status, 0);
  // The bash output must register the completion function. zsh and the manual page are checked as
  // prefixes, since rfind at position 0 can only match there.
  EXPECT_NE(bash.out.find("complete -F _ostrel ostrel"), std::string::npos);
  EXPECT_EQ(zsh.out.rfind("#compdef ostrel\n", 0), 0u);
  EXPECT_EQ(man.out.rfind(".TH ostrel 1", 0), 0u);
  // The manual page writes the hyphen in add-member as the roff escape \- and gives each command a
  // bold subsection title.
  for (const char* path : {"user add", "user passwd", "group add\\-member", "gpo allow", "client rm", "import"})
    EXPECT_NE(man.out.find(".SS \\fBostrel " + std::string(path) + "\\fR"), std::string::npos) << path;
  for (const char* word :
       {"\"user\") commands=\"add list show edit passwd import-shadow rm\"", "--skip-bad", "--show-secrets"})
    EXPECT_NE(bash.out.find(word), std::string::npos) << word;
  EXPECT_NE(zsh.out.find("'add-member:"), std::string::npos);
  // bash -n only parses the generated script without running it, and is tried only when bash is on
  // the PATH.
  if (std::system("command -v bash >/dev/null 2>&1") == 0) {
    writeFile(dir_ + "/c.bash", bash.out);
    EXPECT_EQ(std::system(("bash -n " + dir_ + "/c.bash").c_str()), 0);
  }
  // An unsupported shell is a usage error.
  EXPECT_EQ(runRaw({"completion", "fish"}).status, 2);
}

}  // namespace
