// The scrub while no cluster-backed domain is known in the process: nothing is checked and no
// orphan is removed, whatever the host declared; and one scrub at a time per node. Then the
// scrub with a cluster-backed domain opened in the process: a data operation group is an orphan
// kept until the domains are ready, a domain group missing on one node is rewritten, one that
// reads back too small is counted as failed and kept. A repair only adds the missing blocks of
// the same write; and with the domains ready only groups that decode as data operations are
// removed as orphans, never a manifest of a domain this process did not open.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "cluster_backend_testing.h"
#include "cluster_test_support.h"
#include "domain_manifest.h"
#include "quarnet_node_ops.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using testing_support::createUser;
using testing_support::idFrom;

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

// A process that takes the set for another layout (another k and m, the peers in another order)
// would rebuild blocks at places no node reads: its scrub writes nothing and says why, once.
TEST(ClusterScrub, AProcessThatTakesTheSetForAnotherLayoutRepairsNothing) {
  cluster_test::ThreeNodes nodes;
  nodes.startAll();
  ASSERT_TRUE(nodes.settle());
  std::string why;
  EXPECT_TRUE(nodes[0].checkLayout(why)) << why;

  ClusterConfig otherK = nodes.config(0), otherOrder = nodes.config(0);
  otherK.data_blocks = 1;
  otherK.parity_blocks = 2;
  std::swap(otherOrder.peers[0], otherOrder.peers[2]);
  for (ClusterConfig cfg : {otherK, otherOrder}) {
    cfg.port = 0;  // a client of the set, not one of its nodes
    Cluster odd;
    cluster_test::LogLines lines;
    odd.setLogObserver([&lines](const std::string& line) { lines.add(line); });
    odd.init(cfg);
    EXPECT_FALSE(odd.checkLayout(why));
    EXPECT_NE(why.find(" is node "), std::string::npos) << why;
    odd.setDomainsReady();
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(odd.scrub().groups_checked, 0u);
    EXPECT_EQ(lines.count("Cluster: ERROR — the node set is laid out otherwise: "), 1u) << lines.all();
    EXPECT_TRUE(lines.has("[SCRUB] skipped — the node set is laid out otherwise")) << lines.all();
  }
}

// A node's layout is fixed while it runs: a scrub asks each node once and keeps the answer (a
// node that told another layout meanwhile is not asked again), until the node is restarted:
// then the next scrub asks it again, finds the other layout, writes nothing and says so once.
TEST(ClusterScrub, ANodeIsAskedItsLayoutOnceUntilItIsRestarted) {
  // Once settled, no node probes another on its own (nor rebalances): only the scrubs talk.
  ClusterTiming quiet = cluster_test::fastTiming();
  quiet.healthy_probe_interval = std::chrono::hours(1);
  quiet.rebalance_interval = 1000000;
  cluster_test::ThreeNodes nodes;
  for (size_t i = 0; i < 3; ++i) nodes.start(i, quiet);
  ASSERT_TRUE(nodes.settle());
  nodes[0].setDomainsReady();
  const std::string otherwise = "Cluster: ERROR — the node set is laid out otherwise: ";
  nodes[0].scrub();
  // Told only to whoever asks from now on: the answer node 0 keeps stays the one it had.
  ClusterTestPeer::server(nodes[1]).set_layout(1, 2, 1, 3);
  nodes[0].scrub();
  EXPECT_EQ(nodes.log(0).count("[SCRUB] complete: "), 2u) << nodes.log(0).all();
  EXPECT_EQ(nodes.log(0).count(otherwise), 0u) << nodes.log(0).all();
  ClusterTestPeer::server(nodes[1]).set_layout(2, 1, 1, 3);

  // Restarted with k = 1, m = 2 on its old port, and scrubbed at once: no probe of node 0 needs
  // to have seen it go or come back.
  nodes.destroy(2);
  ClusterConfig other = nodes.config(2);
  other.data_blocks = 1;
  other.parity_blocks = 2;
  Cluster restarted;
  restarted.setTiming(quiet);
  restarted.setLogToStandardError(false);
  restarted.init(other);
  restarted.start();
  ASSERT_TRUE(cluster_test::eventually([&] { return cluster_test::listening(nodes.port(2)); }));
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(nodes[0].scrub().groups_checked, 0u);
  EXPECT_EQ(nodes.log(0).count(otherwise), 1u) << nodes.log(0).all();
  EXPECT_EQ(nodes.log(0).count(otherwise + "the node at 127.0.0.1:" + std::to_string(nodes.port(2)) +
                               " is node 3 of 3 with k = 1, m = 2; this client takes it for node 3 of 3 with k = 2, m = 1;"),
            1u)
      << nodes.log(0).all();
  EXPECT_EQ(nodes.log(0).count("[SCRUB] skipped — the node set is laid out otherwise"), 2u) << nodes.log(0).all();
  EXPECT_EQ(nodes.log(0).count("[SCRUB] complete: "), 2u) << nodes.log(0).all();
  restarted.stop();
}

