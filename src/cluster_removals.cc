// Removals a node keeps spreading until every node holds them.
//
// A removal (a logout above all) is a write like any other: it returns once k nodes took it. A
// node that was away at that moment still holds the session's older write, and each node that
// took the removal keeps the older write beside it in its second slot. Should one of those
// nodes then lose its store (a memory store restarted), k blocks of the older write would be
// found again and the session would read as live. So every node notes the removals it learns
// of and, on the sweep thread, spreads each with its own generation (nothing new is written, so
// this is safe for any group) until every node holds it; the periodic rebalance then drops the
// group everywhere.
//
// removals_mutex_ guards the pending set only; it is never held over a network call. noteRemoval
// runs on server connection threads (through the interceptor's observer), on callers' threads
// and at start; spreadRemovals on the sweep thread or a test's.

#include <cstring>
#include <exception>

#include "cluster_node.h"

namespace ostrel {

void Cluster::noteRemoval(uint64_t gid) {
  std::lock_guard<std::mutex> lock(removals_mutex_);
  auto found = removals_.find(gid);
  if (found != removals_.end()) return;
  if (removals_.size() >= kMaxPendingRemovals) {
    // The oldest noted goes: the periodic rebalance spreads it in its time.
    auto oldest = removals_.begin();
    for (auto it = removals_.begin(); it != removals_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    removals_.erase(oldest);
  }
  removals_.emplace(gid, ++removal_order_);
}

size_t Cluster::pendingRemovals() {
  std::lock_guard<std::mutex> lock(removals_mutex_);
  return removals_.size();
}

size_t Cluster::spreadRemovals() {
  std::vector<uint64_t> groups;
  {
    std::lock_guard<std::mutex> lock(removals_mutex_);
    for (const auto& entry : removals_) groups.push_back(entry.first);
  }
  if (groups.empty() || !pclient_ || critical_.load()) return groups.size();
  // A node the clients stopped asking after it failed to answer is what a removal waits for:
  // a status probe asks every node again and takes back those that answer now.
  for (quarnet::client* client : {pclient_.get(), session_client_.get()}) {
    try {
      client->get_cluster_status();
    } catch (const std::exception&) {
    }
  }
  for (uint64_t gid : groups) {
    if (!running_.load()) break;
    // The group lives where this node's own reads of it look: a session group in the memory
    // session store, any other group in the durable store.
    const bool session = interceptor_ && interceptor_->is_session_group(gid);
    quarnet::client& client = session ? *session_client_ : *pclient_;
    bool done = false;
    try {
      done = client.spread_removal(gid);
    } catch (const std::exception&) {
      // No whole write can be read now (too few nodes answer): try again next pass.
    }
    if (!done) continue;
    std::lock_guard<std::mutex> lock(removals_mutex_);
    removals_.erase(gid);
  }
  return pendingRemovals();
}

bool Cluster::durableRemovalHeld(uint64_t gid) {
  for (uint32_t index : store_->list_blocks(gid)) {
    std::vector<uint8_t> prefix;
    size_t size = 0;
    if (!store_->fetch_ends(gid, index, 8, 0, prefix, size)) continue;
    if (prefix.size() >= 8 && std::memcmp(prefix.data(), "QNB", 3) == 0 && (prefix[7] & 0x01) != 0) return true;
  }
  return false;
}

}  // namespace ostrel
