// Cross-node session fetch: a session created on node A is fetched on node B with B's cache
// cleared (single client), beside a Redis GET of a value of the same size through a plain
// client, in one run. Three nodes in this process on loopback with TLS, k = 2, m = 1. Also
// addSession on A (queue only) and the time until a new session is readable on B; the time
// from a removal on A until B refuses the session it cached; resident memory while random
// session ids are asked for.
//
// Goal: our cross-node fetch at most 3x Redis GET at p50. redis-server is started on a loopback
// port when it is installed; otherwise its rows are skipped with a message.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "../tests/cluster_test_support.h"
#include "bench_support.h"
#include "cluster.h"
#include "user.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latency samples of one case, in microseconds.
std::map<std::string, std::vector<double>> g_samples;

void record(const std::string& name, Clock::duration d) {
  g_samples[name].push_back(std::chrono::duration<double, std::micro>(d).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The three nodes, a domain database with one user, and node A's sessions.
struct World {
  World() {
    dir = benchsupport::freshDir("cluster-session");
    db = std::make_unique<ostrel::AuthBackend>(0, dir + "/domain.db", "example.org");
    class ostrel::UserData user(alice);
    user.setUserName("alice");
    ostrel::User::create(*db, &user);
    // The deployment's rhythms: probes every 10 s, the sweep every 300 s.
    for (size_t i = 0; i < 3; ++i) nodes.start(i, ostrel::ClusterTiming{});
    nodes.settle();
  }
  ~World() { ostrel::g_Cluster = nullptr; }

  std::string dir;
  std::unique_ptr<ostrel::AuthBackend> db;
  ostrel::uuid alice = ostrel::uuid("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");
  ostrel::uuid domain = ostrel::uuid("7f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");
  cluster_test::ThreeNodes nodes;
  ostrel::ClusterSession onA, onB;
};

World& world() {
  static World w;
  return w;
}

ostrel::uuid loginOnA() {
  World& w = world();
  ostrel::g_Cluster = &w.nodes[0];
  ostrel::uuid sid;
  w.onA.addSession(*w.db, w.domain, w.alice)->getSid(sid);
  return sid;
}

void BM_AddSessionQueueOnly(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(loginOnA());
    record("addSession (queue only)", Clock::now() - t0);
  }
  w.nodes[0].forceSync();
}

void BM_CrossNodeFetch(benchmark::State& state) {
  World& w = world();
  std::vector<ostrel::uuid> sids;
  for (int i = 0; i < 64; ++i) sids.push_back(loginOnA());
  w.nodes[0].forceSync();
  ostrel::g_Cluster = &w.nodes[1];
  size_t i = 0;
  for (auto _ : state) {
    w.onB.clear();
    const auto t0 = Clock::now();
    const ostrel::SessionData* s = w.onB.getSession(sids[i++ % sids.size()]);
    const auto t1 = Clock::now();
    if (s == nullptr) {
      state.SkipWithError("session not found on B");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    record("ours: fetch on B, cache cleared", t1 - t0);
  }
}

void BM_ReadableOnB(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const ostrel::uuid sid = loginOnA();
    while (!w.nodes[1].hasSessionBySid(sid)) {
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    record("addSession on A until readable on B", t1 - t0);
  }
}

// A session cached on B is removed through A: the time until B refuses it, with the default
// re-check bound (1 s) and with checks on every getSession (bound 0).
void BM_RemovalRefusedOnB(benchmark::State& state) {
  World& w = world();
  const std::chrono::milliseconds bound(state.range(0));
  ostrel::ClusterSession onB;
  onB.setRecheckInterval(bound);
  const std::string name = "removal on A until refused on B (bound " + std::to_string(bound.count()) + " ms)";
  for (auto _ : state) {
    const ostrel::uuid sid = loginOnA();
    w.nodes[0].forceSync();
    ostrel::g_Cluster = &w.nodes[1];
    if (onB.getSession(sid) == nullptr) {
      state.SkipWithError("session not found on B");
      break;
    }
    ostrel::g_Cluster = &w.nodes[0];
    const auto t0 = Clock::now();
    w.onA.remSession(sid);
    ostrel::g_Cluster = &w.nodes[1];
    while (onB.getSession(sid) != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    record(name, t1 - t0);
  }
}

// Random session ids asked for: the group-id memo and the session cache stay bounded, so the
// resident memory stays flat. A million ids through the group-id memo, then misses through B.
void BM_RandomSessionIdsMemory(benchmark::State& state) {
  World& w = world();
  ostrel::g_Cluster = &w.nodes[1];
  for (auto _ : state) {
    const size_t before = benchsupport::residentBytes();
    size_t afterFirst = 0;
    for (int i = 0; i < 1000000; ++i) {
      ostrel::uuid id;
      id.generate();
      benchmark::DoNotOptimize(ostrel::sidGroupId(id));
      if (i == 199999) afterFirst = benchsupport::residentBytes();
    }
    const size_t afterMemo = benchsupport::residentBytes();
    for (int i = 0; i < 20000; ++i) {
      ostrel::uuid id;
      id.generate();
      benchmark::DoNotOptimize(w.onB.getSession(id));
    }
    const size_t afterMisses = benchsupport::residentBytes();
    std::printf("random session ids: resident %.1f MiB before, %.1f MiB after 200,000 group ids, %.1f MiB after "
                "1,000,000 (memo holds %zu), %.1f MiB after 20,000 getSession misses on B (goal: flat after the "
                "memo's bound)\n",
                before / 1048576.0, afterFirst / 1048576.0, afterMemo / 1048576.0, ostrel::g_sgidCache.size(),
                afterMisses / 1048576.0);
  }
}

// redis-server on a loopback port, and a plain RESP client over one TCP connection.
class Redis {
 public:
  Redis() {
    if (access("/usr/bin/redis-server", X_OK) != 0) return;
    port_ = cluster_test::freePorts(1)[0];
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      const std::string port = std::to_string(port_);
      execl("/usr/bin/redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      usleep(50000);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
  }
  ~Redis() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return fd_ >= 0; }

  bool command(const std::vector<std::string>& args, std::string& reply) {
    std::string out = "*";
    out += std::to_string(args.size());
    out += "\r\n";
    for (const auto& a : args) {
      out += '$';
      out += std::to_string(a.size());
      out += "\r\n";
      out += a;
      out += "\r\n";
    }
    if (::send(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return false;
    // A simple string ("+OK") or one bulk string ("$<n>\r\n<bytes>\r\n").
    reply.clear();
    char buf[65536];
    size_t want = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      reply.append(buf, static_cast<size_t>(n));
      const size_t eol = reply.find("\r\n");
      if (eol == std::string::npos) continue;
      if (reply[0] != '$') return true;
      if (want == 0) want = eol + 2 + std::stoul(reply.substr(1, eol - 1)) + 2;
      if (reply.size() >= want) return true;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int fd_ = -1;
};

void BM_RedisGet(benchmark::State& state) {
  static Redis redis;
  if (!redis.ready()) {
    state.SkipWithError("redis-server is not installed (Debian package redis-server); no baseline");
    return;
  }
  // A value as long as one session block of the fetch case.
  World& w = world();
  ostrel::g_Cluster = &w.nodes[0];
  const ostrel::SessionData* s = w.onA.addSession(*w.db, w.domain, w.alice);
  const std::vector<unsigned char> block = ostrel::SessionBlock::serialize(*s);
  std::string reply;
  redis.command({"SET", "session", std::string(block.begin(), block.end())}, reply);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = redis.command({"GET", "session"}, reply);
    const auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("redis GET failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    record("redis: GET of the same size", t1 - t0);
  }
}

BENCHMARK(BM_AddSessionQueueOnly)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrossNodeFetch)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedisGet)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadableOnB)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemovalRefusedOnB)->Arg(1000)->Arg(0)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomSessionIdsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-42s %10s %10s %8s\n", "case (microseconds)", "p50", "p99", "samples");
  for (const auto& [name, samples] : g_samples)
    std::printf("%-42s %10.1f %10.1f %8zu\n", name.c_str(), percentile(samples, 0.5), percentile(samples, 0.99),
                samples.size());
  auto ours = g_samples.find("ours: fetch on B, cache cleared");
  auto redis = g_samples.find("redis: GET of the same size");
  if (ours != g_samples.end() && redis != g_samples.end())
    std::printf("\ncross-node fetch / redis GET at p50: %.2fx (goal: at most 3x)\n",
                percentile(ours->second, 0.5) / percentile(redis->second, 0.5));
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of the run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  ostrel::g_Cluster = nullptr;
  benchmark::Shutdown();
  return 0;
}
