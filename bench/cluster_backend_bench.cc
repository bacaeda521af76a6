// Create and edit one user on a cluster-backed domain of 1,000 and 10,000 users, beside the
// same on a file-backed domain, in one run. Three nodes in this process on loopback with TLS,
// k = 2, m = 1, the deployment's rhythms; node A (g_Cluster while A works) makes the change,
// node B holds its own image of the domain as a second process would.
//
// Figures per case (p50 and p99 of the samples, microseconds):
// - "returns": until the manager's call returns (for the cluster the whole manifest is stored
//   synchronously before it does; for the file the commit is durable).
// - "seen on B": from the call until B reads the change. B asks the cluster at every section
//   here (its refresh window is 0); in a deployment the window adds up to 10 s. For the file, a
//   second front on the same file (another process's view) reads it.
// After the table: the manifest each change stores, and what a format that stored only the
// changed entity would store instead.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cluster_backend_testing.h"
#include "backend.h"
#include "bench_users.h"
#include "bench_support.h"
#include "cluster.h"
#include "user.h"

using namespace ostrel;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_samples;  // microseconds per case
struct SizeFigures {
  size_t manifest = 0;   // bytes of the manifest one change stores
  size_t entity = 0;     // bytes of the changed user's records
  size_t entities = 0;   // entity keys in the manifest
};
std::map<int, SizeFigures> g_sizes;

