// pam_ostrel.so as hosts meet it: libpam loads the built module from a service file the test
// writes (pam_start_confdir) and runs auth, account, password and session through it against a
// database made here. Rows: right and wrong password, unknown user, a SHA-512 value upgraded,
// policies that allow and deny, password changes allowed and refused, a missing and a damaged
// database, and logins on several handles at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(OSTREL_PAM_MODULE) && __has_include(<security/pam_appl.h>)
#include <security/pam_appl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entity_test_support.h"
#include "gpo.h"
#include "gpo_default.h"
#include "group.h"
#include "password_hasher.h"
#include "password_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// Answers every echo-off prompt with the next of the given answers; an exhausted list fails
// the conversation.
struct Answers {
  std::vector<std::string> replies;
  size_t next = 0;
  int prompts = 0;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* appdata) {
  auto* answers = static_cast<Answers*>(appdata);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF && messages[i]->msg_style != PAM_PROMPT_ECHO_ON) continue;
    ++answers->prompts;
    if (answers->next >= answers->replies.size()) {
      for (int j = 0; j < i; ++j) std::free(out[j].resp);
      std::free(out);
      return PAM_CONV_ERR;
    }
    out[i].resp = strdup(answers->replies[answers->next++].c_str());
  }
  *responses = out;
  return PAM_SUCCESS;
}

class PamModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    confdir_ = db_.sibling("pam.d");
    ASSERT_EQ(mkdir(confdir_.c_str(), 0700), 0);
    AuthBackend& b = db_.backend();
    adaId_ = addUser(1, "ada", PasswordHasher(cheapPolicy()).hash("ada pw"));
    addUser(2, "old", sha512Hex("old pw"));
    addUser(3, "bob", PasswordHasher(cheapPolicy()).hash("bob pw"));
    addUser(4, "nopw", "");
    uuid deployers = fixedId(50);
    class GroupData group(deployers);
    group.setName("deployers");
    group.addMember(adaId_);
    Group::create(b, &group);
    class GpoData deploy(fixedId(60));
    deploy.setName("Can Deploy");
    deploy.setDesc("members of deployers may log in on build hosts");
    deploy.setGpoValue(false);
    deploy.setAllowed({deployers});
    Gpo::create(b, &deploy);
    // Bob may not change his password: the built-in policy is stored with bob's group inverting it.
    uuid locked = fixedId(51);
    class GroupData fixed(locked);
    fixed.setName("fixed-passwords");
    fixed.addMember(fixedId(3));
    Group::create(b, &fixed);
    class GpoData change{uuid(std::string(gpo_default[1][0]))};
    change.setName(gpo_default[1][1]);
    change.setDesc(gpo_default[1][2]);
    change.setGpoValue(true);
    change.setAllowed({locked});
    Gpo::create(b, &change);
  }

  uuid addUser(unsigned char seed, const std::string& name, const std::string& stored) {
    uuid id = fixedId(seed);
    class UserData user(id);
    user.setUserName(name);
    if (!stored.empty()) user.setPwHash(stored);
    User::create(db_.backend(), &user);
    return id;
  }

  std::string storedOf(const uuid& id) {
    AuthBackend fresh(0, db_.path(), "example.org");
    class UserData user(id);
    size_t position = 280;
    User::info(fresh, user, position);
    return user.getPwHash();
  }

  // Writes the service file "name" with the module on every line, args after db=.
  std::string service(const std::string& name, const std::string& args, const std::string& dbPath = "") {
    std::string line = std::string(OSTREL_PAM_MODULE) + " db=" + (dbPath.empty() ? db_.path() : dbPath) + " " + args;
    std::ofstream(confdir_ + "/" + name) << "auth required " << line << "\naccount required " << line
                                         << "\npassword required " << line << "\nsession required " << line << "\n";
    return name;
  }

  // Runs step (pam_authenticate, ...) for user on a fresh handle of the service.
  template <typename Step>
  int run(const std::string& svc, const std::string& user, std::vector<std::string> replies, Step step,
          int* prompts = nullptr) {
    Answers answers{std::move(replies)};
    pam_conv conv{converse, &answers};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir(svc.c_str(), user.c_str(), &conv, confdir_.c_str(), &pamh);
    if (rc != PAM_SUCCESS) return -1000 - rc;
    rc = step(pamh);
    pam_end(pamh, rc);
    if (prompts) *prompts = answers.prompts;
    return rc;
  }

  int login(const std::string& svc, const std::string& user, const std::string& password) {
    return run(svc, user, {password}, [](pam_handle_t* h) { return pam_authenticate(h, 0); });
  }

  int account(const std::string& svc, const std::string& user) {
    return run(svc, user, {}, [](pam_handle_t* h) { return pam_acct_mgmt(h, 0); });
  }

  TempDatabase db_;
  std::string confdir_;
  uuid adaId_;
};

