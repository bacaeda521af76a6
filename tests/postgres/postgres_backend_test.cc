// The PostgreSQL backend against a real server: changes reach other processes, two writers of
// one entity or one name never both win, no acknowledged change is lost to concurrent writers
// or to a server killed mid-write, a commit whose connection drops is "unknown outcome", and
// hostile rows or large values do no harm.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <set>
#include <thread>

#include "group.h"
#include "postgres_backend.h"
#include "postgres_test_hooks.h"
#include "postgres_test_support.h"

namespace ostrel::testing_pg {
namespace {

::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

using Guard = AuthBackend::Guard;

TEST(PostgresBackend, ChangesReachAnotherProcessAndAFreshLoad) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("follow");
  auto a = openDomain(domain);
  auto b = openDomain(domain);
  const uuid alice = makeUser(*a, "alice");
  const uuid bob = makeUser(*a, "bob");
  EXPECT_EQ(eventually([&] { return findUser(*b, "alice"); }, alice), alice);  // followed through the log
  {
    class ostrel::UserData edit(alice);
    edit.setMail("new@example.org");
    size_t at = 280;
    User::edit(*a, edit, at);
  }
  User::remove(*a, bob);
  EXPECT_EQ(eventually([&] { return mailOf(*b, alice); }, std::string("new@example.org")), "new@example.org");
  EXPECT_TRUE(eventually([&] { return findUser(*b, "bob"); }, uuid()).empty());
  // b writes too, and a sees it.
  const uuid carol = makeUser(*b, "carol");
  EXPECT_EQ(eventually([&] { return findUser(*a, "carol"); }, carol), carol);
  {  // a rename, followed record by record by the other process's index
    class ostrel::UserData rename(carol);
    rename.setUserName("carla");
    size_t at = 280;
    User::edit(*b, rename, at);
  }
  EXPECT_EQ(eventually([&] { return findUser(*a, "carla"); }, carol), carol);
  EXPECT_TRUE(findUser(*a, "carol").empty());
  EXPECT_EQ(mailOf(*a, carol), "m@example.org");

