#pragma once
// The block store a cluster node's block server is given. It routes every call either to the
// node's durable store or to its memory session store, by whether the block's group id has been
// marked as a session group, so that session blocks arriving from peers live only in memory on
// this node and stay out of the durable store's listings and counts.
//
// Threads: every operation may be called from any thread. sg_mutex_ guards the set of marks
// only; the routing check and the routed call are two steps, so a mark that lands between them
// lets that one call reach the store chosen before. The wrapped stores are safe for concurrent
// calls on their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "quarnet.h"

namespace ostrel {

class session_intercepting_store : public quarnet::block_store {
 public:
  session_intercepting_store(std::shared_ptr<quarnet::block_store> inner,
                             std::shared_ptr<quarnet::memory_block_store> session_store);
  ~session_intercepting_store() override = default;

  // Marks a group id as a session group: from now on its blocks go to the session store.
  void mark_session_group(uint64_t group_id);
  bool is_session_group(uint64_t group_id);
  // Before the server runs: fn is called with the group id of every removal block (a block
  // whose prefix flags a removal) this store takes, on the thread that stores it. Removals
  // written by any client of the set reach this node here, so the node learns which removals
  // it holds and can spread them to nodes that missed them.
  void set_removal_observer(std::function<void(uint64_t)> fn) { removal_observer_ = std::move(fn); }

  bool store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) override;
  bool fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) override;
  bool fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail, std::vector<uint8_t>& out,
                  size_t& size) override;
  // A marked group loses its mark and its session-store blocks; blocks of that id that reached
  // the durable store before the mark stay there.
  bool remove_group(uint64_t group_id) override;
  std::vector<uint32_t> list_blocks(uint64_t group_id) override;
  // Counts and listings are the durable store's: session groups are never counted or listed.
  uint32_t total_blocks() override;
  uint32_t total_groups() override;
  std::vector<uint64_t> list_groups() override;
  // Compacts the durable store. The cluster-wide vacuum asked for after a rebalance or a repair
  // reaches a peer only through its block server, whose store is this interceptor; without
  // passing it on, no peer's durable store would ever be compacted. The memory session store
  // frees its blocks when they are removed and needs no compaction.
  bool vacuum() override;

 private:
  quarnet::block_store& route(uint64_t group_id);

  std::function<void(uint64_t)> removal_observer_;  // set before use, then read-only
  std::shared_ptr<quarnet::block_store> inner_;
  std::shared_ptr<quarnet::memory_block_store> session_store_;
  std::mutex sg_mutex_;
  std::set<uint64_t> session_groups_;  // guarded by sg_mutex_
};

}  // namespace ostrel
