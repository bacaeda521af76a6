// The node's lifecycle: init, start, stop, the server thread and the start-up wait for peers.

#include "cluster_node.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "cluster_backend.h"
#include "halvix.h"

namespace ostrel {

Cluster* g_Cluster = nullptr;

namespace {

// Host name, then every IPv4 and IPv6 interface address in numeric form, in the order the
// system enumerates them.
std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  char host[256];
  std::memset(host, 0, sizeof host);
  gethostname(host, sizeof host - 1);
  out.emplace_back(host);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[46] = {0};
    const int family = it->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  return address == "::1" || address == "localhost" || address.rfind("127.", 0) == 0;
}

Cluster::Cluster() = default;

Cluster::~Cluster() {
  stop();
  // Each client's observer reaches the others; none may run while they are taken apart.
  for (quarnet::client* c : clients())
    if (c != nullptr) c->set_node_observer(nullptr);
}

void Cluster::setDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(deadline);
  for (quarnet::client* c : clients())
    if (c != nullptr) c->set_deadline(deadline);
  // Waits of forceSync end at the new deadline.
  { std::lock_guard<std::mutex> lock(push_mutex_); }
  drained_cv_.notify_all();
}

void Cluster::log(const std::string& line) {
  if (log_to_stderr_) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::cerr << line << '\n';
    std::cerr.flush();
  }
  // Outside log_mutex_: an observer that waits (a test holding a thread at an event) must not
  // stop the node's other threads from logging.
  if (log_observer_) {
    try {
      log_observer_(line);
    } catch (...) {
    }
  }
}

void Cluster::init(const ClusterConfig& cfg) {
  cfg_ = cfg;
  if (!cfg_.store_path.empty()) {
    log("Cluster: using file_block_store at " + cfg_.store_path);
    store_ = std::make_shared<quarnet::file_block_store>(cfg_.store_path, 0);
  } else {
    log("Cluster: using memory_block_store (no PATH configured)");
    store_ = std::make_shared<quarnet::memory_block_store>();
  }
  session_store_ = std::make_shared<quarnet::memory_block_store>();
  auth_ = std::make_shared<quarnet::auth_store>();
  if (!cfg_.client_name.empty()) auth_->add_client(cfg_.client_name, cfg_.client_key);

  // A node open to the network without TLS or without peer authentication serves anyone who
  // reaches the port; say so once.
  if (!isLoopbackAddress(cfg_.bind_address)) {
    std::string missing;
    if (cfg_.cert_file.empty() || cfg_.key_file.empty()) missing = "TLS";
    if (cfg_.client_name.empty()) missing += missing.empty() ? "client authentication" : " and client authentication";
    if (!missing.empty())
      log("Cluster: WARNING — serving on " + cfg_.bind_address + " without " + missing);
  }

  quarnet::server::config sc;
  sc.bind_address = cfg_.bind_address;
  sc.port = cfg_.port;
  sc.cert_file = cfg_.cert_file;
  sc.key_file = cfg_.key_file;
  sc.max_connections = 64;
  sc.require_auth = !cfg_.client_name.empty();
  sc.startup_peer_wait_secs = 0;
  interceptor_ = std::make_shared<session_intercepting_store>(store_, session_store_);
  interceptor_->set_removal_observer([this](uint64_t gid) { noteRemoval(gid); });
  server_ = std::make_unique<quarnet::server>(sc, interceptor_, auth_);

  if (cfg_.peers.empty()) {
    log("Cluster: no peers configured");
    peer_count_ = 0;
  } else {
    const std::vector<std::string> local = localAddresses();
    std::vector<quarnet::client::node_info> nodes;
    for (size_t pi = 0; pi < cfg_.peers.size(); ++pi) {
      const ClusterNode& peer = cfg_.peers[pi];
      if (peer.port == cfg_.port) {
        for (const std::string& address : local) {
          if (address == peer.address) {
            self_idx_ = static_cast<int>(pi);
            log("Cluster: self node index " + std::to_string(pi) + " (" + peer.address + ":" +
                std::to_string(peer.port) + ")");
            break;
          }
        }
      }
      nodes.push_back({peer.address, peer.port});
    }
    peer_count_ = nodes.size();
    quarnet::client::credentials creds;
    if (!cfg_.client_name.empty()) {
      creds.client_name = cfg_.client_name;
      creds.key.assign(cfg_.client_key.begin(), cfg_.client_key.end());
    }
    auto make = [&](std::unique_ptr<quarnet::client>& c, std::shared_ptr<quarnet::block_store> local_store) {
      c = std::make_unique<quarnet::client>(cfg_.data_blocks, cfg_.parity_blocks, nodes, creds);
      c->set_connect_timeout(timing_.connect_timeout);
      c->set_probe_interval(timing_.dead_node_probe_interval);
      c->set_deadline(deadline_.load());
      if (self_idx_ >= 0) c->set_local_node(static_cast<size_t>(self_idx_), std::move(local_store));
    };
    make(pclient_, store_);
    make(read_client_, store_);
    make(session_client_, session_store_);
    make(session_read_client_, session_store_);
    {
      std::lock_guard<std::mutex> lock(layout_mutex_);
      layout_answers_.assign(peer_count_, std::nullopt);
      layout_forgets_.assign(peer_count_, 0);
    }
    const std::array<quarnet::client*, 4> all = clients();
    for (quarnet::client* from : all) {
      from->set_node_observer([this, all, from](size_t node, bool answering) {
        forgetLayout(node);
        for (quarnet::client* c : all) {
          if (c == from) continue;
          if (answering) c->mark_node_alive(node);
          else c->mark_node_dead(node);
        }
      });
    }
    read_client_->warmup();
    session_read_client_->warmup();
  }
  const auto count = static_cast<uint32_t>(peer_count_);
  server_->set_peer_status_callback([count] { return std::make_pair(count, count); });
  if (self_idx_ >= 0)
    server_->set_layout(cfg_.data_blocks, cfg_.parity_blocks, static_cast<size_t>(self_idx_), peer_count_);
}