TEST_F(PamModuleTest, AuthenticationRows) {
  const std::string svc = service("login", "");
  struct Row {
    const char* label;
    const char* user;
    const char* password;
    int expected;
  };
  for (const Row& row : {Row{"right password", "ada", "ada pw", PAM_SUCCESS},
                         Row{"wrong password", "ada", "ada pW", PAM_AUTH_ERR},
                         Row{"unknown user", "nobody", "ada pw", PAM_AUTH_ERR},
                         Row{"empty user name", "", "ada pw", PAM_AUTH_ERR},
                         Row{"empty password without nullok", "ada", "", PAM_AUTH_ERR},
                         Row{"user without a password", "nopw", "", PAM_AUTH_ERR},
                         Row{"legacy SHA-512", "old", "old pw", PAM_SUCCESS}}) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(login(svc, row.user, row.password), row.expected);
  }
  // The SHA-512 value moved to argon2id at that first success, and still logs in.
  EXPECT_EQ(PasswordHasher::kindOf(storedOf(fixedId(2))), StoredPasswordKind::Argon2id);
  EXPECT_EQ(login(svc, "old", "old pw"), PAM_SUCCESS);
  EXPECT_EQ(login(service("nullok", "nullok"), "nopw", ""), PAM_AUTH_ERR);
  // A stack that branches on user_unknown= asks for it; a wrong password is still PAM_AUTH_ERR.
  const std::string told = service("user_unknown", "user_unknown");
  EXPECT_EQ(login(told, "nobody", "ada pw"), PAM_USER_UNKNOWN);
  EXPECT_EQ(login(told, "", "ada pw"), PAM_USER_UNKNOWN);
  EXPECT_EQ(login(told, "ada", "ada pW"), PAM_AUTH_ERR);
  EXPECT_EQ(login(told, "ada", "ada pw"), PAM_SUCCESS);

  // Session open and close succeed after an authentication on the same handle.
  int rc = run(service("session", "debug"), "ada", {"ada pw"}, [](pam_handle_t* h) {
    int auth = pam_authenticate(h, 0);
    if (auth != PAM_SUCCESS) return auth;
    int open = pam_open_session(h, 0);
    return open != PAM_SUCCESS ? open : pam_close_session(h, 0);
  });
  EXPECT_EQ(rc, PAM_SUCCESS);
}

// use_first_pass takes the password an earlier module of the stack read (here pam_exec, which
// asks for it and keeps it) and never asks itself.
TEST_F(PamModuleTest, PasswordFromAnEarlierModuleIsUsedWithoutAsking) {
  auto authenticateOnly = [](pam_handle_t* h) { return pam_authenticate(h, 0); };
  int prompts = -1;
  EXPECT_EQ(run(service("first", "use_first_pass"), "ada", {"ada pw"}, authenticateOnly, &prompts), PAM_AUTH_ERR);
  EXPECT_EQ(prompts, 0);
  std::ofstream(confdir_ + "/stacked") << "auth optional pam_exec.so expose_authtok quiet /bin/true\nauth required "
                                       << OSTREL_PAM_MODULE << " db=" << db_.path() << " use_first_pass\n";
  EXPECT_EQ(run("stacked", "ada", {"ada pw"}, authenticateOnly, &prompts), PAM_SUCCESS);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(run("stacked", "ada", {"wrong"}, authenticateOnly, &prompts), PAM_AUTH_ERR);
  EXPECT_EQ(prompts, 1);
}

