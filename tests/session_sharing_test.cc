// Sessions shared between threads and kept fresh: a record a host holds never changes and stays
// readable while logins, logouts and refreshes run beside it; logins of one user that run at
// once get one session; a login, a refresh and the end of a user's sessions follow the
// directory as it is. The threaded cases are meant for the sanitizer builds (AddressSanitizer
// in the test command, ThreadSanitizer by scripts/reliability/tsan.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authenticate.h"
#include "entity_test_support.h"
#include "gpo.h"
#include "group.h"
#include "password_hasher.h"
#include "password_test_support.h"
#include "session.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

constexpr int kThreads = 8;

class SessionSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < users_.size(); ++i) {
      class UserData user(users_[i]);
      user.setUserName("user" + std::to_string(i));
      user.setPwHash("{PLAIN}" + std::to_string(i));
      User::create(backend(), &user);
    }
    class GroupData admins(admins_);
    admins.setName("admins");
    admins.addMember(users_[0]);
    Group::create(backend(), &admins);
    GpoData tools(tools_);
    tools.setName("admin tools");
    tools.setGpoValue(false);
    tools.setAllowed({admins_});
    Gpo::create(backend(), &tools);
    // The first login stores the built-in policies; later ones find them.
    LocalSession first;
    first.addSession(backend(), domain_, users_[1]);
  }

  AuthBackend& backend() { return db_.backend(); }

  void setAdmin(const uuid& user, bool member) {
    class GroupData admins(admins_);
    size_t pos = 280;
    Group::info(backend(), admins, pos);
    if (member) admins.addMember(user);
    else admins.remMember(user);
    Group::edit(backend(), admins, pos);
  }
  bool isAdmin(const uuid& user) {
    class GroupData admins(admins_);
    size_t pos = 280;
    Group::info(backend(), admins, pos);
    return admins.isMember(user);
  }

  // A record says one thing: the policy the group gives holds exactly for its members, and the
  // chain and the map of policy results agree.
  static void expectCoherent(const SessionData* record, const uuid& admins, const uuid& tools) {
    ASSERT_NE(record, nullptr);
    std::vector<uuid> members;
    record->getMembers(members);
    const bool member = std::find(members.begin(), members.end(), admins) != members.end();
    EXPECT_EQ(record->isMemberOf(admins), member);
    EXPECT_EQ(record->checkGPO(tools), member) << "member=" << member;
    std::vector<std::pair<uuid, bool>> results;
    record->getGPOResults(results);
    for (const auto& [id, value] : results) EXPECT_EQ(record->checkGPO(id), value);
    EXPECT_NE(std::string(record->getUsername()), "");
  }

  TempDatabase db_;
  const std::vector<uuid> users_{fixedId(1), fixedId(2), fixedId(3), fixedId(4)};
  const uuid admins_ = fixedId(10);
  const uuid tools_ = fixedId(20);
  const uuid domain_ = fixedId(40);
};

