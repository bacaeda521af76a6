// The scrub while no cluster-backed domain is known in the process: nothing is checked and no
// orphan is removed, whatever the host declared; and one scrub at a time per node.

#include <gtest/gtest.h>

#include "cluster_test_support.h"

namespace ostrel {
namespace {

TEST(ClusterScrub, WithoutKnownDomainsNothingIsCheckedOrRemoved) {
  cluster_test::ThreeNodes nodes;
  nodes.startAll();
  ASSERT_TRUE(nodes.settle());
  const std::vector<uint8_t> data(300, 3);
  nodes[0].getClient()->store(0x77, data.data(), data.size());
  nodes[0].setDomainsReady();

  const Cluster::ScrubResult r = nodes[0].scrub();
  EXPECT_EQ(r.groups_checked, 0u);
  EXPECT_EQ(r.groups_repaired, 0u);
  EXPECT_EQ(r.groups_failed, 0u);
  EXPECT_TRUE(nodes.log(0).has("[SCRUB] skipping 1 orphaned groups — domains not ready yet")) << nodes.log(0).all();
  EXPECT_TRUE(nodes.log(0).has("[SCRUB] found 0 data groups across 3 nodes (skipped 0 session groups, removed 1 orphaned)"));
  EXPECT_TRUE(nodes.log(0).has("[SCRUB] complete: checked=0 repaired=0 failed=0"));
  EXPECT_EQ(nodes[1].getReadClient()->retrieve(0x77), data) << "the orphan stays";
  EXPECT_FALSE(nodes[0].isScrubRunning());
}

TEST(ClusterScrub, ASecondScrubOnTheSameNodeSkips) {
  cluster_test::ThreeNodes nodes;
  nodes.startAll();
  ASSERT_TRUE(nodes.settle());
  std::unique_lock<std::mutex> held = nodes[0].tryScrubLock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_EQ(nodes[0].scrub().groups_checked, 0u);
  EXPECT_TRUE(nodes.log(0).has("[SCRUB] skipped — another scrub/rebalance is already running"));
  held.unlock();
  nodes[0].scrub();
  EXPECT_TRUE(nodes.log(0).has("[SCRUB] complete: checked=0 repaired=0 failed=0"));
}

}  // namespace
}  // namespace ostrel
