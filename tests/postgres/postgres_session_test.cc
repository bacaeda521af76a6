// Sessions kept in PostgreSQL: found, reloaded and removed across managers (each with its own
// connection, as separate processes have), refused once expired even before a sweep, and ended
// when their user is removed or gets another password (not when a login only moves the password
// to another stored form).

#include <chrono>

#include "authenticate.h"
#include "clock.h"
#include "password_test_support.h"
#include "postgres_session.h"
#include "postgres_test_support.h"

namespace ostrel::testing_pg {
namespace {

::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

uuid domainId() {
  static uuid id = [] {
    uuid made;
    made.generate();
    return made;
  }();
  return id;
}

const SessionData* presentOrNull(PostgresSession& sessions, const uuid& sid, bool expectPresent) {
  return eventually([&] { return sessions.getSession(sid) != nullptr; }, expectPresent) ? sessions.getSession(sid)
                                                                                         : nullptr;
}

TEST(PostgresSession, ASessionIsSharedAndItsRemovalSeenEverywhere) {
  OSTREL_REQUIRE_POSTGRES();
  auto db = openDomain(uniqueDomain("sessions"));
  const uuid ivan = makeUser(*db, "ivan");
  PostgresSession a(server().conninfo()), b(server().conninfo());
  const SessionData* made = a.addSession(*db, domainId(), ivan);
  ASSERT_NE(made, nullptr);
  uuid sid;
  made->getSid(sid);
  EXPECT_EQ(a.addSession(*db, domainId(), ivan), made);  // the live session, not a second one
  {
    // Another manager, which has not cached it, is handed the same live session by the server.
    PostgresSession other(server().conninfo());
    uuid again;
    other.addSession(*db, domainId(), ivan)->getSid(again);
    EXPECT_EQ(again, sid);
  }

  const SessionData* seen = b.getSession(sid);  // stored before addSession returned
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(seen->getUsername(), "ivan");
  EXPECT_EQ(b.getSession(sid), seen);  // cached

  std::vector<SessionInfo> listed;
  b.listSessions(listed);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const SessionInfo& i) { return i.sid == sid; }));

  // A rename ends the user's sessions in every manager (a session names its user); the next
  // login carries the new name, and relSession of a live session keeps it.
  {
    class ostrel::UserData user(ivan);
    user.setUserName("ivan2");
    size_t at = 280;
    User::edit(*db, user, at);
  }
  EXPECT_EQ(presentOrNull(b, sid, false), nullptr);
  EXPECT_THROW(a.relSession(*db, sid), AuthBackendError);
  a.addSession(*db, domainId(), ivan)->getSid(sid);
  a.relSession(*db, sid);
  EXPECT_EQ(eventually([&] {
              const SessionData* s = b.getSession(sid);
              return std::string(s != nullptr ? s->getUsername() : "");
            }, std::string("ivan2")),
            "ivan2");

  a.remSession(sid);
  EXPECT_EQ(a.getSession(sid), nullptr);
  EXPECT_EQ(presentOrNull(b, sid, false), nullptr);  // dropped from b's cache on the notification
  PostgresSession fresh(server().conninfo());
  EXPECT_EQ(fresh.getSession(sid), nullptr);
  EXPECT_THROW(fresh.relSession(*db, sid), AuthBackendError);
}

TEST(PostgresSession, AnExpiredSessionIsRefusedBeforeTheSweepRemovesIt) {
  OSTREL_REQUIRE_POSTGRES();
  auto db = openDomain(uniqueDomain("expiry"));
  const uuid judy = makeUser(*db, "judy");
  ManualClock clock;
  PostgresSession a(server().conninfo(), clock), b(server().conninfo(), clock);
  uuid sid;
  a.addSession(*db, domainId(), judy)->getSid(sid);
  ASSERT_NE(b.getSession(sid), nullptr);  // now cached in b too
  clock.advance(PostgresSession::kLifetime - std::chrono::seconds(1));
  EXPECT_NE(a.getSession(sid), nullptr);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(a.getSession(sid), nullptr);
  EXPECT_EQ(b.getSession(sid), nullptr);
  PostgresSession c(server().conninfo(), clock);
  EXPECT_EQ(c.getSession(sid), nullptr);
  std::vector<SessionInfo> listed;
  c.listSessions(listed);
  EXPECT_FALSE(std::any_of(listed.begin(), listed.end(), [&](const SessionInfo& i) { return i.sid == sid; }));
  EXPECT_GE(c.sweepExpired(), 1);  // the row was still there
  // A new login gets a new session.
  uuid again;
  a.addSession(*db, domainId(), judy)->getSid(again);
  EXPECT_FALSE(again == sid);
}