// Three nodes without periodic rebalance (it would restore what the tests take away), node 0 as
// g_Cluster, one cluster-backed domain holding one user and one replicated data operation.
class ScrubWithDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterTiming timing = cluster_test::fastTiming();
    timing.rebalance_interval = 1000000;
    for (size_t i = 0; i < 3; ++i)
      nodes_.start(i, timing, [this, i](Cluster& c) {
        c.setLogObserver([this, i](const std::string& line) {
          nodes_.log(i).add(line);
          if (i == 0 && line.rfind("[SCRUB] found ", 0) == 0) holdFirstScrub();
        });
      });
    ASSERT_TRUE(nodes_.settle());
    g_Cluster = &nodes_[0];
    domain_ = cluster_backend_test::uniqueDomain("scrub");
    db_ = std::make_unique<AuthBackend>(2, "", domain_);
    createUser(*db_, idFrom(1), "ada");
    domainGid_ = hashUuids(reinterpret_cast<const unsigned char*>(domain_.data()), domain_.size());
    ASSERT_GE(nodes_[1].getReadClient()->retrieve(domainGid_).size(), 288u) << "the domain's manifest is stored";

    AuthData op(idFrom(1));
    AuthData::Record rec;
    std::strcpy(rec.fieldname, "username");
    rec.storage = TextStorage;
    unsigned char name[] = "ada";
    rec.datasize = sizeof name;
    rec.data = name;
    op.append(rec);
    nodes_[0].replicateOp(Create, domain_, idFrom(1), UserData, &op);
    const std::vector<unsigned char> block = DataOpBlock::serialize(Create, domain_, idFrom(1), UserData, &op);
    opGid_ = hashUuids(block.data(), block.size());
    ASSERT_FALSE(nodes_[1].getReadClient()->retrieve(opGid_).empty());
  }
  void TearDown() override {
    db_.reset();
    g_Cluster = nullptr;
    // The process-wide set of known domains forgets this one, so later tests see none.
    ClusterBackendTestPeer::detachCache(domain_);
  }

  static bool listed(Cluster& node, uint64_t gid) {
    const std::vector<uint64_t> groups = node.getStore().list_groups();
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
  }
  // Every block, slot and commit record node `node` holds of the group, by store index.
  static std::map<uint32_t, std::vector<uint8_t>> blocksOf(Cluster& node, uint64_t gid) {
    std::map<uint32_t, std::vector<uint8_t>> out;
    for (uint32_t index : node.getStore().list_blocks(gid)) node.getStore().fetch(gid, index, out[index]);
    return out;
  }
  static void expectResult(const Cluster::ScrubResult& r, size_t checked, size_t repaired, size_t failed) {
    EXPECT_EQ(r.groups_checked, checked);
    EXPECT_EQ(r.groups_repaired, repaired);
    EXPECT_EQ(r.groups_failed, failed);
  }

  // While hold_ is set, the first scrub that logs its "found" line waits there until
  // secondDone_; the node's scrub lock stays held meanwhile.
  void holdFirstScrub() {
    std::unique_lock<std::mutex> lock(latch_mutex_);
    if (!hold_) return;
    hold_ = false;
    firstInside_ = true;
    latch_cv_.notify_all();
    latch_cv_.wait(lock, [&] { return secondDone_; });
  }

  std::mutex latch_mutex_;
  std::condition_variable latch_cv_;
  bool hold_ = false;         // guarded by latch_mutex_
  bool firstInside_ = false;  // guarded by latch_mutex_
  bool secondDone_ = false;   // guarded by latch_mutex_
  cluster_test::ThreeNodes nodes_;
  std::string domain_;
  std::unique_ptr<AuthBackend> db_;
  uint64_t domainGid_ = 0;
  uint64_t opGid_ = 0;
};

