#pragma once
// Helpers of the cluster tests: free loopback ports, a TLS certificate made at run time, nodes
// with short rhythms whose log lines are collected, and polling with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "quarnet_test_support.h"

namespace ostrel {

// Tests reach single steps of the push worker through this peer.
class ClusterTestPeer {
 public:
  static void sendSessions(Cluster& c, std::deque<Cluster::PendingPush> batch) { c.sendSessionBatch(batch); }
  static void sendData(Cluster& c, std::deque<Cluster::PendingDataPush> batch) { c.sendDataBatch(batch); }
  static std::deque<Cluster::PendingPush> takeSessions(Cluster& c) {
    std::lock_guard<std::mutex> lock(c.push_mutex_);
    std::deque<Cluster::PendingPush> out;
    out.swap(c.push_queue_);
    return out;
  }
  static std::deque<Cluster::PendingDataPush> takeData(Cluster& c) {
    std::lock_guard<std::mutex> lock(c.push_mutex_);
    std::deque<Cluster::PendingDataPush> out;
    out.swap(c.data_push_queue_);
    return out;
  }
  static uint64_t workerPasses(Cluster& c) { return c.worker_passes_.load(); }
  // As a recovery to all nodes online does.
  static void raiseRecoveryEpoch(Cluster& c) { c.recovery_epoch_.fetch_add(1); }
  static session_intercepting_store& interceptor(Cluster& c) { return *c.interceptor_; }
  static quarnet::memory_block_store& sessionStore(Cluster& c) { return *c.session_store_; }
  // The node's block server: what it tells of its layout can be changed while it runs.
  static quarnet::server& server(Cluster& c) { return *c.server_; }
  // Before start: the store the health monitor probes.
  static void replaceProbedStore(Cluster& c, std::shared_ptr<quarnet::block_store> store) { c.store_ = std::move(store); }
};

}  // namespace ostrel

namespace cluster_test {

// Ports that were free a moment ago on 127.0.0.1.
inline std::vector<int> freePorts(size_t count) {
  std::vector<int> fds, ports;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("no free port");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ports.push_back(ntohs(addr.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// Loopback ports held, bound without listening, while the object lives: no other test can listen
// there, so a node that names them as peers meets peers that are down for certain (a connection
// is refused), even while other tests pick free ports beside it.
class SilentPorts {
 public:
  explicit SilentPorts(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("no free port");
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(addr.sin_port));
    }
  }
  ~SilentPorts() {
    for (int fd : fds_) ::close(fd);
  }
  SilentPorts(const SilentPorts&) = delete;
  SilentPorts& operator=(const SilentPorts&) = delete;
  const std::vector<int>& ports() const { return ports_; }

 private:
  std::vector<int> fds_, ports_;
};

// Polls until pred holds or the deadline passes; returns pred's last answer.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Whether something accepts connections on 127.0.0.1:port now.
inline bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

inline ostrel::ClusterTiming fastTiming() {
  ostrel::ClusterTiming t;
  t.healthy_probe_interval = std::chrono::milliseconds(150);
  t.degraded_probe_interval = std::chrono::milliseconds(100);
  t.push_wait = std::chrono::milliseconds(100);
  t.sweep_step = std::chrono::milliseconds(20);
  t.sweep_steps = 1000000;  // tests run the sweep themselves
  t.peer_wait_step = std::chrono::milliseconds(50);
  t.connect_timeout = std::chrono::milliseconds(500);
  t.dead_node_probe_interval = std::chrono::milliseconds(100);
  return t;
}

// The log lines of one node.
class LogLines {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A node of a three-node loopback cluster with the deployment's shape: one certificate, one
// shared client name and key, k = 2, m = 1, memory stores.
struct TestNode {
  LogLines log;  // declared first: it outlives the node, whose threads log until they stop
  std::unique_ptr<ostrel::Cluster> cluster;
};

// The deployment's one certificate, made once per process: clients of the process trust the
// certificates servers were constructed with, so every node of every test shares this one.
inline const quarnet_test::certificate& sharedCertificate() {
  static quarnet_test::scratch_dir dir;
  static const quarnet_test::certificate cert = quarnet_test::make_certificate(dir, "node");
  return cert;
}

class ThreeNodes {
 public:
  ThreeNodes() : cert_(sharedCertificate()), ports_(freePorts(3)) {}

  ostrel::ClusterConfig config(size_t i) const {
    ostrel::ClusterConfig cfg;
    for (int p : ports_) cfg.peers.push_back({"127.0.0.1", p});
    cfg.bind_address = "127.0.0.1";
    cfg.port = ports_[i];
    cfg.cert_file = cert_.cert_file;
    cfg.key_file = cert_.key_file;
    cfg.client_name = "ostrel-node";
    cfg.client_key = "a shared test key";
    cfg.data_blocks = 2;
    cfg.parity_blocks = 1;
    return cfg;
  }

  // (Re)creates node i and starts it.
  void start(size_t i, const ostrel::ClusterTiming& timing = fastTiming(),
             const std::function<void(ostrel::Cluster&)>& beforeStart = nullptr) {
    nodes_[i] = std::make_unique<TestNode>();
    TestNode& n = *nodes_[i];
    n.cluster = std::make_unique<ostrel::Cluster>();
    n.cluster->setTiming(timing);
    n.cluster->setLogObserver([&n](const std::string& line) { n.log.add(line); });
    n.cluster->init(config(i));
    if (beforeStart) beforeStart(*n.cluster);
    n.cluster->start();
  }
  void startAll() {
    for (size_t i = 0; i < 3; ++i) start(i);
  }
  // Waits until every node sees all three, and clears the dead marks the first health probes
  // left in the clients of nodes that started before their peers.
  bool settle() {
    for (size_t i = 0; i < 3; ++i) {
      if (!nodes_[i]) continue;
      ostrel::Cluster& c = *nodes_[i]->cluster;
      bool all = eventually([&] {
        try {
          return c.getClient()->get_cluster_status().nodes_online == 3 &&
                 c.getReadClient()->get_cluster_status().nodes_online == 3 &&
                 c.getSessionReadClient()->get_cluster_status().nodes_online == 3 && !c.isDegraded();
        } catch (...) {
          return false;
        }
      });
      if (!all) return false;
    }
    return true;
  }
  void stop(size_t i) {
    if (nodes_[i]) nodes_[i]->cluster->stop();
  }
  void destroy(size_t i) { nodes_[i].reset(); }

  ostrel::Cluster& operator[](size_t i) { return *nodes_[i]->cluster; }
  LogLines& log(size_t i) { return nodes_[i]->log; }
  int port(size_t i) const { return ports_[i]; }
  const quarnet_test::certificate& cert() const { return cert_; }

 private:
  quarnet_test::certificate cert_;
  std::vector<int> ports_;
  std::unique_ptr<TestNode> nodes_[3];
};

}  // namespace cluster_test
