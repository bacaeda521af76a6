// Logins while another process commits: createSessionData in a domain of 100,000 users, 100
// groups of 100 members and 20 stored policies, opened as a service opens an existing database
// (its first login rests on the index file the creating run left), once quiet and once beside a
// second process that edits one user every 10 ms. The figures are the latency percentiles of
// 3,000 logins each; the goal is a p99 beside the writer at most twice the quiet p99.
//
// Run as "foreign_commit_bench --writer PATH" it is that second process: it commits every 10 ms
// until its standard input closes.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_users.h"
#include "gpo.h"
#include "group.h"
#include "session.h"
#include "user.h"

extern char** environ;

using namespace ostrel;

namespace {

constexpr int kUsers = 100000;
constexpr int kGroups = 100;
constexpr int kMembers = 100;
constexpr int kStoredPolicies = 20;
constexpr int kLogins = 3000;
constexpr auto kCommitEvery = std::chrono::milliseconds(10);
const char* const kDomain = "bench.example";

using benchusers::idOf;
uuid userId(int n) { return idOf(n, 1); }
uuid groupId(int n) { return idOf(n, 3); }
uuid policyId(int n) { return idOf(n, 4); }

std::string dbPath() {
  static const std::string path = benchsupport::freshDir("foreign") + "/domain.db";
  return path;
}

void createDomain() {
  AuthBackend backend(0, dbPath(), kDomain);
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  for (int n = 0; n < kUsers; ++n) {
    class UserData user(userId(n));
    benchusers::fillUser(user, n);
    User::create(backend, &user);
  }
  for (int g = 0; g < kGroups; ++g) {
    class GroupData group(groupId(g));
    group.setName("group" + std::to_string(g));
    for (int m = 0; m < kMembers; ++m) group.addMember(userId(g * kMembers + m));
    Group::create(backend, &group);
  }
  for (int p = 0; p < kStoredPolicies; ++p) {
    GpoData policy(policyId(p));
    policy.setName(("policy " + std::to_string(p)).c_str());
    policy.setDesc("a stored policy");
    policy.setGpoValue(p % 2 == 0);
    policy.setAllowed({groupId(p * 5 % kGroups), groupId((p * 5 + 1) % kGroups)});
    Gpo::create(backend, &policy);
  }
}

// The service: one front kept open across the cases, as a host keeps it.
AuthBackend& service() {
  static std::unique_ptr<AuthBackend> backend;
  if (backend) return *backend;
  createDomain();
  {
    // A process that scans the image whole leaves the index file the service then rests on.
    AuthBackend scan(0, dbPath(), kDomain);
    delete createSessionData(scan, uuid(), userId(0));
  }
  backend = std::make_unique<AuthBackend>(0, dbPath(), kDomain);
  delete createSessionData(*backend, uuid(), userId(0));
  return *backend;
}

// The writer: edits user n's mail every 10 ms, until its standard input closes.
int runWriter(const std::string& path) {
  AuthBackend backend(0, path, kDomain);
  struct pollfd in = {0, POLLIN, 0};
  for (int n = 0;; n = (n + 7) % kUsers) {
    if (::poll(&in, 1, static_cast<int>(kCommitEvery.count())) != 0) return 0;
    class UserData user(userId(n));
    size_t position = 0;
    User::info(backend, user, position);
    user.setMail("changed" + std::to_string(n) + "@example.org");
    User::edit(backend, user, position);
  }
}

// A writer process, stopped when this goes.
class Writer {
 public:
  Writer() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--writer", path = dbPath();
    char* args[] = {self.data(), flag.data(), path.data(), nullptr};
    if (posix_spawn(&_pid, self.c_str(), &actions, nullptr, args, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    _pipe = fds[1];
    // Its first commits land; OSTREL_BENCH_WRITER_SECONDS lets it write longer first, so that
    // what it appended since the index file was written has grown.
    const char* seconds = std::getenv("OSTREL_BENCH_WRITER_SECONDS");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds != nullptr ? std::atof(seconds) : 0.3));
  }
  ~Writer() {
    ::close(_pipe);
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }

 private:
  pid_t _pid = -1;
  int _pipe = -1;
};

struct Percentiles {
  double p50, p99, max;
};

Percentiles& figures(const std::string& which) {
  static std::map<std::string, Percentiles> byCase;
  return byCase[which];
}

void logins(benchmark::State& state, const std::string& which) {
  AuthBackend& backend = service();
  std::unique_ptr<Writer> writer;
  if (which == "ours") writer = std::make_unique<Writer>();
  const uuid did = idOf(1, 2);
  std::vector<double> ms;
  ms.reserve(kLogins);
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<SessionData> session(createSessionData(backend, did, userId(n)));
    benchmark::DoNotOptimize(session->checkGPO(policyId(0)));
    ms.push_back(benchsupport::secondsSince(start) * 1e3);
    n = (n + 7919) % kUsers;
  }
  std::sort(ms.begin(), ms.end());
  Percentiles& p = figures(which);
  p.p50 = ms[ms.size() / 2];
  p.p99 = ms[ms.size() * 99 / 100];
  p.max = ms.back();
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
  state.counters["max_ms"] = p.max;
  if (which == "ours") {
    const Percentiles& quiet = figures("quiet");
    char line[256];
    std::snprintf(line, sizeof line,
                  "login at %d users: p99 %.3f ms beside a writer committing every 10 ms, %.3f ms quiet: %.2fx "
                  "(goal at most 2x); p50 %.3f / %.3f ms, max %.1f / %.1f ms",
                  kUsers, p.p99, quiet.p99, p.p99 / quiet.p99, p.p50, quiet.p50, p.max, quiet.max);
    benchsupport::summaryNotes()["login"] = line;
  }
}

void BM_QuietLogin(benchmark::State& state) { logins(state, "quiet"); }
void BM_LoginBesideWriter(benchmark::State& state) { logins(state, "ours"); }

BENCHMARK(BM_QuietLogin)->Name("quiet/login")->Iterations(kLogins)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoginBesideWriter)->Name("ours/login")->Iterations(kLogins)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--writer") == 0) return runWriter(argv[2]);
  benchsupport::goals()["login"] = "ratio of means; p99 goal in the line below";
  return benchsupport::runPaired(argc, argv, "quiet");
}
