// Store and retrieve of groups on three loopback nodes with TLS (k = 2, m = 1), beside the cost
// of one bare TLS request/response round trip and the bare TLS stream rate on the same machine.
// Goals, printed with the measured ratios at the end: a retrieve of a small group costs at most
// 1.5 bare round trips with every node remote and 1.2 with the local node; a store of 1 MiB
// reaches at least 70 % of the bare stream rate.
//
// What is compared: the nodes keep their blocks in memory and the bare peer keeps nothing, so
// neither side syncs (the LMDB store's synced commits are measured on their own below). A store
// of 1 MiB sends 1.5 MiB (two data blocks and one parity block of 512 KiB) and commits on the
// nodes afterwards; the bare stream sends 1 MiB and reads one byte back. The goal ratios come
// from the paired runs, which alternate ours and the bare reference so that both meet the same
// load; the separate runs are printed too but move with whatever else the machine does.
//
// With --instructions=RETRIEVES,STORES the program runs no benchmark: under callgrind
// (bench/instructions.sh starts it so) it counts the instructions of fixed numbers of the same
// operations, every thread of the process included, which do not move with the machine's load.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <map>
#include <string>
#include <thread>

#include "../tests/quarnet_test_support.h"
#include "quarnet.h"
#include "quarnet_byte_order.h"
#include "quarnet_transport.h"

namespace {

using namespace quarnet::detail;

struct cluster_fixture {
  quarnet_test::scratch_dir dir;
  quarnet_test::certificate cert = quarnet_test::make_certificate(dir, "bench");
  std::unique_ptr<quarnet_test::node> nodes[3];
  std::unique_ptr<quarnet::client> remote;      // every node over the network
  std::unique_ptr<quarnet::client> with_local;  // node 0 is this process, as on a cluster node

  cluster_fixture() {
    std::vector<quarnet::client::node_info> infos;
    for (auto& n : nodes) {
      n = std::make_unique<quarnet_test::node>();
      n->config().cert_file = cert.cert_file;
      n->config().key_file = cert.key_file;
      n->start();
      infos.push_back(n->info());
    }
    remote = std::make_unique<quarnet::client>(2, 1, infos);
    with_local = std::make_unique<quarnet::client>(2, 1, infos);
    with_local->set_local_node(0, nodes[0]->store());
    remote->warmup();
    with_local->warmup();
  }