bool Cluster::checkLayout(std::string& why) {
  if (!pclient_) return true;
  return pclient_->check_layout(why);
}

void Cluster::forgetLayout(size_t node) {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  if (node >= layout_answers_.size()) return;
  layout_answers_[node].reset();
  ++layout_forgets_[node];
}

bool Cluster::layoutAgrees() {
  if (!pclient_) return true;
  std::vector<size_t> unasked;
  std::vector<uint64_t> forgets;
  {
    std::lock_guard<std::mutex> lock(layout_mutex_);
    for (size_t i = 0; i < layout_answers_.size(); ++i)
      if (!layout_answers_[i]) unasked.push_back(i);
    forgets = layout_forgets_;
  }
  std::vector<quarnet::client::layout_answer> answers;
  if (!unasked.empty()) {
    try {
      answers = pclient_->ask_layout(unasked);
    } catch (...) {
      // No answer is no disagreement: the work itself finds what it can reach.
    }
  }
  std::lock_guard<std::mutex> lock(layout_mutex_);
  std::vector<std::string> said(layout_answers_.size());
  for (size_t i = 0; i < said.size(); ++i)
    if (layout_answers_[i]) said[i] = *layout_answers_[i];
  for (quarnet::client::layout_answer& a : answers) {
    // An answer the clients heard of the node since is not kept: it may be the old node's.
    if (layout_forgets_[a.node] == forgets[a.node]) layout_answers_[a.node] = a.otherwise;
    said[a.node] = std::move(a.otherwise);
  }
  std::string why;
  for (std::string& otherwise : said)
    if (why.empty()) why = std::move(otherwise);
  const bool agrees = why.empty();
  if (!agrees && why != layout_complaint_)
    log("Cluster: ERROR — the node set is laid out otherwise: " + why + "; no repair writes until it agrees");
  layout_complaint_ = agrees ? std::string() : why;
  return agrees;
}

void Cluster::purgeLeftoverSessionGroups() {
  size_t purged = 0;
  for (uint64_t gid : store_->list_groups()) {
    // A group that holds a removal keeps it: dropping the removal here could let an older copy
    // on other nodes read as whole again (a logout undone). The node spreads it instead.
    if (durableRemovalHeld(gid)) {
      noteRemoval(gid);
      continue;
    }
    std::vector<uint8_t> block;
    if (!store_->fetch(gid, 0, block)) continue;
    if (block.size() > 11 && std::memcmp(block.data() + 8, SessionBlock::SESSION_MAGIC, 4) == 0) {
      store_->remove_group(gid);
      ++purged;
    }
  }
  if (purged > 0) log("Cluster: purged " + std::to_string(purged) + " old session groups from file store");
  if (store_->vacuum()) log("Cluster: startup vacuum completed");
}

void Cluster::start() {
  if (running_.load()) return;
  if (!server_) throw std::logic_error("Cluster::start before init");
  // Threads of an earlier run that ended by itself (the server failed) are joined first.
  stop();
  running_.store(true);
  purgeLeftoverSessionGroups();
  server_thread_ = std::thread(&Cluster::server_loop, this);
  // Peers that probe this node right after start find it listening (or the server has failed).
  server_->wait_until_listening(std::chrono::seconds(5));
  health_monitor_thread_ = std::thread(&Cluster::health_monitor_loop, this);
  push_worker_thread_ = std::thread(&Cluster::push_worker_loop, this);
  session_cleanup_thread_ = std::thread(&Cluster::session_cleanup_loop, this);
}