TEST_F(PamModuleTest, AccountRowsFollowThePolicy) {
  EXPECT_EQ(account(service("plain", ""), "ada"), PAM_SUCCESS);
  EXPECT_EQ(account(service("plain", ""), "nobody"), PAM_USER_UNKNOWN);
  const std::string build = service("build", "[require_policy=Can Deploy]");
  EXPECT_EQ(account(build, "ada"), PAM_SUCCESS);       // a member of deployers
  EXPECT_EQ(account(build, "bob"), PAM_PERM_DENIED);   // not a member
  EXPECT_EQ(account(service("byid", "require_policy=" + std::string(fixedId(60).c_str())), "ada"), PAM_SUCCESS);
  // A built-in policy by its id: nobody may log in to the admin interface by default.
  EXPECT_EQ(account(service("admin", std::string("require_policy=") + gpo_default[0][0]), "ada"), PAM_PERM_DENIED);
  EXPECT_EQ(account(service("none", "[require_policy=No Such Policy]"), "ada"), PAM_PERM_DENIED);
}

TEST_F(PamModuleTest, PasswordChangeOnlyWhereThePolicyAllowsIt) {
  const std::string svc = service("passwd", "");
  // Root changes without the current password; ada's policy result is true.
  auto change = [](pam_handle_t* h) { return pam_chauthtok(h, 0); };
  if (getuid() != 0) GTEST_SKIP() << "a change without the current password needs root";
  EXPECT_EQ(run(svc, "ada", {"new ada pw", "new ada pw"}, change), PAM_SUCCESS);
  std::string stored = storedOf(adaId_);
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
  EXPECT_EQ(login(svc, "ada", "ada pw"), PAM_AUTH_ERR);
  EXPECT_EQ(login(svc, "ada", "new ada pw"), PAM_SUCCESS);
  // Bob's group turns the built-in policy off for him.
  const std::string bobBefore = storedOf(fixedId(3));
  EXPECT_EQ(run(svc, "bob", {"new bob pw", "new bob pw"}, change), PAM_PERM_DENIED);
  EXPECT_EQ(storedOf(fixedId(3)), bobBefore);
  EXPECT_EQ(run(svc, "nobody", {"x", "x"}, change), PAM_USER_UNKNOWN);
}

// A caller that is not root must give the current password first. The change runs in a child
// that drops to the overflow user, on a database it may write.
TEST_F(PamModuleTest, PasswordChangeByAUserAsksForTheCurrentPassword) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string svc = service("passwd-user", "");
  const std::string dir = db_.path().substr(0, db_.path().rfind('/'));
  for (const std::string& path : {dir, confdir_})
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  for (const char* suffix : {"", "-journal", ".lock"})
    chmod((db_.path() + suffix).c_str(), 0666);  // the journal and lock may not exist yet
  ASSERT_EQ(chmod((confdir_ + "/" + svc).c_str(), 0644), 0);
  auto changeAsUser = [&](std::vector<std::string> replies) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
      _exit(run(svc, "ada", std::move(replies), [](pam_handle_t* h) { return pam_chauthtok(h, 0); }));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string before = storedOf(adaId_);
  EXPECT_EQ(changeAsUser({"not ada pw", "new", "new"}), PAM_AUTH_ERR);
  EXPECT_EQ(storedOf(adaId_), before);
  EXPECT_EQ(changeAsUser({"ada pw", "newer ada pw", "newer ada pw"}), PAM_SUCCESS);
  EXPECT_EQ(login(svc, "ada", "newer ada pw"), PAM_SUCCESS);
}

