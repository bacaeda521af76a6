#pragma once
// Helpers of the erasure-code fault table and the nine-node simulation: a set of loopback nodes
// over plain TCP whose stores count the writes they take, the faults a test puts into one node's
// block of a group, and the settings the long runs under scripts/reliability/ pass in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarnet.h"
#include "quarnet_node_ops.h"
#include "quarnet_test_support.h"

namespace quarnet_fault {

// A memory store that counts the blocks written to it and the groups dropped from it.
class counting_store : public quarnet::memory_block_store {
 public:
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> removals{0};
  bool store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) override {
    ++writes;
    return memory_block_store::store(group_id, block_index, data, len);
  }
  bool remove_group(uint64_t group_id) override {
    ++removals;
    return memory_block_store::remove_group(group_id);
  }
};

// `count` nodes on loopback ports, each a server in front of a counting memory store.
class node_set {
 public:
  explicit node_set(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      nodes_.push_back(std::make_unique<quarnet_test::node>(std::make_shared<counting_store>()));
      nodes_.back()->start();
    }
  }
  size_t size() const { return nodes_.size(); }
  counting_store& store(size_t i) { return static_cast<counting_store&>(*nodes_[i]->store()); }
  quarnet_test::node& node(size_t i) { return *nodes_[i]; }

  // A client over every node. It sees a stopped node at once (the connection is refused) and
  // a restarted one at its next status probe (all_seen_by). The connect timeout is long: a node
  // that a loaded machine (or a sanitizer) slows down must not count as stopped. The client's
  // own background probe is kept out of the way: a ping it sent while a node was still stopped
  // would mark the node dead again just after a status probe saw it back.
  std::unique_ptr<quarnet::client> client(size_t k, size_t m) {
    std::vector<quarnet::client::node_info> infos;
    for (auto& n : nodes_) infos.push_back(n->info());
    auto c = std::make_unique<quarnet::client>(k, m, infos);
    c->set_tls("");
    c->set_connect_timeout(std::chrono::seconds(10));
    c->set_probe_interval(std::chrono::hours(1));
    return c;
  }
  // The node comes back on its port with an empty store: a wiped disk, or a new machine in its
  // place.
  void replace(size_t i) {
    nodes_[i]->stop();
    nodes_[i]->replace_store(std::make_shared<counting_store>());
    nodes_[i]->start();
  }
  // Probes until the client sees every node answer; false when they did not within the deadline.
  bool all_seen_by(quarnet::client& c, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      try {
        if (c.get_cluster_status().nodes_online == size()) return true;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void reset_counts() {
    for (size_t i = 0; i < size(); ++i) {
      store(i).writes = 0;
      store(i).removals = 0;
    }
  }

 private:
  std::vector<std::unique_ptr<quarnet_test::node>> nodes_;
};

// What a node may hold in place of its correct block of a group.
enum class fault { missing, bit_flip, short_block, stale_generation, other_group };
constexpr fault kFaults[] = {fault::missing, fault::bit_flip, fault::short_block, fault::stale_generation,
                             fault::other_group};

inline const char* fault_name(fault f) {
  switch (f) {
    case fault::missing: return "missing";
    case fault::bit_flip: return "bit_flip";
    case fault::short_block: return "short";
    case fault::stale_generation: return "stale_generation";
    case fault::other_group: return "other_group";
  }
  return "?";
}

// The blocks one node held of a group before the fault: its correct (newest) block, its block
// of the write before, and the block of the same index of another group.
struct held_blocks {
  std::vector<uint8_t> correct;
  std::vector<uint8_t> previous;
  std::vector<uint8_t> foreign;
};

// Replaces everything the node holds of the group by the faulty block: none, the correct one
// with bit `bit` flipped (counted from the block's first byte, taken modulo its length), its
// first `cut` bytes (modulo its length), the previous write's block, or another group's block.
inline void inject(quarnet::block_store& store, uint64_t group_id, uint32_t index, fault f, const held_blocks& held,
                   uint64_t bit, uint64_t cut) {
  store.remove_group(group_id);
  std::vector<uint8_t> bytes;
  switch (f) {
    case fault::missing: return;
    case fault::bit_flip:
      bytes = held.correct;
      bit %= bytes.size() * 8;
      bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      break;
    case fault::short_block:
      bytes.assign(held.correct.begin(), held.correct.begin() + static_cast<long>(cut % held.correct.size()));
      break;
    case fault::stale_generation: bytes = held.previous; break;
    case fault::other_group: bytes = held.foreign; break;
  }
  store.store(group_id, index, bytes.data(), bytes.size());
}

// The newest valid block a node holds of an index, as a reader is served it; empty when none.
inline std::vector<uint8_t> newest_block(quarnet::block_store& store, uint64_t group_id, uint32_t index) {
  std::vector<uint8_t> out;
  if (!quarnet::detail::get_block(store, group_id, index, false, out)) out.clear();
  return out;
}

// A setting of the long runs, from the environment; `fallback` when unset. The test command
// sets none of them, so it replays the same cases every time.
inline uint64_t setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 0);
}

}  // namespace quarnet_fault