TEST_F(ScrubWithDomain, DataOperationGroupIsAnOrphanKeptUntilDomainsAreReady) {
  const uint64_t epoch = nodes_[0].getRecoveryEpoch();
  expectResult(nodes_[0].scrub(), 1, 0, 0);
  cluster_test::LogLines& log = nodes_.log(0);
  EXPECT_TRUE(log.has("[SCRUB] skipping 1 orphaned groups — domains not ready yet")) << log.all();
  EXPECT_TRUE(log.has("[SCRUB] found 1 data groups across 3 nodes (skipped 0 session groups, removed 1 orphaned)"));
  EXPECT_TRUE(log.has("[SCRUB] complete: checked=1 repaired=0 failed=0"));
  EXPECT_FALSE(nodes_[1].getReadClient()->retrieve(opGid_).empty()) << "the orphan stays";

  nodes_[0].setDomainsReady();
  expectResult(nodes_[0].scrub(), 1, 0, 0);
  EXPECT_TRUE(log.has("[SCRUB] removing 1 orphaned groups")) << log.all();
  EXPECT_TRUE(nodes_[1].getReadClient()->retrieve(opGid_).empty()) << "the orphan is gone";
  EXPECT_GE(nodes_[1].getReadClient()->retrieve(domainGid_).size(), 288u) << "the domain stays";
  EXPECT_EQ(nodes_[0].getRecoveryEpoch(), epoch) << "nothing was repaired";
}

TEST_F(ScrubWithDomain, DomainGroupMissingOnOneNodeIsRewritten) {
  const std::vector<uint8_t> manifest = nodes_[1].getReadClient()->retrieve(domainGid_);
  ASSERT_TRUE(nodes_[2].getStore().remove_group(domainGid_));
  ASSERT_FALSE(listed(nodes_[2], domainGid_));
  const uint64_t epoch = nodes_[0].getRecoveryEpoch();

  expectResult(nodes_[0].scrub(), 1, 1, 0);
  cluster_test::LogLines& log = nodes_.log(0);
  const std::string id = std::to_string(domainGid_);
  EXPECT_TRUE(log.has("[SCRUB] group " + id + " present on 2/3 nodes — repairing")) << log.all();
  EXPECT_TRUE(log.has("[SCRUB] group " + id + " — repaired"));
  EXPECT_TRUE(log.has("[SCRUB] complete: checked=1 repaired=1 failed=0"));
  EXPECT_EQ(nodes_[0].getRecoveryEpoch(), epoch + 1);
  EXPECT_TRUE(listed(nodes_[2], domainGid_)) << "the missing node holds a block again";
  EXPECT_EQ(nodes_[2].getReadClient()->retrieve(domainGid_), manifest);
}

// With the node that lacks the group away, the repair can write no block: that is no repair.
TEST_F(ScrubWithDomain, ARepairThatWroteNoBlockIsCountedFailed) {
  const uint64_t epoch = nodes_[0].getRecoveryEpoch();
  nodes_.stop(2);

  expectResult(nodes_[0].scrub(), 1, 0, 1);
  cluster_test::LogLines& log = nodes_.log(0);
  EXPECT_TRUE(log.has("[SCRUB] group " + std::to_string(domainGid_) + " — repair wrote no block")) << log.all();
  EXPECT_TRUE(log.has("[SCRUB] complete: checked=1 repaired=0 failed=1"));
  EXPECT_EQ(nodes_[0].getRecoveryEpoch(), epoch) << "nothing was repaired";
}

TEST_F(ScrubWithDomain, DomainGroupThatReadsBackTooSmallIsCountedFailedAndKept) {
  const std::vector<uint8_t> small(100, 0xFE);
  nodes_[0].getClient()->store(domainGid_, small.data(), small.size());
  ASSERT_TRUE(nodes_[2].getStore().remove_group(domainGid_));

  expectResult(nodes_[0].scrub(), 1, 0, 1);
  cluster_test::LogLines& log = nodes_.log(0);
  EXPECT_TRUE(log.has("[SCRUB] group " + std::to_string(domainGid_) +
                      " — retrieved data too small (100 bytes), skipping (NOT removing)"))
      << log.all();
  EXPECT_TRUE(log.has("[SCRUB] complete: checked=1 repaired=0 failed=1"));
  EXPECT_EQ(nodes_[1].getReadClient()->retrieve(domainGid_), small) << "the group stays";
}