TEST(PostgresSession, RemovingAUserOrChangingThePasswordEndsTheSessions) {
  OSTREL_REQUIRE_POSTGRES();
  auto db = openDomain(uniqueDomain("user-ends"));
  const uuid kim = makeUser(*db, "kim");
  const uuid leo = makeUser(*db, "leo");
  PostgresSession a(server().conninfo()), b(server().conninfo());
  uuid kimSid, leoSid;
  a.addSession(*db, domainId(), kim)->getSid(kimSid);
  a.addSession(*db, domainId(), leo)->getSid(leoSid);
  ASSERT_NE(b.getSession(kimSid), nullptr);
  ASSERT_NE(b.getSession(leoSid), nullptr);
  {
    class ostrel::UserData user(kim);
    user.setPwHash("$6$new$hash");
    size_t at = 280;
    User::edit(*db, user, at);
  }
  // Each manager drops its cached copy when the notification reaches it.
  EXPECT_EQ(presentOrNull(b, kimSid, false), nullptr);
  EXPECT_EQ(presentOrNull(a, kimSid, false), nullptr);
  User::remove(*db, leo);
  EXPECT_EQ(presentOrNull(b, leoSid, false), nullptr);
  EXPECT_EQ(presentOrNull(a, leoSid, false), nullptr);
  // The host's own call does the same where the domain is not in this database.
  uuid again;
  a.addSession(*db, domainId(), kim)->getSid(again);
  b.endUserSessions(kim);
  EXPECT_EQ(presentOrNull(a, again, false), nullptr);
}

// A login under a stronger policy moves the stored password to it: the password is the same,
// so the user's other live sessions stay in every manager. A change of the password ends them.
TEST(PostgresSession, AnUpgradeOfTheStoredFormKeepsTheUsersSessions) {
  OSTREL_REQUIRE_POSTGRES();
  using testing_support::cheapPolicy;
  auto db = openDomain(uniqueDomain("form-upgrade"));
  const uuid kim = makeUser(*db, "kim");
  const uuid leo = makeUser(*db, "leo");
  for (const uuid& id : {kim, leo}) {
    class ostrel::UserData user(id);
    user.setPwHash(PasswordHasher(cheapPolicy(256, 1)).hash("pw"));
    size_t at = 280;
    User::edit(*db, user, at);
  }
  PostgresSession a(server().conninfo()), b(server().conninfo());
  const PasswordHasher stronger(cheapPolicy(256, 2));
  uuid kimSid, leoSid;
  authenticate(*db, domainId(), "kim", "pw", a, PasswordHasher(cheapPolicy(256, 1))).session->getSid(kimSid);
  ASSERT_NE(presentOrNull(b, kimSid, true), nullptr);
  ASSERT_TRUE(authenticate(*db, domainId(), "kim", "pw", b, stronger).upgraded);
  authenticate(*db, domainId(), "leo", "pw", a, PasswordHasher(cheapPolicy(256, 1))).session->getSid(leoSid);
  ASSERT_NE(presentOrNull(b, leoSid, true), nullptr);
  // Notifications arrive in commit order: once a later removal reached b, so had any of kim's.
  a.remSession(leoSid);
  ASSERT_EQ(presentOrNull(b, leoSid, false), nullptr);
  EXPECT_NE(b.getSession(kimSid), nullptr) << "an upgrade of the stored form ended the user's session";
  EXPECT_NE(a.getSession(kimSid), nullptr) << "an upgrade of the stored form ended the user's session";

  class ostrel::UserData user(kim);
  user.setPwHash(stronger.hash("another pw"));
  size_t at = 280;
  User::edit(*db, user, at);
  EXPECT_EQ(presentOrNull(b, kimSid, false), nullptr) << "a change of password left the session";
}

// A logout whose statement waits for a row another connection holds locked gives up after
// the manager's statement timeout with BusyError; the session stays, and the logout works once
// the lock is gone.
TEST(PostgresSession, ALogoutBlockedByALockEndsAfterTheTimeoutAsBusy) {
  OSTREL_REQUIRE_POSTGRES();
  auto db = openDomain(uniqueDomain("session-timeout"));
  const uuid max = makeUser(*db, "max");
  PostgresSession sessions(server().conninfo(), Clock::real(), PostgresSession::kLifetime, std::chrono::milliseconds(300));
  uuid sid;
  sessions.addSession(*db, domainId(), max)->getSid(sid);
  pg::PgConnection admin(server().conninfo());
  admin.begin();
  admin.run(nullptr, "SELECT 1 FROM ostrel_sessions WHERE sid = $1 FOR UPDATE", {pg::Param::bytes(sid.data(), 16)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sessions.remSession(sid), BusyError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the 5 s default was in force";
  admin.rollback();
  PostgresSession other(server().conninfo());
  EXPECT_NE(other.getSession(sid), nullptr);
  sessions.remSession(sid);
  EXPECT_EQ(presentOrNull(other, sid, false), nullptr);
}

}  // namespace
}  // namespace ostrel::testing_pg