void record(const std::string& name, SteadyClock::duration d) {
  g_samples[name].push_back(std::chrono::duration<double, std::micro>(d).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

using benchusers::fillUser;
using benchusers::idOf;
using benchusers::nameOf;

// Bytes of the records fillUser writes for user n, measured on an image holding that user alone.
size_t userBytes(int n) {
  const std::string dir = benchsupport::freshDir("cluster-backend-one-user");
  AuthBackend alone(0, dir + "/domain.db", "one.example");
  class UserData user(idOf(n));
  fillUser(user, n);
  User::create(alone, &user);
  return alone.end() - 280;
}

void fill(AuthBackend& front, int users) {
  AuthBackend::Guard guard(front, AuthBackend::Exclusive);
  for (int n = 0; n < users; ++n) {
    class UserData user(idOf(n));
    fillUser(user, n);
    User::create(front, &user);
  }
}

// Points g_Cluster at a node for the scope.
class OnNode {
 public:
  explicit OnNode(Cluster& node) : previous_(g_Cluster) { g_Cluster = &node; }
  ~OnNode() { g_Cluster = previous_; }

 private:
  Cluster* previous_;
};

struct Cluster3 {
  Cluster3() {
    ClusterTiming a;  // the deployment's rhythms
    ClusterTiming b;
    b.domain_refresh_window = std::chrono::milliseconds(0);
    nodes.start(0, a);
    nodes.start(1, b);
    nodes.start(2, a);
    nodes.settle();
  }
  ~Cluster3() { g_Cluster = nullptr; }
  cluster_test::ThreeNodes nodes;
};

Cluster3& cluster() {
  static Cluster3 c;
  return c;
}

// One domain of a given size on one backend: the writer's front, and the reader's front
// (node B's own image for the cluster, a second front on the file).
struct Domain {
  std::unique_ptr<AuthBackend> writer;
  std::unique_ptr<AuthBackend> reader;
  int users = 0;
  int round = 0;
};

Domain& domainOf(bool onCluster, int users) {
  static std::map<std::pair<bool, int>, Domain> made;
  Domain& d = made[{onCluster, users}];
  if (d.writer) return d;
  d.users = users;
  const std::string name = "bench" + std::to_string(users) + ".example";
  if (onCluster) {
    Cluster3& c = cluster();
    OnNode a(c.nodes[0]);
    d.writer = std::make_unique<AuthBackend>(2, "", name);
    fill(*d.writer, users);
    ClusterBackendTestPeer::detachCache(name);  // B keeps an image of its own
    OnNode b(c.nodes[1]);
    d.reader = std::make_unique<AuthBackend>(2, "", name);
  } else {
    const std::string dir = benchsupport::freshDir("cluster-backend-file" + std::to_string(users));
    d.writer = std::make_unique<AuthBackend>(0, dir + "/domain.db", name);
    fill(*d.writer, users);
    d.reader = std::make_unique<AuthBackend>(0, dir + "/domain.db", name);
  }
  return d;
}

size_t revisionOf(AuthBackend& front) {
  AuthBackend::Guard guard(front, AuthBackend::Shared);  // refreshes the image first
  return front.getRevesion();
}

// Times one change: until the call returns, and until the reader sees the writer's revision
// and reads the changed user.
template <typename Change>
void timeChange(benchmark::State& state, bool onCluster, const std::string& what, Change change) {
  const int users = static_cast<int>(state.range(0));
  Domain& d = domainOf(onCluster, users);
  Cluster3* c = onCluster ? &cluster() : nullptr;
  const std::string label = std::string(onCluster ? "cluster" : "file") + " " + what + " " + std::to_string(users);
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    int changed;
    {
      std::unique_ptr<OnNode> a = c ? std::make_unique<OnNode>(c->nodes[0]) : nullptr;
      changed = change(d);
    }
    const auto t1 = SteadyClock::now();
    const size_t target = d.writer->getRevesion();
    std::unique_ptr<OnNode> b = c ? std::make_unique<OnNode>(c->nodes[1]) : nullptr;
    while (revisionOf(*d.reader) < target) {
    }
    class UserData seen(idOf(changed));
    size_t position = 280;
    User::info(*d.reader, seen, position);
    const auto t2 = SteadyClock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    record(label + " returns", t1 - t0);
    record(label + " seen on B", t2 - t0);
  }
  if (onCluster) {
    OnNode b(cluster().nodes[1]);
    const std::string name = "bench" + std::to_string(users) + ".example";
    const uint64_t gid = hashUuids(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    SizeFigures& s = g_sizes[users];
    s.manifest = cluster().nodes[1].getReadClient()->retrieve(gid).size();
    s.entities = (s.manifest - 8 - d.writer->end()) / 20;
    s.entity = userBytes(users);
  }
}

int createUser(Domain& d) {
  class UserData user(idOf(d.users));
  fillUser(user, d.users);
  User::create(*d.writer, &user);
  return d.users++;
}

int editUser(Domain& d) {
  const int n = (d.round * 7919) % d.users;
  class UserData user(idOf(n));
  user.setMail(nameOf(n) + "." + std::to_string(++d.round) + "@example.org");
  size_t position = 280;
  User::edit(*d.writer, user, position);
  return n;
}

void BM_ClusterCreate(benchmark::State& s) { timeChange(s, true, "create", createUser); }
void BM_FileCreate(benchmark::State& s) { timeChange(s, false, "create", createUser); }
void BM_ClusterEdit(benchmark::State& s) { timeChange(s, true, "edit", editUser); }
void BM_FileEdit(benchmark::State& s) { timeChange(s, false, "edit", editUser); }

BENCHMARK(BM_ClusterCreate)->Arg(1000)->Arg(10000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCreate)->Arg(1000)->Arg(10000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterEdit)->Arg(1000)->Arg(10000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileEdit)->Arg(1000)->Arg(10000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-36s %12s %12s %8s\n", "case (microseconds)", "p50", "p99", "samples");
  for (const auto& [name, samples] : g_samples)
    std::printf("%-36s %12.1f %12.1f %8zu\n", name.c_str(), percentile(samples, 0.5), percentile(samples, 0.99),
                samples.size());
  std::printf("\n%-10s %10s %18s %22s %8s\n", "users", "entities", "manifest/change", "changed entity only", "ratio");
  for (const auto& [users, s] : g_sizes) {
    // A delta record would carry the header (280), magic and count (8), one key (20) and the
    // changed entity's records.
    const size_t delta = 288 + 20 + s.entity;
    std::printf("%-10d %10zu %16zu B %20zu B %7.0fx\n", users, s.entities, s.manifest, delta,
                static_cast<double>(s.manifest) / static_cast<double>(delta));
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\npeak memory of the run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  g_Cluster = nullptr;
  benchmark::Shutdown();
  return 0;
}