TEST_F(ScrubWithDomain, RepairAddsTheMissingBlocksWithoutRemovingOrRewritingTheGroup) {
  const std::vector<uint8_t> manifest = nodes_[1].getReadClient()->retrieve(domainGid_);
  const auto held0 = blocksOf(nodes_[0], domainGid_);
  const auto held1 = blocksOf(nodes_[1], domainGid_);
  ASSERT_FALSE(held0.empty());
  ASSERT_TRUE(nodes_[2].getStore().remove_group(domainGid_));

  expectResult(nodes_[0].scrub(), 1, 1, 0);
  EXPECT_TRUE(nodes_.log(0).has("[SCRUB] group " + std::to_string(domainGid_) + " — repaired")) << nodes_.log(0).all();
  EXPECT_EQ(blocksOf(nodes_[0], domainGid_), held0) << "no removal and no new write reached the nodes that held it";
  EXPECT_EQ(blocksOf(nodes_[1], domainGid_), held1);
  EXPECT_TRUE(listed(nodes_[2], domainGid_));
  ASSERT_TRUE(nodes_[0].getStore().remove_group(domainGid_));
  EXPECT_EQ(nodes_[2].getReadClient()->retrieve(domainGid_), manifest) << "the rebuilt block belongs to the same write";
}

TEST_F(ScrubWithDomain, NodeBackWithAnOlderWriteOfTheGroupIsBroughtUpToDate) {
  // Node 2 missed the newest write: it comes back holding the blocks of the one before.
  const auto older = blocksOf(nodes_[2], domainGid_);
  ASSERT_FALSE(older.empty());
  createUser(*db_, idFrom(2), "grace");
  const std::vector<uint8_t> newest = nodes_[1].getReadClient()->retrieve(domainGid_);
  ASSERT_TRUE(nodes_[2].getStore().remove_group(domainGid_));
  for (const auto& [index, block] : older) nodes_[2].getStore().store(domainGid_, index, block.data(), block.size());
  ASSERT_TRUE(listed(nodes_[2], domainGid_)) << "the group is listed on every node";

  expectResult(nodes_[0].scrub(), 1, 1, 0);
  EXPECT_TRUE(nodes_.log(0).has("[SCRUB] group " + std::to_string(domainGid_) + " — repaired")) << nodes_.log(0).all();
  // One more node lost: the two left hold the newest write.
  ASSERT_TRUE(nodes_[0].getStore().remove_group(domainGid_));
  EXPECT_EQ(nodes_[1].getReadClient()->retrieve(domainGid_), newest);

  expectResult(nodes_[1].scrub(), 1, 1, 0);
  expectResult(nodes_[1].scrub(), 1, 0, 0);  // a whole group is left as it is
}

// Whichever node lost the group, the scrub puts back exactly the block it held: afterwards
// every node serves, as its newest block of the group, the block it held before.
class ScrubMissingOnNode : public ScrubWithDomain, public ::testing::WithParamInterface<size_t> {
 protected:
  std::vector<uint8_t> newestBlock(size_t node) {
    const auto index = static_cast<uint32_t>((node + 3 - domainGid_ % 3) % 3);
    std::vector<uint8_t> out;
    quarnet::detail::get_block(nodes_[node].getStore(), domainGid_, index, false, out);
    return out;
  }
};

TEST_P(ScrubMissingOnNode, EveryNodeHoldsItsOwnBlockAgain) {
  const size_t lost = GetParam();
  std::vector<std::vector<uint8_t>> before;
  for (size_t i = 0; i < 3; ++i) before.push_back(newestBlock(i));
  ASSERT_FALSE(before[lost].empty());
  ASSERT_TRUE(nodes_[lost].getStore().remove_group(domainGid_));

  expectResult(nodes_[0].scrub(), 1, 1, 0);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(newestBlock(i), before[i]) << "node " << i;
}

INSTANTIATE_TEST_SUITE_P(Nodes, ScrubMissingOnNode, ::testing::Values(0, 1, 2));