TEST_F(PamModuleTest, MissingOrDamagedDatabaseIsAuthinfoUnavailable) {
  const std::string missing = db_.sibling("missing.db");
  const std::string notAnImage = db_.sibling("text.db"), damaged = db_.sibling("damaged.db");
  std::ofstream(notAnImage) << std::string(600, 'x');
  // The real image with its first record's 312-byte header overwritten: the stream ends there,
  // and every user behind it would look unknown.
  {
    std::ifstream in(db_.path(), std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(image.size(), 280u + 312u);
    for (size_t i = 280; i < 280 + 312; ++i) image[i] = static_cast<char>(0xEE);
    std::ofstream(damaged, std::ios::binary) << image;
  }
  int n = 0;
  for (const std::string& path : {missing, notAnImage, damaged}) {
    SCOPED_TRACE(path);
    const std::string svc = service("broken" + std::to_string(n++), "", path);
    EXPECT_EQ(login(svc, "ada", "ada pw"), PAM_AUTHINFO_UNAVAIL);
    EXPECT_EQ(account(svc, "ada"), PAM_AUTHINFO_UNAVAIL);
  }
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0) << "the module never creates a database";
  EXPECT_EQ(login(service("otherdomain", "domain=example.com"), "ada", "ada pw"), PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(login(service("samedomain", "domain=example.org"), "ada", "ada pw"), PAM_SUCCESS);
}

// The system log as the module meets it: a datagram socket at /dev/log, made by the test where the
// machine has none (as root), removed at the end. A thread drains it all the while: a sender
// (this test's module, or that of a test running beside it) blocks once a few datagrams wait.
class SystemLog {
 public:
  SystemLog() {
    if (getuid() != 0 || access(kPath, F_OK) == 0) return;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    drainer_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) drain();
      }
    });
  }
  ~SystemLog() {
    if (fd_ < 0) return;
    stop_ = true;
    drainer_.join();
    unlink(kPath);
    close(fd_);
  }
  bool usable() const { return fd_ >= 0; }
  // The lines logged since the last call.
  std::vector<std::string> lines() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  void drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      lines_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  static constexpr const char* kPath = "/dev/log";
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

TEST_F(PamModuleTest, AnUnusableDatabaseIsOneLogLineNamingTheFileAndNoPasswordIsLogged) {
  SystemLog log;
  if (!log.usable()) GTEST_SKIP() << "needs root on a machine without a system log socket";
  const std::string missing = db_.sibling("missing.db");
  EXPECT_EQ(login(service("missing", "debug", missing), "ada", "secret ada pw"), PAM_AUTHINFO_UNAVAIL);
  // (Tests running beside this one may log too: only the lines naming this file count.)
  size_t naming = 0;
  for (const std::string& line : log.lines()) naming += line.find(missing) != std::string::npos;
  EXPECT_EQ(naming, 1u);

  const std::string svc = service("logged", "debug");
  for (const char* password : {"secret ada pw", "ada pw"}) login(svc, "ada", password);
  login(svc, "old", "old pw");  // an upgrade, logged at debug
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("ada pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("old pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("$argon2"), std::string::npos) << line;
  }
}

// Several handles at once, each on its own thread: right and wrong passwords keep their answers.
TEST_F(PamModuleTest, LoginsOnSeveralHandlesAtOnce) {
  const std::string svc = service("threads", "");
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        bool right = (t + i) % 2 == 0;
        int rc = login(svc, t % 2 ? "bob" : "ada", right ? (t % 2 ? "bob pw" : "ada pw") : "nope");
        if (rc != (right ? PAM_SUCCESS : PAM_AUTH_ERR)) ++wrongAnswers;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
}

}  // namespace

#else
TEST(PamModuleTest, SkippedWithoutLibpam) { GTEST_SKIP() << "pam_ostrel.so is not built (no libpam headers)"; }
#endif