  auto fresh = openDomain(domain);  // loads every row
  EXPECT_EQ(findUser(*fresh, "alice"), alice);
  EXPECT_EQ(mailOf(*fresh, alice), "new@example.org");
  EXPECT_TRUE(findUser(*fresh, "bob").empty());
  EXPECT_EQ(findUser(*fresh, "carla"), carol);
  // A removed user's name is free again.
  const uuid bob2 = makeUser(*fresh, "bob");
  EXPECT_EQ(eventually([&] { return findUser(*a, "bob"); }, bob2), bob2);
}

TEST(PostgresBackend, OfTwoWritersOfOneEntityTheSecondFailsAndChangesNothing) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("entity-race");
  auto a = openDomain(domain);
  auto b = openDomain(domain);
  const uuid dave = makeUser(*a, "dave", "first@example.org");
  EXPECT_EQ(eventually([&] { return mailOf(*b, dave); }, std::string("first@example.org")), "first@example.org");
  try {
    Guard section(*b, AuthBackend::Exclusive);  // b works on the image it followed just now
    class ostrel::UserData mine(dave);
    mine.setMail("from-b@example.org");
    size_t at = 280;
    User::edit(*b, mine, at);
    class ostrel::UserData theirs(dave);
    theirs.setMail("from-a@example.org");
    // a commits while b's section is open (from another thread: this one holds b's section)
    std::thread([&] {
      try {
        size_t from = 280;
        User::edit(*a, theirs, from);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }).join();
    // The section ends here; its commit must fail.
  } catch (const AuthBackendError& e) {
    EXPECT_STREQ(e.what(), "postgres backend: another writer changed the same entity first; nothing was stored");
  }
  EXPECT_EQ(mailOf(*b, dave), "from-a@example.org");
  EXPECT_EQ(mailOf(*openDomain(domain), dave), "from-a@example.org");
  // b goes on writing normally.
  class ostrel::UserData again(dave);
  again.setMail("b-again@example.org");
  size_t at = 280;
  User::edit(*b, again, at);
  EXPECT_EQ(eventually([&] { return mailOf(*a, dave); }, std::string("b-again@example.org")), "b-again@example.org");
}

TEST(PostgresBackend, OfTwoWritersOfOneNameTheSecondFails) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("name-race");
  auto a = openDomain(domain);
  auto b = openDomain(domain);
  uuid winner;
  bool failed = false;
  try {
    Guard section(*b, AuthBackend::Exclusive);
    makeUser(*b, "erin");        // free as far as b knows
    std::thread([&] {  // a commits the name first
      try {
        winner = makeUser(*a, "erin");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }).join();
  } catch (const AuthBackendError& e) {
    failed = true;
    EXPECT_STREQ(e.what(), "postgres backend: the name is already held by another entity; nothing was stored");
  }
  EXPECT_TRUE(failed);
  auto fresh = openDomain(domain);
  EXPECT_EQ(findUser(*fresh, "erin"), winner);
  EXPECT_EQ(findUser(*b, "erin"), winner);
  std::vector<uuid> users;
  User::list(*fresh, users);
  EXPECT_EQ(users.size(), 1u);
  // Once the name is known, the managers' own check refuses it.
  EXPECT_THROW(makeUser(*b, "erin"), AuthBackendError);
}

// A section whose commit waits for a row another connection holds locked gives up after the
// statement timeout in force, set in code or by the connection string's options, with
// BusyError, and stores nothing; the backend writes again once the lock is gone. A
// statement_timeout of 0 in the string is not kept: every call stays bounded.
TEST(PostgresBackend, AStatementBlockedByALockEndsAfterTheTimeoutSetAsBusy) {
  OSTREL_REQUIRE_POSTGRES();
  using std::chrono::milliseconds;
  struct Row {
    const char* what;
    milliseconds setting;  // the library's default while the domain is opened
    std::string options;   // added to the connection string
    milliseconds inForce;
  };
  const Row rows[] = {
      {"set in code", milliseconds(300), "", milliseconds(300)},
      {"the connection string's options", pg::PgConnection::kDefaultStatementTimeout,
       " options='-c statement_timeout=300'", milliseconds(300)},
      {"a setting in code beside the string's", milliseconds(400), " options='-c statement_timeout=300'",
       milliseconds(300)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string domain = uniqueDomain("timeout"), conninfo = server().conninfo() + row.options;
    PostgresBackend::setDefaultStatementTimeout(row.setting);
    auto db = std::make_unique<AuthBackend>(3, conninfo, domain);
    PostgresBackend direct(domain, 1, conninfo);
    PostgresBackend::setDefaultStatementTimeout(pg::PgConnection::kDefaultStatementTimeout);
    EXPECT_EQ(direct.statementTimeout(), row.inForce);
    makeUser(*db, "before");

    pg::PgConnection admin(server().conninfo());
    admin.begin();
    admin.run(nullptr, "SELECT 1 FROM ostrel_domains WHERE name = $1 FOR UPDATE",
              {pg::Param::bytes(domain.data(), domain.size())});
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
      makeUser(*db, "blocked");
    } catch (const BusyError& e) {
      message = e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not BusyError: " << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    admin.rollback();
    EXPECT_EQ(message.rfind("postgres backend: the commit ran out of the statement timeout of " +
                                std::to_string(row.inForce.count()) + " ms (",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("nothing was stored"), std::string::npos) << message;
    EXPECT_LT(waited, std::chrono::seconds(3)) << "the 5 s default was in force";
    EXPECT_TRUE(findUser(*db, "blocked").empty());
    EXPECT_TRUE(findUser(*openDomain(domain), "blocked").empty());
    const uuid after = makeUser(*db, "blocked");
    EXPECT_EQ(findUser(*openDomain(domain), "blocked"), after);
  }
  PostgresBackend direct(uniqueDomain("timeout"), 1, server().conninfo() + " options='-c statement_timeout=0'");
  EXPECT_EQ(direct.statementTimeout(), pg::PgConnection::kDefaultStatementTimeout);
  EXPECT_THROW(PostgresBackend::setDefaultStatementTimeout(milliseconds(0)), InvalidInputError);
}

// Two writers at once, each in its own section on its own connection: b's section is open when
// a commits. Writers of different users both win without the caller running anything again; of
// two writers of one user the second fails with the clear error and stores nothing.
TEST(PostgresBackend, WritersOfDifferentUsersBothWinAndOfOneUserOneFails) {
  OSTREL_REQUIRE_POSTGRES();
  struct Row {
    const char* what;
    bool sameUser;
  };
  for (const Row& row : {Row{"different users", false}, Row{"one user", true}}) {
    SCOPED_TRACE(row.what);
    const std::string domain = uniqueDomain("merge");
    auto a = openDomain(domain);
    auto b = openDomain(domain);
    const uuid first = makeUser(*a, "ann", "ann@example.org");
    const uuid second = makeUser(*a, "ben", "ben@example.org");
    const uuid& theirs = row.sameUser ? first : second;
    EXPECT_EQ(eventually([&] { return findUser(*b, "ben"); }, second), second);
    std::string failure;
    try {
      Guard section(*b, AuthBackend::Exclusive);
      class ostrel::UserData mine(first);
      mine.setMail("from-b@example.org");
      size_t at = 280;
      User::edit(*b, mine, at);
      std::thread([&] {
        class ostrel::UserData other(theirs);
        other.setMail("from-a@example.org");
        size_t from = 280;
        User::edit(*a, other, from);
      }).join();
    } catch (const AuthBackendError& e) {
      failure = e.what();
    }
    auto fresh = openDomain(domain);
    if (row.sameUser) {
      EXPECT_EQ(failure, "postgres backend: another writer changed the same entity first; nothing was stored");
      EXPECT_EQ(mailOf(*fresh, first), "from-a@example.org");
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(mailOf(*fresh, first), "from-b@example.org");
      EXPECT_EQ(mailOf(*fresh, second), "from-a@example.org");
      EXPECT_EQ(eventually([&] { return mailOf(*a, first); }, std::string("from-b@example.org")), "from-b@example.org");
    }
    EXPECT_EQ(mailOf(*b, theirs), "from-a@example.org");
  }
}

// A user made in db with the given first id byte (ids decide the order of a commit's entities).
uuid makeUserWithId(AuthBackend& db, unsigned char first, const std::string& name) {
  unsigned char bytes[16] = {first, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  uuid id(bytes);
  class ostrel::UserData user(id);
  user.setUserName(name);
  User::create(db, &user);
  return id;
}

void renameUser(AuthBackend& db, const uuid& id, const std::string& name) {
  class ostrel::UserData user(id);
  user.setUserName(name);
  size_t at = 280;
  User::edit(db, user, at);
}

// Two users trade names in one section: the commit gives the first user's name up before the
// second claims it, whatever the order of their ids.
TEST(PostgresBackend, UsersTradeNamesInOneSection) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("trade");
  auto db = openDomain(domain);
  const uuid first = makeUserWithId(*db, 0x01, "pia");
  const uuid second = makeUserWithId(*db, 0x02, "quinn");
  {
    Guard section(*db, AuthBackend::Exclusive);
    renameUser(*db, first, "spare");
    renameUser(*db, second, "pia");
    renameUser(*db, first, "quinn");
  }
  auto fresh = openDomain(domain);
  EXPECT_EQ(findUser(*fresh, "pia"), second);
  EXPECT_EQ(findUser(*fresh, "quinn"), first);
  EXPECT_TRUE(findUser(*fresh, "spare").empty());
}

// Two writers claim overlapping names in opposite orders of their entities, each held up
// midway by a name a third connection holds uncommitted: they wait for each other instead of
// deadlocking, so one wins and the other fails with the clear error, storing nothing.
TEST(PostgresBackend, WritersOfOverlappingNamesDoNotDeadlock) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("name-order");
  auto a = openDomain(domain);
  auto b = openDomain(domain);
  pg::PgConnection admin(server().conninfo());
  pg::Result id = admin.run(nullptr, "SELECT id FROM ostrel_domains WHERE name = $1",
                            {pg::Param::bytes(domain.data(), domain.size())});
  ASSERT_EQ(id.rows(), 1);
  admin.begin();
  for (const char* held : {"xena", "yves"})
    admin.run(nullptr, "INSERT INTO ostrel_names (domain, kind, name, ruid) VALUES ($1, 1, $2, $3)",
              {pg::Param::integer(id.int64(0, 0)), pg::Param::bytes(held, std::strlen(held)),
               pg::Param::bytes(std::string(16, 'z').data(), 16)});
  struct Writer {
    AuthBackend* db;
    unsigned char firstId;
    std::vector<std::string> names;  // in the order of their ids
    std::string error;
  };
  Writer writers[] = {{a.get(), 0x10, {"nell", "xena", "noor"}, {}}, {b.get(), 0x20, {"noor", "yves", "nell"}, {}}};
  std::vector<std::thread> threads;
  for (Writer& w : writers)
    threads.emplace_back([&w] {
      try {
        Guard section(*w.db, AuthBackend::Exclusive);
        for (size_t i = 0; i < w.names.size(); ++i) makeUserWithId(*w.db, w.firstId + i, w.names[i]);
      } catch (const std::exception& e) {
        w.error = e.what();
      }
    });
  // Both commits wait on a lock (the third connection's names, or each other's) before the
  // third connection lets go.
  pg::PgConnection watcher(server().conninfo());
  for (int i = 0; i < 1000; ++i) {
    pg::Result waiting = watcher.simple(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%ostrel_commit%'");
    if (waiting.rows() == 1 && waiting.bytes(0, 0) == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  admin.rollback();
  for (std::thread& t : threads) t.join();
  const bool aWon = writers[0].error.empty();
  EXPECT_NE(aWon, writers[1].error.empty()) << writers[0].error << " / " << writers[1].error;
  EXPECT_EQ(writers[aWon ? 1 : 0].error,
            "postgres backend: the name is already held by another entity; nothing was stored");
  auto fresh = openDomain(domain);
  std::vector<uuid> users;
  User::list(*fresh, users);
  EXPECT_EQ(users.size(), 3u);
  EXPECT_FALSE(findUser(*fresh, aWon ? "xena" : "yves").empty());
}

// Adds member to the group in one exclusive section: read, change and write see one image, and
// a section that lost to another writer is run again.
void addToGroup(AuthBackend& db, const uuid& group, const uuid& member) {
  for (int attempt = 0;; ++attempt) {
    try {
      Guard section(db, AuthBackend::Exclusive);
      class ostrel::GroupData data(group);
      size_t pos = 280;
      Group::info(db, data, pos);
      data.addMember(member);
      Group::edit(db, data, pos);
      return;
    } catch (const AuthBackendError& e) {
      if (attempt > 50 || std::string(e.what()).find("another writer") == std::string::npos) throw;
    }
  }
}

TEST(PostgresBackend, ConcurrentProcessesLoseNoAcknowledgedChange) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("writers");
  uuid group;
  group.generate();
  {
    auto db = openDomain(domain);
    class ostrel::GroupData data(group);
    data.setName("everyone");
    Group::create(*db, &data);
  }
  constexpr int kProcesses = 4, kUsersEach = 12;
  std::vector<std::string> acks = runChildren(kProcesses, [&](int i, const auto& report) {
    auto db = openDomain(domain);
    for (int n = 0; n < kUsersEach; ++n) {
      const std::string name = "w" + std::to_string(i) + "-" + std::to_string(n);
      const uuid id = makeUser(*db, name);
      addToGroup(*db, group, id);
      report(name + " " + id.c_str());
    }
    return 0;
  });
  ASSERT_EQ(acks.size(), static_cast<size_t>(kProcesses * kUsersEach));
  auto db = openDomain(domain);
  class ostrel::GroupData data(group);
  size_t pos = 280;
  Group::info(*db, data, pos);
  for (const std::string& ack : acks) {
    const std::string name = ack.substr(0, ack.find(' '));
    const uuid id(ack.substr(ack.find(' ') + 1).c_str());
    EXPECT_EQ(findUser(*db, name), id) << name;
    EXPECT_TRUE(data.isMember(id)) << name << " lost from the group";
  }
}

TEST(PostgresBackend, ServerKilledDuringWritesLosesNoAcknowledgedChange) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("crash");
  { openDomain(domain); }
  constexpr int kAcks = 40;
  std::atomic<bool> killed{false};
  std::thread killer;
  // The child writes until it has kAcks acknowledgements; errors while the server is down are
  // reported and the child goes on.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    int acked = 0, code = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_ptr<AuthBackend> db;
    for (int n = 0; acked < kAcks && std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string name = "k" + std::to_string(n);
      try {
        if (!db) db = openDomain(domain);
        const uuid id = makeUser(*db, name);
        std::string line = "ok " + name + " " + id.c_str() + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        ++acked;
      } catch (const std::exception& e) {
        std::string line = std::string("err ") + e.what() + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (acked < kAcks) code = 3;
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  int oks = 0;
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) {
    all.append(buf, static_cast<size_t>(got));
    oks = 0;
    for (size_t at = 0; (at = all.find("ok ", at)) != std::string::npos; ++at) ++oks;
    if (!killed && oks >= 10) {
      killed = true;
      ASSERT_TRUE(server().crashAndRestart());
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
  auto db = openDomain(domain);
  int checked = 0;
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = all.substr(at, nl - at);
    if (line.rfind("ok ", 0) != 0) continue;
    std::string rest = line.substr(3);
    const std::string name = rest.substr(0, rest.find(' '));
    EXPECT_EQ(findUser(*db, name), uuid(rest.substr(rest.find(' ') + 1).c_str())) << name << " was acknowledged";
    ++checked;
  }
  EXPECT_EQ(checked, kAcks);
}

TEST(PostgresBackend, AConnectionDroppedDuringACommitIsAnUnknownOutcome) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("dropped");
  auto db = openDomain(domain);
  pg::PgConnection admin(server().conninfo());
  pg::beforeCommitHook() = [&](int pid) {
    admin.run(nullptr, "SELECT pg_terminate_backend($1)", {pg::Param::integer(pid)});
  };
  std::string message;
  try {
    makeUser(*db, "frank");
  } catch (const AuthBackendError& e) {
    message = e.what();
  }
  pg::beforeCommitHook() = nullptr;
  EXPECT_NE(message.find("unknown outcome"), std::string::npos) << message;
  EXPECT_EQ(message.find("password"), std::string::npos);
  // Whatever the server kept, this process now agrees with a fresh load, and writes again.
  auto fresh = openDomain(domain);
  EXPECT_EQ(findUser(*db, "frank"), findUser(*fresh, "frank"));
  const uuid grace = makeUser(*db, "grace");
  EXPECT_EQ(eventually([&] { return findUser(*fresh, "grace"); }, grace), grace);
}

TEST(PostgresBackend, HostileRowsAreLeftOutAndLargeValuesKeep) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("hostile");
  auto db = openDomain(domain);
  const uuid heidi = makeUser(*db, "heidi");
  // A value of 2 MiB, a name longer than the index keeps and a name longer than a claim key.
  uuid big;
  big.generate();
  {
    class ostrel::UserData user(big);
    user.setUserName(std::string(300, 'n'));
    user.setAvatar(std::vector<char>(2 << 20, 'x'));
    User::create(*db, &user);
  }
  uuid huge;
  huge.generate();
  {
    class ostrel::UserData user(huge);
    user.setUserName(std::string(4000, 'h'));  // past what a btree entry of the server holds
    User::create(*db, &user);
  }
  // Rows no writer of ours makes: a chain cut short, records of another id, a chain claiming
  // more bytes than it holds, and a row whose id is not 16 bytes.
  pg::PgConnection admin(server().conninfo());
  pg::Result id = admin.run(nullptr, "SELECT id FROM ostrel_domains WHERE name = $1",
                            {pg::Param::bytes(domain.data(), domain.size())});
  ASSERT_EQ(id.rows(), 1);
  const pg::Param domainId = pg::Param::integer(id.int64(0, 0));
  auto insert = [&](const std::string& ruid, const std::string& chain) {
    admin.run(nullptr,
              "INSERT INTO ostrel_entities (domain, ruid, kind, version, chain) VALUES ($1, $2, 1, 7, $3)",
              {domainId, pg::Param::bytes(ruid.data(), ruid.size()), pg::Param::bytes(chain.data(), chain.size())});
  };
  std::string header(312, '\0');
  header[0] = static_cast<char>(254);
  header[20] = 1;
  std::memcpy(&header[28], "username", 8);
  const uint64_t claims = 1ull << 40;
  std::memcpy(&header[288], &claims, 8);
  insert(std::string(16, 'a'), header.substr(0, 100));       // cut short
  insert(std::string(16, 'b'), header + "abc");              // claims 2^40 bytes
  insert(std::string(16, 'c'), std::string(8, 'c'));         // no record at all
  insert(std::string(5, 'd'), "");                           // id of 5 bytes
  ::testing::internal::CaptureStderr();
  auto reopened = openDomain(domain);
  EXPECT_EQ(findUser(*reopened, "heidi"), heidi);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("a damaged entity row was left out"), std::string::npos) << log;
  std::vector<uuid> users;
  User::list(*reopened, users);
  EXPECT_EQ(users.size(), 3u);
  EXPECT_EQ(findUser(*reopened, std::string(300, 'n')), big);
  std::vector<char> avatar;
  class ostrel::UserData loaded(big);
  size_t pos = 280;
  User::info(*reopened, loaded, pos);
  loaded.getAvatar(avatar);
  EXPECT_EQ(avatar.size(), size_t{2} << 20);
  // The process that wrote them follows the hostile rows' change without harm as well.
  EXPECT_EQ(findUser(*db, "heidi"), heidi);
}

TEST(PostgresBackend, ConnectionStringsNeverShowTheirPasswords) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string secret = "s3cr3t-never-shown";
  for (const std::string& conninfo :
       {"host=127.0.0.1 port=1 user=ostrel password=" + secret + " dbname=postgres connect_timeout=2",
        "postgresql://ostrel:" + secret + "@127.0.0.1:1/postgres?connect_timeout=2",
        "host=127.0.0.1 password=" + secret + " bogus"}) {
    std::string message;
    try {
      AuthBackend db(3, conninfo, "x");
    } catch (const AuthBackendError& e) {
      message = e.what();
    }
    EXPECT_FALSE(message.empty()) << conninfo;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(pg::describe(conninfo).find(secret), std::string::npos);
  }
}

#ifdef OSTREL_CLI_PATH
TEST(PostgresBackend, TheCommandMovesADomainFromAFileIntoPostgresAndBack) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string dir = server().dir();
  const std::string file = dir + "/cli.db", pg = server().conninfo(), domain = uniqueDomain("cli");
  ASSERT_EQ(ostrel({"--db", file, "--domain", domain, "user", "add", "mona", "--mail", "m@example.org"}, "pw1\n").first, 0);
  ASSERT_EQ(ostrel({"--db", file, "group", "add", "staff"}).first, 0);
  ASSERT_EQ(ostrel({"--db", file, "export", "--out", dir + "/from-file.json"}).first, 0);
  auto imported = ostrel({"--pg", pg, "--domain", domain, "import", dir + "/from-file.json"});
  ASSERT_EQ(imported.first, 0) << imported.second;
  auto listed = ostrel({"--pg", pg, "--domain", domain, "user", "list"});
  EXPECT_NE(listed.second.find("mona"), std::string::npos) << listed.second;
  ASSERT_EQ(ostrel({"--pg", pg, "--domain", domain, "export", "--out", dir + "/from-pg.json"}).first, 0);
  EXPECT_EQ(recordsOf(dir + "/from-pg.json"), recordsOf(dir + "/from-file.json"));
  EXPECT_FALSE(recordsOf(dir + "/from-pg.json").empty());
  // The name is held: a second "mona" is refused.
  EXPECT_NE(ostrel({"--pg", pg, "--domain", domain, "user", "add", "mona"}, "pw2\n").first, 0);
  // A password in the connection string is not shown when the server refuses.
  auto refused = ostrel({"--pg", "host=127.0.0.1 port=1 password=hunter2-secret connect_timeout=2", "user", "list"});
  EXPECT_NE(refused.first, 0);
  EXPECT_EQ(refused.second.find("hunter2-secret"), std::string::npos) << refused.second;
}
// A command that reads, or changes what is there, refuses a domain the database does not hold
// (a mistyped name) and creates nothing; a command that stores something creates it, as the
// library does for any host that opens a domain, like a missing file. The message names the
// domain and where, never the password.
TEST(PostgresBackend, TheCommandRefusesADomainTheDatabaseDoesNotHold) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string pg = server().conninfo() + " password=pw-never-shown";  // the server trusts
  const std::string domain = uniqueDomain("cli-exists"), typo = domain + "x";
  ASSERT_EQ(ostrel({"--pg", pg, "--domain", domain, "user", "add", "nora"}, "pw1\n").first, 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"user", "list"}, {"user", "show", "nora"}, {"user", "rm", "nora"},
        {"export", "--out", server().dir() + "/typo.json"}}) {
    std::vector<std::string> args{"--pg", pg, "--domain", typo};
    args.insert(args.end(), command.begin(), command.end());
    auto refused = ostrel(args);
    EXPECT_EQ(refused.first, 1) << command[0] << " " << command[1];
    EXPECT_NE(refused.second.find("ostrel: domain " + typo + " does not exist in PostgreSQL ("), std::string::npos)
        << refused.second;
    EXPECT_NE(refused.second.find("host=127.0.0.1"), std::string::npos) << refused.second;
    EXPECT_EQ(refused.second.find("pw-never-shown"), std::string::npos) << refused.second;
  }
  EXPECT_FALSE(PostgresBackend::domainExists(server().conninfo(), typo));
  // A command that would have created the domain but failed (no password given) leaves none.
  auto failed = ostrel({"--pg", pg, "--domain", typo, "user", "add", "nora"});
  EXPECT_EQ(failed.first, 1) << failed.second;
  EXPECT_FALSE(PostgresBackend::domainExists(server().conninfo(), typo));
  EXPECT_EQ(ostrel({"--pg", pg, "--domain", typo, "user", "list"}).first, 1);
  EXPECT_NE(ostrel({"--pg", pg, "--domain", domain, "user", "list"}).second.find("nora"), std::string::npos);
  // A host that opens a domain gets it created, empty.
  const std::string hosts = uniqueDomain("host-opens");
  EXPECT_FALSE(PostgresBackend::domainExists(server().conninfo(), hosts));
  { openDomain(hosts); }
  EXPECT_TRUE(PostgresBackend::domainExists(server().conninfo(), hosts));
}