TEST_F(ScrubWithDomain, ManifestOfADomainNeverOpenedHereSurvivesWhileDataOperationsGo) {
  const std::string other = cluster_backend_test::uniqueDomain("elsewhere");
  const uint64_t otherGid = manifest::domainGroupId(other);
  const std::vector<uint8_t> foreign = manifest::encode({}, {});
  nodes_[1].getClient()->store(otherGid, foreign.data(), foreign.size());
  const uint64_t strangeGid = 0x5157;
  const std::vector<uint8_t> strange(300, 3);
  nodes_[1].getClient()->store(strangeGid, strange.data(), strange.size());
  nodes_[0].setDomainsReady();

  // The other domain's manifest is kept and checked too (its placement is whole: no repair).
  expectResult(nodes_[0].scrub(), 2, 0, 0);
  cluster_test::LogLines& log = nodes_.log(0);
  EXPECT_TRUE(log.has("[SCRUB] removing 1 orphaned groups")) << log.all();
  EXPECT_TRUE(log.has("[SCRUB] kept 1 groups that hold a domain manifest"));
  EXPECT_TRUE(log.has("[SCRUB] kept 1 groups whose content is unreadable or not a data operation"));
  EXPECT_TRUE(log.has("[SCRUB] found 1 data groups across 3 nodes (skipped 0 session groups, removed 1 orphaned)"));
  EXPECT_TRUE(nodes_[1].getReadClient()->retrieve(opGid_).empty()) << "the data operation is gone";
  EXPECT_EQ(nodes_[1].getReadClient()->retrieve(otherGid), foreign) << "another process's domain stays";
  EXPECT_EQ(nodes_[1].getReadClient()->retrieve(strangeGid), strange) << "unrecognised content stays";
}

// Contents that merely decode as a data operation (zeros, trailing bytes, an operation code
// that names none) are not one: the scrub keeps them.
TEST_F(ScrubWithDomain, OnlyWholeDataOperationsCountAsOrphansToRemove) {
  std::vector<uint8_t> trailing = DataOpBlock::serialize(Create, domain_, idFrom(7), UserData, nullptr);
  trailing.push_back(0);
  std::vector<uint8_t> noOperation = DataOpBlock::serialize(Create, domain_, idFrom(8), UserData, nullptr);
  noOperation[0] = 0;
  const std::vector<std::vector<uint8_t>> lookalikes = {std::vector<uint8_t>(29, 0), std::vector<uint8_t>(300, 0),
                                                         trailing, noOperation};
  for (size_t i = 0; i < lookalikes.size(); ++i)
    nodes_[1].getClient()->store(0x6100 + i, lookalikes[i].data(), lookalikes[i].size());
  nodes_[0].setDomainsReady();
  nodes_[0].scrub();
  cluster_test::LogLines& log = nodes_.log(0);
  EXPECT_TRUE(log.has("[SCRUB] kept 4 groups whose content is unreadable or not a data operation")) << log.all();
  for (size_t i = 0; i < lookalikes.size(); ++i)
    EXPECT_EQ(nodes_[1].getReadClient()->retrieve(0x6100 + i), lookalikes[i]) << "look-alike " << i << " stays";
  EXPECT_TRUE(nodes_[1].getReadClient()->retrieve(opGid_).empty()) << "the real data operation goes";
}

TEST_F(ScrubWithDomain, SecondScrubWhileOneRunsReturnsAtOnce) {
  {
    std::lock_guard<std::mutex> lock(latch_mutex_);
    hold_ = true;
  }
  std::thread first([&] { nodes_[0].scrub(); });
  {
    std::unique_lock<std::mutex> lock(latch_mutex_);
    latch_cv_.wait(lock, [&] { return firstInside_; });
  }
  EXPECT_TRUE(nodes_[0].isScrubRunning());
  expectResult(nodes_[0].scrub(), 0, 0, 0);
  EXPECT_TRUE(nodes_.log(0).has("[SCRUB] skipped — another scrub/rebalance is already running"));
  {
    std::lock_guard<std::mutex> lock(latch_mutex_);
    secondDone_ = true;
    latch_cv_.notify_all();
  }
  first.join();
  EXPECT_TRUE(nodes_.log(0).has("[SCRUB] complete: checked=1 repaired=0 failed=0"));
  EXPECT_FALSE(nodes_[0].isScrubRunning());
}

}  // namespace
}  // namespace ostrel
