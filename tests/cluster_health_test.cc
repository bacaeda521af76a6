// The health monitor: a local store that refuses writes makes the node critical while every
// peer answers, once announced; it recovers when the store accepts writes again. The other
// transitions (degraded, critical, recovering, recovered with or without the scrub) are driven
// by the three-node session tests.

#include <gtest/gtest.h>

#include "cluster_test_support.h"

namespace ostrel {
namespace {

using cluster_test::eventually;

// A memory store whose writes can be refused.
class RefusingStore : public quarnet::memory_block_store {
 public:
  bool store(uint64_t g, uint32_t i, const uint8_t* d, size_t n) override {
    return !refuse.load() && quarnet::memory_block_store::store(g, i, d, n);
  }
  std::atomic<bool> refuse{true};
};

TEST(ClusterHealth, UnwritableLocalStoreIsCriticalWhilePeersAnswer) {
  cluster_test::ThreeNodes nodes;
  auto refusing = std::make_shared<RefusingStore>();
  nodes.start(0, cluster_test::fastTiming(), [&](Cluster& c) { ClusterTestPeer::replaceProbedStore(c, refusing); });
  nodes.start(1);
  nodes.start(2);
  ASSERT_TRUE(eventually([&] { return nodes[1].getClient()->get_cluster_status().nodes_online == 3; }));
  ASSERT_TRUE(eventually([&] { return nodes[0].isCritical(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several probes with all peers up
  EXPECT_TRUE(nodes[0].isCritical());
  EXPECT_TRUE(nodes[0].isDegraded());
  EXPECT_EQ(nodes.log(0).count("Cluster: CRITICAL — local store not writable"), 1u) << nodes.log(0).all();

  const uint64_t epoch = nodes[0].getRecoveryEpoch();
  refusing->refuse = false;
  ASSERT_TRUE(eventually([&] { return !nodes[0].isCritical() && !nodes[0].isDegraded(); }));
  EXPECT_EQ(nodes[0].getRecoveryEpoch(), epoch + 1);
  EXPECT_TRUE(refusing->list_groups().empty()) << "the probe block is removed again";
}

TEST(ClusterHealth, PeriodicRebalanceRestoresALostBlockAfterHealthyProbes) {
  cluster_test::ThreeNodes nodes;
  ClusterTiming timing = cluster_test::fastTiming();
  timing.healthy_probe_interval = std::chrono::milliseconds(20);
  timing.rebalance_interval = 3;
  for (size_t i = 0; i < 3; ++i) nodes.start(i, timing);
  ASSERT_TRUE(nodes.settle());
  const uint64_t group = 0x5151;
  const std::vector<uint8_t> data(300, 9);
  nodes[0].getClient()->store(group, data.data(), data.size());
  // A rebalance that took its inventory while the store was under way may restore node 2's
  // block before it is lost below and log that move afterwards; so what counts is that the lost
  // block comes back, and that a move was logged after the loss.
  auto moves = [&] {
    size_t count = 0;
    for (size_t i = 0; i < 3; ++i) count += nodes.log(i).count("Cluster: periodic rebalance moved ");
    return count;
  };
  ASSERT_TRUE(nodes[2].getStore().remove_group(group));
  const size_t before = moves();
  EXPECT_TRUE(eventually([&] { return !nodes[2].getStore().list_blocks(group).empty(); })) << nodes.log(0).all();
  // The block lands before the rebalance that moved it logs the move.
  EXPECT_TRUE(eventually([&] { return moves() > before; })) << nodes.log(0).all();
  // Destroyed while rebalances keep coming: their tasks are joined with the node.
  nodes.destroy(0);
  nodes.destroy(1);
  nodes.destroy(2);
}

}  // namespace
}  // namespace ostrel
