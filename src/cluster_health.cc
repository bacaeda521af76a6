// The health monitor: probes, the three health states, dead-node marking, the local store
// probe, recovery and the periodic rebalance; and the tracking of the tasks it starts.
//
// health_monitor_thread_ runs health_monitor_loop; it holds monitor_mutex_ only for its timed
// wait and no lock while probing. The tasks it starts (recovery scrub, periodic rebalance) run
// on threads kept in tasks_ (tasks_mutex_, held only to add or collect a thread) and joined by
// stop(); they take scrub_mutex_ with try-to-lock, then the cluster-wide scrub lock.

#include <exception>

#include "cluster_node.h"

namespace ostrel {

namespace {

constexpr uint64_t kProbeGroup = 0;
constexpr uint32_t kProbeBlock = 0xFFFFFFFF;

}  // namespace

bool Cluster::probeLocalStore() {
  try {
    const uint8_t probe = 0x01;
    const bool ok = store_->store(kProbeGroup, kProbeBlock, &probe, 1);
    if (ok) store_->remove_group(kProbeGroup);
    return ok;
  } catch (...) {
    return false;
  }
}

void Cluster::healthProbe(int& healthy_cycles, bool first) {
  const size_t k = cfg_.data_blocks;
  try {
    // The first probe follows the clients' warm-up, which just found the silent nodes: they
    // are not waited for again (the clients' own probes see them answer).
    const quarnet::client::cluster_health status = pclient_->get_cluster_status(first);
    const size_t online = status.nodes_online;
    if (session_client_) {
      std::vector<bool> answered(n(), false);
      for (const auto& s : status.node_statuses)
        if (s.index < answered.size()) answered[s.index] = true;
      for (size_t i = 0; i < n(); ++i) {
        if (answered[i]) continue;
        session_client_->mark_node_dead(i);
        if (session_read_client_) session_read_client_->mark_node_dead(i);
        if (read_client_) read_client_->mark_node_dead(i);
      }
    }
    bool store_ok = true;
    if (store_) {
      store_ok = probeLocalStore();
      if (!store_ok && !critical_.load()) log("Cluster: CRITICAL — local store not writable");
    }
    const bool was_critical = critical_.load();
    // Nodes that answer again are still marked dead in the other clients until their own probe
    // comes round; a push worker let loose by the state change would spend its attempts on
    // them. They are marked alive there first (asking nothing: a node still silent would cost
    // each client a connect timeout).
    if (store_ok && online >= k && (degraded_.load() || was_critical)) reviveAnsweringNodes(status);
    const std::string counts = std::to_string(online) + "/" + std::to_string(n());
    if (!store_ok) {
      degraded_.store(true);
      critical_.store(true);
    } else if (online >= n()) {
      if (degraded_.load()) {
        recovery_epoch_.fetch_add(1);
        if (domains_ready_.load()) {
          log("Cluster: recovered — all " + counts + " nodes online, starting scrub");
          startTask(&Cluster::recoveryScrubTask);
        } else {
          log("Cluster: recovered — all " + counts + " nodes online (scrub deferred — domains not ready)");
        }
        healthy_cycles = 0;
      }
      degraded_.store(false);
      critical_.store(false);
      if (++healthy_cycles >= timing_.rebalance_interval) {
        healthy_cycles = 0;
        startTask(&Cluster::rebalanceTask);
      }
    } else if (online < k) {
      if (!critical_.load())
        log("Cluster: CRITICAL — only " + counts + " nodes online (need " + std::to_string(k) + ")");
      degraded_.store(true);
      critical_.store(true);
    } else {
      if (was_critical) log("Cluster: recovering — " + counts + " nodes online (was CRITICAL)");
      else if (!degraded_.load()) log("Cluster: DEGRADED — " + counts + " nodes online");
      degraded_.store(true);
      critical_.store(false);
      healthy_cycles = 0;
    }
  } catch (const std::exception& e) {
    if (!critical_.load()) log(std::string("Cluster: health probe failed: ") + e.what());
    degraded_.store(true);
    critical_.store(true);
  }
}

void Cluster::reviveAnsweringNodes(const quarnet::client::cluster_health& status) {
  for (quarnet::client* c : {session_client_.get(), session_read_client_.get(), read_client_.get()}) {
    if (c == nullptr) continue;
    for (const auto& s : status.node_statuses) c->mark_node_alive(s.index);
  }
}

void Cluster::health_monitor_loop() {
  bool first = true;
  int healthy_cycles = 0;
  while (running_.load()) {
    if (!first) {
      std::unique_lock<std::mutex> lock(monitor_mutex_);
      const auto interval = (degraded_.load() || critical_.load()) ? timing_.degraded_probe_interval
                                                                   : timing_.healthy_probe_interval;
      monitor_cv_.wait_for(lock, interval, [this] { return !running_.load(); });
    }
    const bool first_probe = first;
    first = false;
    if (!running_.load() || !pclient_) continue;
    try {
      healthProbe(healthy_cycles, first_probe);
    } catch (...) {
    }
  }
}

void Cluster::startTask(void (Cluster::*body)()) {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  if (!running_.load()) return;
  // Tasks that ended are joined here, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([this, body, done] {
                          try {
                            (this->*body)();
                          } catch (...) {
                          }
                          done->store(true);
                        }),
                        done});
}

void Cluster::joinTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

void Cluster::recoveryScrubTask() { scrub(); }

void Cluster::rebalanceTask() {
  std::unique_lock<std::mutex> lock(scrub_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !pclient_) return;
  bool locked = false;
  try {
    locked = pclient_->try_scrub_lock(300);
  } catch (...) {
  }
  if (!locked) return;
  // Asked with the lease taken, as the scrub does (a node restarted since shows itself then).
  if (layoutAgrees()) {
    scrub_running_.store(true);
    try {
      const quarnet::client::rebalance_result r = pclient_->rebalance();
      if (r.rebalanced != 0) {
        log("Cluster: periodic rebalance moved " + std::to_string(r.rebalanced) + " group(s)");
        pclient_->vacuum_all_nodes();
      }
    } catch (...) {
    }
    scrub_running_.store(false);
  }
  try {
    pclient_->release_scrub_lock();
  } catch (...) {
  }
}

}  // namespace ostrel
