// Store and retrieve of groups on three loopback nodes with TLS (k = 2, m = 1), beside the cost
// of one bare TLS request/response round trip and the bare TLS stream rate on the same machine.
// Goals, printed with the measured ratios at the end: a retrieve of a small group costs at most
// 1.5 bare round trips with every node remote and 1.2 with the local node; a store of 1 MiB
// reaches at least 70 % of the bare stream rate.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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
      std::vector<uint8_t> buf(8), reply;
      while (read_all(*conn, buf.data(), 8)) {
        uint32_t in = get_u32(buf.data()), out = get_u32(buf.data() + 4);
        std::vector<uint8_t> body(in);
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

// Keeps the real time per iteration of every run, for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto rate = r.counters.find("items_per_second");
      if (r.run_type == Run::RT_Iteration && rate != r.counters.end()) per_second[r.benchmark_name()] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> per_second;
};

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
  benchmark::Initialize(&argc, argv);
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto time_of = [&](const std::string& name) {
    auto it = reporter.seconds.find(name);
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  const double rtt = time_of("BM_BareTlsRoundTrip/real_time");
  const double stream = time_of("BM_BareTlsStream/real_time");
  auto line = [](const char* what, double ratio, const char* goal, bool met) {
    if (ratio <= 0) return;
    std::printf("%-52s %6.2f  (goal %s)%s\n", what, ratio, goal, met ? "" : "  MISSED");
  };
  std::printf("\nbare TLS round trip %.1f us, bare TLS stream %.0f MiB/s\n", rtt * 1e6,
              stream > 0 ? 1.0 / stream : 0.0);
  if (rtt > 0) {
    double remote = time_of("BM_Retrieve/256/0/real_time") / rtt;
    double local = time_of("BM_Retrieve/256/1/real_time") / rtt;
    line("retrieve 256 B, every node remote / bare round trip", remote, "<= 1.5", remote <= 1.5);
    line("retrieve 256 B, local node / bare round trip", local, "<= 1.2", local <= 1.2);
  }
  if (stream > 0) {
    double store = time_of("BM_Store/1048576/0/real_time");
    if (store > 0) line("store 1 MiB rate / bare stream rate", stream / store, ">= 0.70", stream / store >= 0.70);
  }
  const double one = reporter.per_second["BM_FileStoreConcurrentStores/real_time/threads:1"];
  const double eight = reporter.per_second["BM_FileStoreConcurrentStores/real_time/threads:8"];
  if (one > 0 && eight > 0)
    std::printf("file store, synced 4 KiB stores/s: 1 writer %.0f, 8 writers %.0f (%.1fx, committed together)\n", one,
                eight, eight / one);
  std::printf("peak resident memory:%s\n", peak_memory().c_str());
  benchmark::Shutdown();
  return 0;
}
