// Listing the sessions of the cluster and the sweep of expired ones; taking over the blocks of
// a session group that peers left in this node's durable store.
//
// session_cleanup_thread_ runs session_cleanup_loop: it sleeps in steps on monitor_cv_ (so that
// stop() wakes it) and then runs one pass without any lock of its own; marks go through the
// interceptor's sg_mutex_. listAllSessions runs on the caller's thread, also lock-free.

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "cluster_node.h"

namespace ostrel {

namespace {

// Calls fn(group id, session) for each of the groups whose block decodes as a session block. A
// group whose fn throws is passed over, and so is one that cannot be read unless whole: then
// its failure ends the walk, since the group may hold a session.
template <class Fn>
void eachSession(quarnet::client& reader, const std::set<uint64_t>& groups, Fn fn, bool whole = false) {
  for (uint64_t gid : groups) {
    std::vector<unsigned char> block;
    try {
      block = reader.retrieve(gid);
    } catch (const std::exception& e) {
      if (whole) throw std::runtime_error("group " + std::to_string(gid) + " cannot be read: " + e.what());
      continue;
    }
    try {
      if (block.empty()) continue;
      Cluster::SessionInfo info;
      if (!SessionBlock::deserialize(block, info.sid, info.uid, info.did, info.members, info.username,
                                     info.gpo_results, info.created_at))
        continue;
      fn(gid, info);
    } catch (...) {
    }
  }
}

}  // namespace

std::set<uint64_t> Cluster::listAllGroups() {
  std::set<uint64_t> all;
  const quarnet::client::cluster_health health = session_read_client_->get_cluster_status();
  for (size_t i = 0; i < health.nodes_total; ++i) {
    std::vector<uint64_t> groups;
    if (session_read_client_->list_groups_on_node(i, groups)) all.insert(groups.begin(), groups.end());
  }
  return all;
}

void Cluster::adoptSessionGroup(uint64_t gid) {
  if (!interceptor_ || interceptor_->is_session_group(gid)) return;
  const std::vector<uint32_t> blocks = store_->list_blocks(gid);
  if (blocks.empty()) return;
  // Mark first, so that blocks peers send from now on go to the session store, then move what
  // the durable store already holds; a block that arrived after the mark is newer and stays.
  interceptor_->mark_session_group(gid);
  std::vector<uint32_t> present = session_store_->list_blocks(gid);
  for (uint32_t index : blocks) {
    bool newer = false;
    for (uint32_t p : present) newer = newer || p == index;
    std::vector<uint8_t> block;
    if (!newer && store_->fetch(gid, index, block)) session_store_->store(gid, index, block.data(), block.size());
  }
  store_->remove_group(gid);
}

void Cluster::listAllSessions(std::vector<SessionInfo>& out) {
  out.clear();
  if (!session_read_client_) return;
  try {
    std::set<std::string> seen;
    eachSession(*session_read_client_, listAllGroups(), [&](uint64_t, SessionInfo& info) {
      if (!info.sid.empty() && seen.insert(info.sid.c_str()).second) out.push_back(std::move(info));
    });
  } catch (...) {
  }
}

void Cluster::listLiveSessions(std::vector<SessionInfo>& out) {
  out.clear();
  if (!session_read_client_) throw std::runtime_error("this node has no peers to list sessions from");
  // Every group with a whole write has blocks on k nodes, so some node of any n - k + 1 lists
  // it: fewer answering nodes could leave sessions out of the listing unseen.
  const size_t needed = std::max(cfg_.data_blocks, n() - cfg_.data_blocks + 1);
  std::set<uint64_t> groups;
  size_t listed = 0;
  // Nodes known to be silent are passed over; only when too few answer are they all probed
  // (one connect timeout), and those that answer again asked too.
  for (int pass = 0; pass < 2 && listed < needed; ++pass) {
    if (pass == 1) session_read_client_->get_cluster_status();  // throws when no node answers
    for (size_t i = 0; i < peer_count_; ++i) {
      std::vector<uint64_t> ids;
      if (!session_read_client_->list_groups_on_node(i, ids)) continue;
      ++listed;
      groups.insert(ids.begin(), ids.end());
    }
    if (listed < needed) {
      listed = 0;
      groups.clear();
    }
  }
  if (listed < needed)
    throw std::runtime_error("too few of the " + std::to_string(peer_count_) + " nodes answered, " +
                             std::to_string(needed) + " needed for a whole listing");
  std::set<std::string> seen;
  const int64_t now = timing_.clock->unixSeconds();
  eachSession(*session_read_client_, groups, [&](uint64_t, SessionInfo& info) {
    if (info.created_at > 0 && now - info.created_at > timing_.session_ttl_seconds) return;
    if (!info.sid.empty() && seen.insert(info.sid.c_str()).second) out.push_back(std::move(info));
  }, true);
}

size_t Cluster::sweepExpiredSessions() {
  if (critical_.load() || !session_read_client_) return 0;
  size_t removed = 0;
  try {
    const int64_t now = timing_.clock->unixSeconds();
    eachSession(*session_read_client_, listAllGroups(), [&](uint64_t gid, const SessionInfo& info) {
      // Only a group whose block decoded as a session block is taken for a session group:
      // the listings hold the peers' ordinary data groups too, which must stay durable.
      adoptSessionGroup(gid);
      if (info.created_at > 0 && now - info.created_at > timing_.session_ttl_seconds) {
        session_client_->remove(gid);
        ++removed;
      }
    });
    if (removed > 0) log("[CLUSTER-SESSION] cleanup: removed " + std::to_string(removed) + " expired sessions");
  } catch (const std::exception& e) {
    log(std::string("[CLUSTER-SESSION] cleanup error: ") + e.what());
  }
  return removed;
}

void Cluster::session_cleanup_loop() {
  while (running_.load()) {
    for (int i = 0; i < timing_.sweep_steps && running_.load(); ++i) {
      {
        std::unique_lock<std::mutex> lock(monitor_mutex_);
        monitor_cv_.wait_for(lock, timing_.sweep_step, [this] { return !running_.load(); });
      }
      // Between the sweep's passes, removals that some node may lack are spread.
      const auto now = std::chrono::steady_clock::now();
      if (running_.load() && now - last_spread_ >= timing_.removal_spread_interval) {
        last_spread_ = now;
        try {
          spreadRemovals();
        } catch (...) {
        }
      }
    }
    if (!running_.load()) break;
    try {
      sweepExpiredSessions();
    } catch (...) {
    }
  }
}

}  // namespace ostrel
