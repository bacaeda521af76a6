// Logins while another process edits and compacts the same database file: every valid login
// succeeds (a read that meets a compaction reads the new image again) and every refused one
// is refused for its password, never for the storage.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "authenticate.h"
#include "data.h"
#include "entity_test_support.h"
#include "gpo.h"
#include "group.h"
#include "password_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

constexpr int kUsers = 12;

std::string nameOf(int i) { return "user" + std::to_string(i); }

// Edits every user's mail (which leaves blanked records behind) and compacts, until the time
// is up; exits 0 when all went well.
[[noreturn]] void editAndCompact(const std::string& path, std::chrono::milliseconds runFor) {
  int status = 0;
  try {
    AuthBackend front(0, path, "example.org");
    const auto until = std::chrono::steady_clock::now() + runFor;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
      for (int i = 0; i < kUsers; ++i) {
        class UserData user(fixedId(static_cast<unsigned char>(i + 1)));
        user.setMail(std::string(static_cast<size_t>(1 + (round * 7 + i) % 300), 'm'));
        size_t pos = 280;
        User::edit(front, user, pos);
      }
      vacuumRecords(front);
    }
  } catch (...) {
    status = 1;
  }
  _exit(status);
}

TEST(LoginUnderCompaction, ValidLoginsSucceedAndWrongPasswordsAreRefusedAsSuch) {
  TempDatabase db;
  PasswordHasher hasher(cheapPolicy());
  for (int i = 0; i < kUsers; ++i) {
    class UserData user(fixedId(static_cast<unsigned char>(i + 1)));
    user.setUserName(nameOf(i));
    user.setPwHash(hasher.hash("pw" + std::to_string(i)));
    User::create(db.backend(), &user);
  }
  class GroupData staff(fixedId(100));
  staff.setName("staff");
  for (int i = 0; i < kUsers; i += 2) staff.addMember(fixedId(static_cast<unsigned char>(i + 1)));
  Group::create(db.backend(), &staff);
  GpoData tools(fixedId(101));
  tools.setName("tools");
  tools.setGpoValue(false);
  tools.setAllowed({fixedId(100)});
  Gpo::create(db.backend(), &tools);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) editAndCompact(db.path(), std::chrono::milliseconds(1500));

  LocalSession sessions;
  const uuid domain = fixedId(200);
  std::map<std::string, int> failures;  // message -> count
  int logins = 0;
  int status = 0;
  for (int n = 0;; ++n) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    const int i = n % kUsers;
    const bool right = n % 5 != 4;
    try {
      Authentication login =
          authenticate(db.backend(), domain, nameOf(i), right ? "pw" + std::to_string(i) : "wrong", sessions, hasher);
      ASSERT_TRUE(right) << "a wrong password was accepted";
      EXPECT_EQ(login.session->isMemberOf(fixedId(100)), i % 2 == 0);
      EXPECT_EQ(login.session->checkGPO(fixedId(101)), i % 2 == 0);
      uuid sid;
      login.session->getSid(sid);
      sessions.remSession(sid);
      ++logins;
    } catch (const AuthenticationError& e) {
      if (right) ++failures[std::string("refused: ") + e.what()];
    } catch (const std::exception& e) {
      ++failures[e.what()];
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the compacting process failed";
  EXPECT_GT(logins, 0);
  for (const auto& [message, count] : failures) ADD_FAILURE() << count << " valid logins failed: " << message;
}

}  // namespace