// Logins, reads, refreshes and logouts from 8 threads while an administrator moves user 0 in
// and out of the group: every record a thread holds stays readable and coherent.
TEST_F(SessionSharing, HeldRecordsStayValidAndCoherentUnderLoginsLogoutsAndRefreshes) {
  LocalSession sessions;
  std::atomic<bool> stop{false};
  std::thread admin([&] {
    for (int i = 0; i < 20 && !stop; ++i) setAdmin(users_[0], i % 2 == 1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const uuid& user = users_[(t + i) % users_.size()];
        const SessionData* held = sessions.addSession(backend(), domain_, user);
        uuid sid;
        held->getSid(sid);
        switch ((t + i) % 4) {
          case 0:
            // Another thread (a logout of the same user, a change of the admins' members) may
            // have ended the session already: then the refresh is refused, as it should be.
            try {
              sessions.relSession(backend(), sid);
            } catch (const NotFoundError&) {
              EXPECT_EQ(sessions.getSession(sid), nullptr) << "refused the refresh of a live session";
            }
            break;
          case 1: sessions.remSession(sid); break;
          case 2: sessions.remUserSessions(user); break;
          default: break;
        }
        // Whatever happened to the session, the record this thread holds is as it was handed out.
        expectCoherent(held, admins_, tools_);
        uuid uid;
        held->getUid(uid);
        EXPECT_EQ(uid, user);
        if (const SessionData* now = sessions.getSession(sid)) expectCoherent(now, admins_, tools_);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  admin.join();
}

// Rounds of 8 logins of one user released together: each round gives one session.
TEST_F(SessionSharing, ConcurrentLoginsOfOneUserGetOneSession) {
  LocalSession sessions;
  constexpr int kRounds = 20;
  std::vector<const SessionData*> got(kThreads);
  std::barrier start(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        got[t] = sessions.addSession(backend(), domain_, users_[0]);
        done.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << "round " << round << ", thread " << t;
    std::vector<SessionInfo> listed;
    sessions.listSessions(listed);
    EXPECT_EQ(listed.size(), 1u) << "round " << round;
    EXPECT_EQ(sessions.remUserSessions(users_[0]), 1u);
  }
  for (std::thread& t : threads) t.join();
}

// What a change of the directory does to the sessions of the process and to the next login.
TEST_F(SessionSharing, SessionsFollowTheDirectory) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool endsSession;  // the user's live session is ended
    bool adminAfter;   // what the next login says
  };
  const uuid& ann = users_[0];
  const Case cases[] = {
      {"nothing changed", [] {}, false, true},
      {"another user created",
       [&] {
         class UserData other(fixedId(9));
         other.setUserName("newcomer");
         User::create(backend(), &other);
       },
       false, true},
      {"removed from the group", [&] { setAdmin(ann, false); }, true, false},
      {"password changed",
       [&] {
         class UserData user(ann);
         user.setPwHash("{PLAIN}other");
         size_t pos = 280;
         User::edit(backend(), user, pos);
       },
       true, true},
      {"group removed", [&] { Group::remove(backend(), admins_); }, true, false},
      {"user removed", [&] { User::remove(backend(), ann); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from ann in admins (the group made again when a case removed it).
    int taken = 0;
    if (!Group::exits(backend(), admins_, "", taken)) {
      class GroupData admins(admins_);
      admins.setName("admins");
      admins.addMember(ann);
      Group::create(backend(), &admins);
    } else if (!isAdmin(ann)) {
      setAdmin(ann, true);
    }
    LocalSession sessions;
    const SessionData* before = sessions.addSession(backend(), domain_, ann);
    expectCoherent(before, admins_, tools_);
    EXPECT_TRUE(before->checkGPO(tools_));
    uuid sid;
    before->getSid(sid);
    c.change();
    EXPECT_EQ(sessions.getSession(sid) == nullptr, c.endsSession);
    EXPECT_TRUE(before->isMemberOf(admins_)) << "a held record does not change";
    if (std::string(c.what) == "user removed") continue;
    const SessionData* after = sessions.addSession(backend(), domain_, ann);
    expectCoherent(after, admins_, tools_);
    EXPECT_EQ(after->isMemberOf(admins_), c.adminAfter);
    EXPECT_EQ(after == before, std::string(c.what) == "nothing changed") << "a kept session only while nothing changed";
  }
}

TEST_F(SessionSharing, RefreshPublishesAWholeNewRecordUnderTheSameId) {
  setAdmin(users_[1], true);
  LocalSession sessions;
  const SessionData* held = sessions.addSession(backend(), domain_, users_[0]);
  uuid sid;
  held->getSid(sid);
  // Changed behind the manager's back: the record is not ended, only refreshed on request.
  class GroupData admins(admins_);
  size_t pos = 280;
  Group::info(backend(), admins, pos);
  admins.remMember(users_[0]);
  {
    AuthBackend::Guard guard(backend(), AuthBackend::Exclusive);
    backend().editRecord(admins, DataType::GroupData);
  }
  sessions.relSession(backend(), sid);
  const SessionData* fresh = sessions.getSession(sid);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, held);
  EXPECT_FALSE(fresh->isMemberOf(admins_));
  EXPECT_FALSE(fresh->checkGPO(tools_)) << "groups and policy results are refreshed together";
  EXPECT_EQ(fresh->_created, held->_created) << "a refresh does not extend the lifetime";
  EXPECT_TRUE(held->isMemberOf(admins_));
  EXPECT_TRUE(held->checkGPO(tools_)) << "the record handed out before is unchanged";
}

TEST_F(SessionSharing, AuthenticateEndsTheSessionsOfARemovedUserAndRefusesTheLogin) {
  LocalSession sessions;
  PasswordHasher hasher(cheapPolicy());
  class UserData user(fixedId(7));
  user.setUserName("eve");
  user.setPwHash(hasher.hash("secret"));
  User::create(backend(), &user);
  Authentication first = authenticate(backend(), domain_, "eve", "secret", sessions, hasher);
  uuid sid;
  first.session->getSid(sid);
  EXPECT_EQ(authenticate(backend(), domain_, "eve", "secret", sessions, hasher).session, first.session);
  User::remove(backend(), fixedId(7));
  EXPECT_EQ(sessions.getSession(sid), nullptr);
  EXPECT_THROW(authenticate(backend(), domain_, "eve", "secret", sessions, hasher), AuthenticationError);
}

}  // namespace