// --pg-statement-timeout bounds the command's statements: a commit blocked by another
// connection's lock gives up after it and stores nothing.
TEST(PostgresBackend, TheCommandTakesAStatementTimeout) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string pg = server().conninfo(), domain = uniqueDomain("cli-timeout");
  ASSERT_EQ(ostrel({"--pg", pg, "--domain", domain, "user", "add", "olga"}, "pw1\n").first, 0);
  pg::PgConnection admin(pg);
  admin.begin();
  admin.run(nullptr, "SELECT 1 FROM ostrel_domains WHERE name = $1 FOR UPDATE",
            {pg::Param::bytes(domain.data(), domain.size())});
  const auto start = std::chrono::steady_clock::now();
  auto blocked = ostrel({"--pg", pg, "--pg-statement-timeout", "300", "--domain", domain, "user", "add", "paul"}, "pw2\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  admin.rollback();
  EXPECT_EQ(blocked.first, 1);
  EXPECT_NE(blocked.second.find("statement timeout"), std::string::npos) << blocked.second;
  EXPECT_LT(waited, std::chrono::seconds(3)) << "the 5 s default was in force";
  auto listed = ostrel({"--pg", pg, "--domain", domain, "user", "list"});
  EXPECT_NE(listed.second.find("olga"), std::string::npos) << listed.second;
  EXPECT_EQ(listed.second.find("paul"), std::string::npos) << listed.second;
  EXPECT_EQ(ostrel({"--db", server().dir() + "/t.db", "--pg-statement-timeout", "300", "user", "list"}).first, 2);
}
#endif


}  // namespace
}  // namespace ostrel::testing_pg