void Cluster::server_loop() {
  try {
    server_->run();
  } catch (const halvix::NetException& e) {
    log(std::string("Cluster server error: ") + e.what());
  } catch (const std::exception& e) {
    log(std::string("Cluster server error: ") + e.what());
  } catch (...) {
    log("Cluster server error: unknown error");
  }
  stopRunning();
}

void Cluster::stopRunning() {
  running_.store(false);
  // Taking each lock once orders the flag before the notification, so that a thread about to
  // wait sees the flag or gets the wake-up.
  { std::lock_guard<std::mutex> lock(monitor_mutex_); }
  monitor_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(push_mutex_); }
  push_cv_.notify_all();
  drained_cv_.notify_all();
}

void Cluster::stop() {
  const bool anyThread = server_thread_.joinable() || health_monitor_thread_.joinable() ||
                         push_worker_thread_.joinable() || session_cleanup_thread_.joinable();
  if (!running_.load() && !anyThread) {
    joinTasks();
    ClusterBackend::finishRetrieves(*this);
    return;
  }
  stopRunning();
  if (server_) server_->stop();
  if (health_monitor_thread_.joinable()) health_monitor_thread_.join();
  if (push_worker_thread_.joinable()) push_worker_thread_.join();
  if (session_cleanup_thread_.joinable()) session_cleanup_thread_.join();
  if (server_thread_.joinable()) server_thread_.join();
  joinTasks();
  ClusterBackend::finishRetrieves(*this);  // cluster backends' retrieves on this node's read client
}

size_t Cluster::waitForPeers(int timeout_s) {
  if (!pclient_) return 0;
  const size_t k = cfg_.data_blocks;
  size_t best_online = 0;
  for (int elapsed = 0; elapsed < timeout_s && !pastDeadline(); ++elapsed) {
    try {
      // The first probe does not wait again for nodes the warm-up just found silent.
      quarnet::client::cluster_health h = pclient_->get_cluster_status(elapsed == 0);
      best_online = std::max(best_online, h.nodes_online);
      log("Cluster: " + std::to_string(h.nodes_online) + "/" + std::to_string(h.nodes_total) + " nodes online (" +
          std::to_string(elapsed) + "s/" + std::to_string(timeout_s) + "s)");
      if (session_client_) {
        try {
          quarnet::client::cluster_health sh = session_client_->get_cluster_status(true);
          log("Cluster: session_client " + std::to_string(sh.nodes_online) + "/" + std::to_string(sh.nodes_total) +
              " nodes online");
        } catch (...) {
        }
      }
      if (h.nodes_online >= n()) {
        log("Cluster: all nodes online");
        critical_.store(false);
        degraded_.store(false);
        return h.nodes_online;
      }
      if (h.nodes_online >= k) {
        log("Cluster: DEGRADED — " + std::to_string(h.nodes_online) + "/" + std::to_string(n()) +
            " nodes online, continuing");
        critical_.store(false);
        degraded_.store(true);
        return h.nodes_online;
      }
    } catch (const std::exception& e) {
      log(std::string("Cluster: peer probe failed: ") + e.what());
    }
    const auto wake = std::chrono::steady_clock::now() + timing_.peer_wait_step;
    std::this_thread::sleep_until(std::min(wake, deadline_.load()));
  }
  log("Cluster: FAILED — only " + std::to_string(best_online) + "/" + std::to_string(n()) + " nodes reachable after " +
      std::to_string(timeout_s) + "s (need " + std::to_string(k) + ")");
  return best_online;
}

size_t Cluster::pendingSessionPushes() {
  std::lock_guard<std::mutex> lock(push_mutex_);
  return push_queue_.size();
}

size_t Cluster::pendingDataPushes() {
  std::lock_guard<std::mutex> lock(push_mutex_);
  return data_push_queue_.size();
}

bool Cluster::forceSync() {
  std::unique_lock<std::mutex> lock(push_mutex_);
  flush_requested_ = true;
  // A batch in flight may have been taken before the entries this call is about.
  const uint64_t target = batches_done_ + (batches_in_flight_ > 0 ? 2 : 1);
  push_cv_.notify_one();
  auto drained = [this] { return push_queue_.empty() && data_push_queue_.empty() && batches_in_flight_ == 0; };
  auto over = [&] {
    return drained() || !running_.load() || critical_.load() || (batches_done_ >= target && batches_in_flight_ == 0) ||
           pastDeadline();
  };
  const auto until = deadline_.load();
  if (until == std::chrono::steady_clock::time_point::max()) drained_cv_.wait(lock, over);
  else drained_cv_.wait_until(lock, until, over);
  const uint64_t drops = dropped_sessions_.load() + dropped_data_.load();
  const bool clean = drained() && drops == drops_reported_;
  drops_reported_ = drops;
  return clean;
}

}  // namespace ostrel
