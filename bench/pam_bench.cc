// A system login through PAM in a new process, as login or sshd make one: the process starts,
// libpam loads pam_ostrel.so from a service file, the module opens the domain database of
// 100,000 users (reading its index; --users N for another count, as 1000000), verifies the
// password (argon2id under the default policy) and opens a session. Beside it: the password verification alone ("hash"), so the difference is
// what the process, the module and the database's open cost; and the start of a process that does
// nothing, printed below.

#include <benchmark/benchmark.h>

#if defined(OSTREL_PAM_MODULE) && __has_include(<security/pam_appl.h>)
#include <security/pam_appl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backend.h"
#include "bench_support.h"
#include "bench_users.h"
#include "password_hasher.h"
#include "user.h"

extern char** environ;

using namespace ostrel;

namespace {

int g_users = 100000;  // --users N
const std::string kPassword = "Tr0ub4dor&3xyzzy";
std::string g_self;

// The database and the service file, made once.
struct Setup {
  std::string dir, db, stored;
};

const Setup& setup() {
  static Setup s = [] {
    Setup made;
    made.dir = benchsupport::freshDir("pam");
    made.db = made.dir + "/domain.db";
    made.stored = PasswordHasher().hash(kPassword);
    {
      AuthBackend backend(0, made.db, "example.org");
      AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
      for (int n = 0; n < g_users; ++n) {
        class UserData user(benchusers::idOf(n));
        benchusers::fillUser(user, n);
        user.setPwHash(made.stored);
        User::create(backend, &user);
      }
    }
    std::ofstream(made.dir + "/login") << "auth required " << OSTREL_PAM_MODULE << " db=" << made.db
                                       << "\nsession required " << OSTREL_PAM_MODULE << " db=" << made.db << "\n";
    return made;
  }();
  return s;
}

int converse(int count, const pam_message** messages, pam_response** responses, void*) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(kPassword.c_str());
  *responses = out;
  return PAM_SUCCESS;
}

// The child: one login of user through the service in confdir; the exit status is PAM's code.
int childLogin(const char* confdir, const char* user) {
  pam_conv conv{converse, nullptr};
  pam_handle_t* pamh = nullptr;
  if (pam_start_confdir("login", user, &conv, confdir, &pamh) != PAM_SUCCESS) return 100;
  int rc = pam_authenticate(pamh, 0);
  if (rc == PAM_SUCCESS) rc = pam_open_session(pamh, 0);
  if (rc == PAM_SUCCESS) rc = pam_close_session(pamh, 0);
  pam_end(pamh, rc);
  return rc;
}

// Runs this program again with args; its exit status.
int spawnSelf(std::vector<std::string> args) {
  args.insert(args.begin(), g_self);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void pamLogin(benchmark::State& state) {
  const Setup& s = setup();
  int n = 0;
  for (auto _ : state) {
    int rc = spawnSelf({"--pam-child", s.dir, benchusers::nameOf((n++ * 7919) % g_users)});
    if (rc != PAM_SUCCESS) state.SkipWithError(("PAM login failed with " + std::to_string(rc)).c_str());
  }
}

void hashOnly(benchmark::State& state) {
  const Setup& s = setup();
  PasswordHasher hasher;
  for (auto _ : state) benchmark::DoNotOptimize(hasher.verify(s.stored, kPassword));
}

void processStart(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(spawnSelf({"--nothing"}));
}


}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc >= 2 && std::strcmp(argv[1], "--nothing") == 0) return 0;
  if (argc == 4 && std::strcmp(argv[1], "--pam-child") == 0) return childLogin(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "--users") == 0) {
    g_users = std::max(1, std::atoi(argv[2]));
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  const std::string users = " in a new process, " + std::to_string(g_users) + " users";
  benchmark::RegisterBenchmark(("ours/login" + users).c_str(), pamLogin)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark(("hash/login" + users).c_str(), hashOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("process start", processStart)->Unit(benchmark::kMillisecond)->UseRealTime();
  return benchsupport::runPaired(argc, argv, "hash");
}

#else
int main() {
  std::printf("pam_ostrel.so is not built (no libpam headers): nothing to measure\n");
  return 0;
}
#endif