  static cluster_fixture& get() {
    static cluster_fixture f;
    return f;
  }
};

quarnet::client& pick(const benchmark::State& state) {
  auto& f = cluster_fixture::get();
  return state.range(1) ? *f.with_local : *f.remote;
}

void BM_Store(benchmark::State& state) {
  auto& c = pick(state);
  auto data = quarnet_test::pattern_bytes(static_cast<size_t>(state.range(0)), 1);
  uint64_t gid = 1'000'000 + static_cast<uint64_t>(state.range(0));
  for (auto _ : state) c.store(gid, data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Retrieve(benchmark::State& state) {
  auto& c = pick(state);
  auto data = quarnet_test::pattern_bytes(static_cast<size_t>(state.range(0)), 2);
  uint64_t gid = 2'000'000 + static_cast<uint64_t>(state.range(0));
  c.store(gid, data);
  for (auto _ : state) {
    auto back = c.retrieve(gid);
    if (back.size() != data.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Second argument: 0 all nodes remote, 1 node 0 local.
#define SIZES ->Args({256, 0})->Args({4096, 0})->Args({1 << 20, 0})->Args({256, 1})->Args({1 << 20, 1})
BENCHMARK(BM_Store) SIZES->UseRealTime();
BENCHMARK(BM_Retrieve) SIZES->UseRealTime();

// The bare reference: one TLS connection to a thread that reads a request of the announced size
// and answers with the announced number of bytes. Header: request length u32, reply length u32.
class bare_tls_peer {
 public:
  bare_tls_peer() {
    auto& f = cluster_fixture::get();
    std::string error;
    int listen_fd = listen_tcp("127.0.0.1", 0, 4, error);
    int port = bound_port(listen_fd);
    server_ctx_ = tls_context::for_server(f.cert.cert_file, f.cert.key_file);
    thread_ = std::thread([this, listen_fd] {
      wait_ready(listen_fd, io_state::want_read, std::chrono::seconds(10));
      int fd = accept(listen_fd, nullptr, nullptr);
      close(listen_fd);
      prepare_socket(fd);
      auto conn = server_ctx_->wrap(fd);
      if (!drive([&] { return conn->handshake(); }, *conn)) return;
      // The body's buffer is kept from one request to the next, as a node keeps its frame
      // buffers: the reference pays for TLS and the socket only.
      std::vector<uint8_t> buf(8), body, reply;
      while (read_all(*conn, buf.data(), 8)) {
        uint32_t in = get_u32(buf.data()), out = get_u32(buf.data() + 4);
        body.resize(in);
        if (!read_all(*conn, body.data(), in)) return;
        reply.resize(out);
        if (!write_all(*conn, reply.data(), out)) return;
      }
    });
    int fd = start_connect("127.0.0.1", port, error);
    client_ = tls_context::for_client({f.cert.cert_file})->wrap(fd);
    wait_ready(fd, io_state::want_write, std::chrono::seconds(10));
    drive([&] { return client_->handshake(); }, *client_);
  }
  ~bare_tls_peer() {
    client_.reset();
    thread_.join();
  }

  bool exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
    return write_all(*client_, request.data(), request.size()) && read_all(*client_, reply.data(), reply.size());
  }

  template <class Step>
  static bool drive(Step step, connection& c) {
    for (;;) {
      io_result r = step();
      if (r.state == io_state::done) return true;
      if (r.state != io_state::want_read && r.state != io_state::want_write) return false;
      wait_ready(c.fd(), r.state, std::chrono::seconds(10));
    }
  }
  static bool read_all(connection& c, uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      io_result r{};
      if (!drive([&] { return r = c.read_some(p + got, n - got); }, c)) return false;
      got += r.bytes;
    }
    return true;
  }
  static bool write_all(connection& c, const uint8_t* p, size_t n) {
    for (size_t sent = 0; sent < n;) {
      io_result r{};
      if (!drive([&] { return r = c.write_some(p + sent, n - sent); }, c)) return false;
      sent += r.bytes;
    }
    return true;
  }

 private:
  std::shared_ptr<tls_context> server_ctx_;
  std::unique_ptr<connection> client_;
  std::thread thread_;
};

std::vector<uint8_t> bare_request(uint32_t body, uint32_t reply) {
  std::vector<uint8_t> r(8 + body);
  put_u32(r.data(), body);
  put_u32(r.data() + 4, reply);
  return r;
}

void BM_BareTlsRoundTrip(benchmark::State& state) {
  bare_tls_peer peer;
  auto request = bare_request(64, 64);
  std::vector<uint8_t> reply(64);
  for (auto _ : state) {
    if (!peer.exchange(request, reply)) state.SkipWithError("bare exchange failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareTlsRoundTrip)->UseRealTime();

void BM_BareTlsStream(benchmark::State& state) {
  bare_tls_peer peer;
  auto request = bare_request(1 << 20, 1);
  std::vector<uint8_t> reply(1);
  for (auto _ : state) {
    if (!peer.exchange(request, reply)) state.SkipWithError("bare exchange failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_BareTlsStream)->UseRealTime();

// Ours and the bare reference alternately in one loop, so that both meet the same load of the
// machine: the ratios of the goals come from these pairs (median of each side, and the ratio of
// the sums). The process CPU time of each side is kept as well; it does not depend on the load.
struct paired_sides {
  std::vector<double> ours, bare, ours_cpu, bare_cpu;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double sum_of(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Ours, class Bare>
void run_pairs(benchmark::State& state, Ours ours, Bare bare) {
  paired_sides p;
  using wall = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = wall::now();
    const double c0 = process_cpu_seconds();
    ours();
    const auto t1 = wall::now();
    const double c1 = process_cpu_seconds();
    bare();
    const auto t2 = wall::now();
    const double c2 = process_cpu_seconds();
    p.ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    p.bare.push_back(std::chrono::duration<double>(t2 - t1).count());
    p.ours_cpu.push_back(c1 - c0);
    p.bare_cpu.push_back(c2 - c1);
  }
  state.counters["ours_us"] = median_of(p.ours) * 1e6;
  state.counters["bare_us"] = median_of(p.bare) * 1e6;
  state.counters["median_ratio"] = median_of(p.ours) / median_of(p.bare);
  state.counters["sum_ratio"] = sum_of(p.ours) / sum_of(p.bare);
  state.counters["cpu_ratio"] = sum_of(p.ours_cpu) / sum_of(p.bare_cpu);
  // Process CPU per operation against the wall time: how many cores each side kept busy.
  state.counters["ours_cores"] = sum_of(p.ours_cpu) / sum_of(p.ours);
  state.counters["bare_cores"] = sum_of(p.bare_cpu) / sum_of(p.bare);
}

// Retrieve of 256 B beside one bare round trip of 64 bytes each way; argument: 0 every node
// remote, 1 node 0 local.
void BM_PairedRetrieve(benchmark::State& state) {
  auto& f = cluster_fixture::get();
  auto& c = state.range(0) ? *f.with_local : *f.remote;
  auto data = quarnet_test::pattern_bytes(256, 4);
  const uint64_t gid = 4'000'000 + static_cast<uint64_t>(state.range(0));
  c.store(gid, data);
  bare_tls_peer peer;
  auto request = bare_request(64, 64);
  std::vector<uint8_t> reply(64);
  run_pairs(
      state,
      [&] {
        if (c.retrieve(gid).size() != data.size()) state.SkipWithError("short read");
      },
      [&] {
        if (!peer.exchange(request, reply)) state.SkipWithError("bare exchange failed");
      });
}
BENCHMARK(BM_PairedRetrieve)->Arg(0)->Arg(1)->UseRealTime();

// Store of 1 MiB with every node remote beside 1 MiB streamed over one bare TLS connection
// (answered by one byte). Neither side syncs: the nodes here keep their blocks in memory.
void BM_PairedStore(benchmark::State& state) {
  auto& c = *cluster_fixture::get().remote;
  auto data = quarnet_test::pattern_bytes(1 << 20, 5);
  bare_tls_peer peer;
  auto request = bare_request(1 << 20, 1);
  std::vector<uint8_t> reply(1);
  run_pairs(
      state, [&] { c.store(5'000'000, data); },
      [&] {
        if (!peer.exchange(request, reply)) state.SkipWithError("bare exchange failed");
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_PairedStore)->UseRealTime();

// Stores of 4 KiB blocks straight into one LMDB file store, from 1 and from 8 threads: each
// store returns once synced, and stores that arrive while one commits are committed together,
// so that 8 writers reach more stores per second than one.
quarnet::file_block_store& shared_file_store() {
  static quarnet_test::scratch_dir dir;
  static quarnet::file_block_store store(dir.file("bench.mdb"), 0);
  return store;
}

void BM_FileStoreConcurrentStores(benchmark::State& state) {
  auto& store = shared_file_store();
  auto block = quarnet_test::pattern_bytes(4096, 3);
  const uint64_t first = 3'000'000 + static_cast<uint64_t>(state.thread_index()) * 1'000'000;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!store.store(first + n++ % 1000, 0, block.data(), block.size())) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FileStoreConcurrentStores)->Threads(1)->Threads(8)->UseRealTime();

// The instruction count mode. The set-up (node start, certificate and keys, TLS handshakes, the
// first use of each connection) runs before anything is counted; each measured loop is then
// counted on its own: its counts are zeroed before it and written to a callgrind dump named
// after it ("ours retrieve 256 B remote", ...), which bench/instructions.sh reads.
template <class Step>
bool count_loop(const char* label, int times, Step step) {
  CALLGRIND_ZERO_STATS;
  bool ok = true;
  for (int i = 0; i < times; ++i) ok = step() && ok;
  CALLGRIND_DUMP_STATS_AT(label);
  std::printf("counted %d x %s%s\n", times, label, ok ? "" : " (FAILED)");
  return ok;
}

int count_instructions(int retrieves, int stores) {
  if (!RUNNING_ON_VALGRIND)
    std::printf("not under callgrind: nothing is counted (bench/instructions.sh runs this mode under it)\n");
  auto& f = cluster_fixture::get();
  auto small = quarnet_test::pattern_bytes(256, 6);
  auto large = quarnet_test::pattern_bytes(1 << 20, 7);
  const uint64_t small_gid = 6'000'000, large_gid = 6'000'001;
  f.remote->store(small_gid, small);
  bare_tls_peer trip_peer, stream_peer;
  auto trip_request = bare_request(64, 64), stream_request = bare_request(1 << 20, 1);
  std::vector<uint8_t> trip_reply(64), stream_reply(1);
  auto retrieve_remote = [&] { return f.remote->retrieve(small_gid) == small; };
  auto retrieve_local = [&] { return f.with_local->retrieve(small_gid) == small; };
  auto trip = [&] { return trip_peer.exchange(trip_request, trip_reply); };
  auto store = [&] {
    f.remote->store(large_gid, large);
    return true;
  };
  auto stream = [&] { return stream_peer.exchange(stream_request, stream_reply); };
  // A few uncounted rounds of each first, so that buffers and connections are in place.
  bool ok = true;
  for (int i = 0; i < 3; ++i) ok = retrieve_remote() && retrieve_local() && trip() && store() && stream() && ok;
  CALLGRIND_START_INSTRUMENTATION;
  ok = count_loop("ours retrieve 256 B remote", retrieves, retrieve_remote) && ok;
  ok = count_loop("ours retrieve 256 B local", retrieves, retrieve_local) && ok;
  ok = count_loop("bare TLS round trip", retrieves, trip) && ok;
  ok = count_loop("ours store 1 MiB remote", stores, store) && ok;
  ok = count_loop("bare TLS stream 1 MiB", stores, stream) && ok;
  CALLGRIND_STOP_INSTRUMENTATION;
  return ok ? 0 : 1;
}

// Keeps the real time per iteration and the counters of every run, for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      for (const auto& [name, value] : r.counters) counters[r.benchmark_name()][name] = value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double counter(const std::string& run, const std::string& name) const {
    auto r = counters.find(run);
    if (r == counters.end()) return 0;
    auto c = r->second.find(name);
    return c == r->second.end() ? 0 : static_cast<double>(c->second);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, std::map<std::string, benchmark::Counter>> counters;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return " unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const char* flag = "--instructions=";
  if (argc > 1 && std::strncmp(argv[1], flag, std::strlen(flag)) == 0) {
    int retrieves = 0, stores = 0;
    if (std::sscanf(argv[1] + std::strlen(flag), "%d,%d", &retrieves, &stores) != 2 || retrieves < 1 || stores < 1) {
      std::fprintf(stderr, "usage: %s --instructions=RETRIEVES,STORES\n", argv[0]);
      return 2;
    }
    return count_instructions(retrieves, stores);
  }
  benchmark::Initialize(&argc, argv);
  summary_reporter reporter;
  const std::string load_before = load_average();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto time_of = [&](const std::string& name) {
    auto it = reporter.seconds.find(name);
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  const double rtt = time_of("BM_BareTlsRoundTrip/real_time");
  const double stream = time_of("BM_BareTlsStream/real_time");
  auto line = [](const char* what, double ratio, const char* goal, bool met) {
    if (ratio <= 0) return;
    std::printf("%-58s %6.2f  (goal %s)%s\n", what, ratio, goal, met ? "" : "  MISSED");
  };
  std::printf("\nload average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  if (rtt > 0 || stream > 0)
    std::printf("separate runs: bare TLS round trip %.1f us, bare TLS stream %.0f MiB/s\n", rtt * 1e6,
                stream > 0 ? 1.0 / stream : 0.0);
  if (rtt > 0) {
    double remote = time_of("BM_Retrieve/256/0/real_time") / rtt;
    double local = time_of("BM_Retrieve/256/1/real_time") / rtt;
    line("separate runs: retrieve 256 B, every node remote / round trip", remote, "<= 1.5", remote <= 1.5);
    line("separate runs: retrieve 256 B, local node / round trip", local, "<= 1.2", local <= 1.2);
  }
  if (stream > 0) {
    double store = time_of("BM_Store/1048576/0/real_time");
    if (store > 0) line("separate runs: store 1 MiB rate / bare stream rate", stream / store, ">= 0.70", stream / store >= 0.70);
  }
  auto paired = [&](const std::string& run, const char* what, bool rate, double goal) {
    const double med = reporter.counter(run, "median_ratio");
    if (med <= 0) return;
    const double sum = reporter.counter(run, "sum_ratio");
    const double a = rate ? 1 / med : med, b = rate ? 1 / sum : sum;
    const bool met = rate ? a >= goal : a <= goal;
    std::printf("%-44s %6.2f (mean %.2f; %.1f vs %.1f us; cpu %.2f; cores %.2f vs %.2f)  goal %s %.2f%s\n", what, a,
                b, reporter.counter(run, "ours_us"), reporter.counter(run, "bare_us"), reporter.counter(run, "cpu_ratio"),
                reporter.counter(run, "ours_cores"), reporter.counter(run, "bare_cores"), rate ? ">=" : "<=", goal,
                met ? "" : "  MISSED");
  };
  std::printf("alternating pairs, median (mean) of ours against the bare reference:\n");
  paired("BM_PairedRetrieve/0/real_time", "retrieve 256 B, every node remote / trip", false, 1.5);
  paired("BM_PairedRetrieve/1/real_time", "retrieve 256 B, local node / trip", false, 1.2);
  paired("BM_PairedStore/real_time", "store 1 MiB rate / bare stream rate", true, 0.70);
  const double one = reporter.counter("BM_FileStoreConcurrentStores/real_time/threads:1", "items_per_second");
  const double eight = reporter.counter("BM_FileStoreConcurrentStores/real_time/threads:8", "items_per_second");
  if (one > 0 && eight > 0)
    std::printf("file store, synced 4 KiB stores/s: 1 writer %.0f, 8 writers %.0f (%.1fx, committed together)\n", one,
                eight, eight / one);
  std::printf("peak resident memory:%s\n", peak_memory().c_str());
  benchmark::Shutdown();
  return 0;
}
