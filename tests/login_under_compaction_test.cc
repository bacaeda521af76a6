// Logins while another process edits and compacts the same database file: every valid login
// succeeds (a read that meets a compaction reads the new image again, and one that meets a
// compaction still being applied waits for it) and every refused one is refused for its
// password, never for the storage.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "authenticate.h"
#include "data.h"
#include "entity_test_support.h"
#include "file_io.h"
#include "file_test_hooks.h"
#include "gpo.h"
#include "group.h"
#include "password_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

constexpr int kUsers = 40;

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

class LoginUnderCompaction : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kUsers; ++i) {
      class UserData user(fixedId(static_cast<unsigned char>(i + 1)));
      user.setUserName(nameOf(i));
      user.setMail(std::string(200, 'm'));
      user.setPwHash(hasher_.hash("pw" + std::to_string(i)));
      User::create(db_.backend(), &user);
    }
    class GroupData staff(fixedId(100));
    staff.setName("staff");
    for (int i = 0; i < kUsers; i += 2) staff.addMember(fixedId(static_cast<unsigned char>(i + 1)));
    Group::create(db_.backend(), &staff);
    GpoData tools(fixedId(101));
    tools.setName("tools");
    tools.setGpoValue(false);
    tools.setAllowed({fixedId(100)});
    Gpo::create(db_.backend(), &tools);
  }

  // Logs user n % kUsers in (every fifth try with a wrong password) until done() holds; each
  // valid login that fails is recorded by its message.
  template <class Done>
  int loginUntil(Done done) {
    LocalSession sessions;
    int logins = 0;
    for (int n = 0; !done(); ++n) {
      const int i = n % kUsers;
      const bool right = n % 5 != 4;
      try {
        Authentication login = authenticate(db_.backend(), fixedId(200), nameOf(i),
                                            right ? "pw" + std::to_string(i) : "wrong", sessions, hasher_);
        EXPECT_TRUE(right) << "a wrong password was accepted";
        EXPECT_EQ(login.session->isMemberOf(fixedId(100)), i % 2 == 0);
        EXPECT_EQ(login.session->checkGPO(fixedId(101)), i % 2 == 0);
        uuid sid;
        login.session->getSid(sid);
        sessions.remSession(sid);
        ++logins;
      } catch (const AuthenticationError& e) {
        if (right) ++failures_[std::string("refused: ") + e.what()];
      } catch (const std::exception& e) {
        ++failures_[e.what()];
      }
    }
    return logins;
  }

  void expectNoFailures() {
    for (const auto& [message, count] : failures_) ADD_FAILURE() << count << " valid logins failed: " << message;
  }

  TempDatabase db_;
  PasswordHasher hasher_{cheapPolicy()};
  std::map<std::string, int> failures_;  // message -> count
};

TEST_F(LoginUnderCompaction, ValidLoginsSucceedAndWrongPasswordsAreRefusedAsSuch) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) editAndCompact(db_.path(), std::chrono::milliseconds(1500));
  int status = 0;
  const int logins = loginUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the compacting process failed";
  EXPECT_GT(logins, 0);
  expectNoFailures();
}

// The other process stops for 3 s in the middle of applying a compaction (longer than a read
// waits for a mark left by a writer that died): logins wait for it instead of reading the half
// written image.
int g_stageSignal = -1;
void stallMidCompaction(testhooks::CommitStage stage) {
  if (stage != testhooks::CommitStage::FirstExtentWritten || g_stageSignal < 0) return;
  const char reached = 1;
  (void)!::write(g_stageSignal, &reached, 1);
  g_stageSignal = -1;
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

TEST_F(LoginUnderCompaction, LoginsWaitForACompactionThatIsStillBeingApplied) {
  // Every other user's mail grows: the compaction moves nearly every record.
  for (int i = 0; i < kUsers; i += 2) {
    class UserData user(fixedId(static_cast<unsigned char>(i + 1)));
    user.setMail(std::string(300, 'n'));
    size_t pos = 280;
    User::edit(db_.backend(), user, pos);
  }
  int signal[2];
  ASSERT_EQ(::pipe(signal), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(signal[0]);
    g_stageSignal = signal[1];
    testhooks::fileCommitStage = stallMidCompaction;
    int failed = 0;
    try {
      AuthBackend front(0, db_.path(), "example.org");
      vacuumRecords(front);
    } catch (...) {
      failed = 1;
    }
    _exit(failed);
  }
  ::close(signal[1]);
  char reached = 0;
  ASSERT_EQ(::read(signal[0], &reached, 1), 1) << "the compaction never reached its stall";
  ::close(signal[0]);
  int status = 0;
  const int logins = loginUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the compacting process failed";
  loginUntil([n = 0]() mutable { return n++ == kUsers; });  // and on the compacted image
  EXPECT_GT(logins, 0);
  expectNoFailures();
}

// Records the database file's length whenever a write clears the image header's apply mark:
// what a reader that sees the new revision takes for the image's end.
class MarkWatch : public fileio::FileSystem {
 public:
  explicit MarkWatch(std::string path) : _path(std::filesystem::canonical(path)) {}
  ssize_t pwrite(int fd, const void* bytes, size_t len, off_t offset) override {
    const ssize_t written = FileSystem::pwrite(fd, bytes, len, offset);
    constexpr off_t kMark = 263;
    std::error_code ignored;
    if (written > 0 && offset <= kMark && kMark < offset + written &&
        static_cast<const unsigned char*>(bytes)[kMark - offset] != 0xA5 &&
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored) == _path) {
      struct stat st;
      if (::fstat(fd, &st) == 0) lengths.push_back(st.st_size);
    }
    return written;
  }
  std::vector<off_t> lengths;

 private:
  std::filesystem::path _path;
};

// A compaction shortens the file before it clears its mark: a reader of another process that
// sees the compacted image's revision reads up to its end, not to one about to be cut off.
TEST_F(LoginUnderCompaction, ACompactionCutsTheFileBeforeItsNewRevisionShows) {
  for (int i = 0; i < kUsers; ++i) {
    class UserData user(fixedId(static_cast<unsigned char>(i + 1)));
    user.setMail(std::string(100, 'c'));
    size_t pos = 280;
    User::edit(db_.backend(), user, pos);
  }
  const auto before = std::filesystem::file_size(db_.path());
  MarkWatch watch(db_.path());
  testhooks::fileSystem = &watch;
  vacuumRecords(db_.backend());
  testhooks::fileSystem = &testhooks::realFileSystem;
  const auto after = std::filesystem::file_size(db_.path());
  ASSERT_LT(after, before);
  ASSERT_FALSE(watch.lengths.empty());
  EXPECT_EQ(static_cast<uintmax_t>(watch.lengths.back()), after) << "the mark was cleared while the file was still " << watch.lengths.back() << " bytes long";
}

}  // namespace
