// What an acknowledged store or removal promises, on three loopback nodes: a store that
// returned stays readable until a later one returns, whatever the writers' clocks say; a store
// that failed leaves the value before it; an acknowledged removal stays removed whatever nodes
// were away; rebalance never trades a newer write for the one it restores.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "quarnet.h"
#include "quarnet_block_layout.h"
#include "quarnet_node_ops.h"
#include "quarnet_test_support.h"

namespace {

using quarnet_test::pattern_bytes;
using namespace quarnet::detail;

// A memory store that runs a hook before a group is removed, to put a racing writer there.
class hooked_store : public quarnet::memory_block_store {
 public:
  std::function<void(uint64_t)> before_remove;
  bool remove_group(uint64_t group_id) override {
    if (before_remove) {
      auto hook = std::move(before_remove);
      before_remove = nullptr;
      hook(group_id);
    }
    return memory_block_store::remove_group(group_id);
  }
};

class AcknowledgedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& n : nodes_) {
      n = std::make_unique<quarnet_test::node>(std::make_shared<hooked_store>());
      n->start();
    }
  }
  void TearDown() override { set_wall_clock(nullptr); }

  std::unique_ptr<quarnet::client> make_client(size_t k, size_t m) {
    std::vector<quarnet::client::node_info> infos;
    for (auto& n : nodes_) infos.push_back(n->info());
    auto c = std::make_unique<quarnet::client>(k, m, infos);
    c->set_tls("");
    c->set_connect_timeout(std::chrono::milliseconds(300));
    c->set_probe_interval(std::chrono::milliseconds(10));
    return c;
  }
  void stop(std::initializer_list<size_t> which) {
    for (size_t i : which) nodes_[i]->stop();
  }
  // Restarts nodes; the client, which marked them dead, sees them again by a status probe.
  void start(std::initializer_list<size_t> which, quarnet::client* seen_by = nullptr) {
    for (size_t i : which) nodes_[i]->start();
    if (seen_by) seen_by->get_cluster_status();
  }
  hooked_store& store_of(size_t i) { return static_cast<hooked_store&>(*nodes_[i]->store()); }

  // Group ids divisible by 3 put block i on node i.
  static constexpr uint64_t kGroup = 3000;
  std::unique_ptr<quarnet_test::node> nodes_[3];
};

struct shape {
  size_t k, m;
};

class ClockSkew : public AcknowledgedWrites, public ::testing::WithParamInterface<shape> {};

// A writer whose clock runs ten minutes ahead reaches node 0 only. A later writer with the
// right time must still be able to store, and what it stored must be what is read.
TEST_P(ClockSkew, WriterAheadInTimeThatReachedOneNodeCostsNoLaterStore) {
  const auto [k, m] = GetParam();
  auto c = make_client(k, m);
  c->store(kGroup, pattern_bytes(700, 1));
  const int64_t now = wall_clock_us();
  set_wall_clock([now] { return now + int64_t{600} * 1'000'000; });
  stop({1, 2});
  try {
    c->store(kGroup, pattern_bytes(700, 2));  // with k = 1 it even succeeds
  } catch (const halvix::NetException&) {
  }
  start({1, 2}, c.get());
  set_wall_clock([now] { return now + 1000; });  // the right time, on another host

  auto later = make_client(k, m);
  later->store(kGroup, pattern_bytes(700, 3));
  EXPECT_EQ(later->retrieve(kGroup), pattern_bytes(700, 3));
  EXPECT_EQ(c->retrieve(kGroup), pattern_bytes(700, 3));
  auto result = later->rebalance();
  EXPECT_EQ(result.groups_failed, 0u);
  EXPECT_EQ(later->retrieve(kGroup), pattern_bytes(700, 3));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ClockSkew, ::testing::Values(shape{2, 1}, shape{1, 2}),
                         [](const auto& info) {
                           return "k" + std::to_string(info.param.k) + "m" + std::to_string(info.param.m);
                         });

// Two stores fail one after the other, each reaching a different single node; the value before
// them must still be readable.
TEST_F(AcknowledgedWrites, FailedStoresLeaveThePreviousValueReadable) {
  auto c = make_client(2, 1);
  c->store(kGroup, pattern_bytes(5000, 1));
  stop({1, 2});
  EXPECT_THROW(c->store(kGroup, pattern_bytes(5000, 2)), halvix::NetException);
  start({1, 2}, c.get());
  stop({0, 2});
  EXPECT_THROW(c->store(kGroup, pattern_bytes(5000, 3)), halvix::NetException);
  start({0, 2}, c.get());
  EXPECT_EQ(c->retrieve(kGroup), pattern_bytes(5000, 1));
  EXPECT_EQ(c->rebalance().groups_failed, 0u);
  EXPECT_EQ(c->retrieve(kGroup), pattern_bytes(5000, 1));
  // And the next store wins over both failed ones.
  c->store(kGroup, pattern_bytes(5000, 4));
  EXPECT_EQ(c->retrieve(kGroup), pattern_bytes(5000, 4));
}

// With k = 1 and m = 2 one node confirms a removal. The two nodes away during it come back
// with the old value; it must not be readable again, nor spread by rebalance.
TEST_F(AcknowledgedWrites, RemovalWithTwoNodesAwayStaysRemoved) {
  auto c = make_client(1, 2);
  c->store(kGroup, pattern_bytes(300, 1));
  stop({1, 2});
  c->remove(kGroup);
  start({1, 2}, c.get());
  EXPECT_TRUE(c->retrieve(kGroup).empty());
  EXPECT_EQ(c->rebalance().groups_failed, 0u);  // spreads the removal
  EXPECT_TRUE(c->retrieve(kGroup).empty());
  stop({0});  // the node that confirmed the removal
  EXPECT_TRUE(c->retrieve(kGroup).empty());
  start({0}, c.get());
  // Every node holds the removal now: the next rebalance drops the group everywhere.
  c->rebalance();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(store_of(i).total_groups(), 0u) << "node " << i;
  EXPECT_TRUE(c->retrieve(kGroup).empty());
  c->store(kGroup, pattern_bytes(300, 2));
  EXPECT_EQ(c->retrieve(kGroup), pattern_bytes(300, 2));
}

// Node 2 holds only a misplaced block. While rebalance repairs it, a writer stores a newer
// value. Whatever rebalance does, the newer value must keep all its blocks.
TEST_F(AcknowledgedWrites, RebalanceRacingAWriterKeepsTheNewerWrite) {
  auto c = make_client(2, 1);
  auto writer = make_client(2, 1);
  c->store(kGroup, pattern_bytes(2000, 1));
  std::vector<uint8_t> block;
  ASSERT_TRUE(store_of(0).fetch(kGroup, 0, block));
  store_of(2).remove_group(kGroup);
  ASSERT_TRUE(store_of(2).store(kGroup, 0, block.data(), block.size()));  // index 0 on node 2

  bool raced = false;
  store_of(2).before_remove = [&](uint64_t) {
    raced = true;
    writer->store(kGroup, pattern_bytes(2000, 2));
  };
  c->rebalance();
  const auto expected = pattern_bytes(2000, raced ? 2 : 1);
  EXPECT_EQ(c->retrieve(kGroup), expected);
  stop({0});
  EXPECT_EQ(c->retrieve(kGroup), expected);
}

// The node's side of the same rule: a rebuilt block never replaces a newer one, and a purge
// never drops a group that holds a newer block.
TEST(QuarnetNodeSlots, RebuiltBlocksAndPurgesNeverReplaceANewerWrite) {
  quarnet::memory_block_store store;
  auto block_of = [](uint64_t generation) {
    std::vector<uint8_t> b(kBlockOverhead + 4, 0x5A);
    block_meta meta;
    meta.k = 2;
    meta.m = 1;
    meta.index = 1;
    meta.group_id = 9;
    meta.generation = generation;
    meta.string_length = 8;
    seal_block(b.data(), 4, meta);
    return b;
  };
  auto put = [&](uint64_t generation, bool rebuilt) {
    auto b = block_of(generation);
    return put_block(store, 9, 1, b.data(), b.size(), rebuilt).outcome;
  };
  EXPECT_EQ(put(100, false), put_outcome::stored);
  EXPECT_TRUE(commit_write(store, 9, 100));
  EXPECT_EQ(put(300, false), put_outcome::stored);  // not committed yet
  EXPECT_EQ(put(200, false), put_outcome::kept);    // older than what is held: the writer goes again
  EXPECT_EQ(put(200, true), put_outcome::stored);   // rebuilt: replaces 100, keeps 300
  EXPECT_EQ(put(50, true), put_outcome::kept);
  std::vector<uint8_t> newest;
  ASSERT_TRUE(get_block(store, 9, 1, false, newest));
  EXPECT_EQ(newest, block_of(300));
  EXPECT_EQ(get_every_block(store, 9, 1).size(), 2u);
  EXPECT_FALSE(purge_group(store, 9, 200));
  EXPECT_EQ(store.total_groups(), 1u);
  EXPECT_TRUE(purge_group(store, 9, 300));
  EXPECT_EQ(store.total_groups(), 0u);
}

// A write that fails half-way never costs the committed one: the node keeps it beside the
// newest block until a newer write is committed.
TEST(QuarnetNodeSlots, CommittedBlockSurvivesAnyNumberOfFailedWrites) {
  quarnet::memory_block_store store;
  auto put = [&](uint64_t generation) {
    std::vector<uint8_t> b(kBlockOverhead + 4, 0x11);
    block_meta meta;
    meta.k = 1;
    meta.group_id = 4;
    meta.generation = generation;
    meta.string_length = 4;
    seal_block(b.data(), 4, meta);
    return put_block(store, 4, 0, b.data(), b.size(), false).outcome;
  };
  ASSERT_EQ(put(10), put_outcome::stored);
  ASSERT_TRUE(commit_write(store, 4, 10));
  for (uint64_t g = 11; g < 15; ++g) ASSERT_EQ(put(g), put_outcome::stored);
  ASSERT_EQ(put(20), put_outcome::stored);
  ASSERT_TRUE(commit_write(store, 4, 20));
  for (uint64_t g = 21; g < 25; ++g) ASSERT_EQ(put(g), put_outcome::stored);
  std::set<uint64_t> held;
  for (const auto& b : get_every_block(store, 4, 0)) {
    uint64_t g = 0;
    ASSERT_TRUE(claimed_generation(b.data(), b.size(), g));
    held.insert(g);
  }
  EXPECT_EQ(held, (std::set<uint64_t>{20, 24}));
}

}  // namespace
