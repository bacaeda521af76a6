// Three block servers on loopback ports with TLS and a client over them (k = 2, m = 1): the
// data path, node failures, restarts, corruption, staleness and concurrency.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "quarnet.h"
#include "quarnet_block_layout.h"
#include "quarnet_node_ops.h"
#include "quarnet_test_support.h"

namespace {

using quarnet_test::pattern_bytes;

class QuarnetCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quarnet_test::scratch_dir;
    cert_ = new quarnet_test::certificate(quarnet_test::make_certificate(*dir_, "cluster"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    for (auto& n : nodes_) {
      n = std::make_unique<quarnet_test::node>();
      n->config().cert_file = cert_->cert_file;
      n->config().key_file = cert_->key_file;
      n->start();
    }
    client_ = make_client();
  }

  std::unique_ptr<quarnet::client> make_client(size_t k = 2, size_t m = 1) {
    std::vector<quarnet::client::node_info> infos;
    for (auto& n : nodes_) infos.push_back(n->info());
    auto c = std::make_unique<quarnet::client>(k, m, infos);
    c->set_tls(cert_->cert_file);
    c->set_connect_timeout(std::chrono::milliseconds(500));
    return c;
  }

  // A stopped node comes back on its port, with its old store or a new empty one.
  void restart(size_t i, bool empty_store) {
    nodes_[i]->stop();
    if (empty_store) nodes_[i]->replace_store(std::make_shared<quarnet::memory_block_store>());
    nodes_[i]->start();
  }

  quarnet::block_store& store_of(size_t i) { return *nodes_[i]->store(); }

  static quarnet_test::scratch_dir* dir_;
  static quarnet_test::certificate* cert_;
  std::unique_ptr<quarnet_test::node> nodes_[3];
  std::unique_ptr<quarnet::client> client_;
};

// A socket on a stopped node's loopback port that listens and never answers; -1 on failure.
int listen_silently(int port, int flags) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

quarnet_test::scratch_dir* QuarnetCluster::dir_ = nullptr;
quarnet_test::certificate* QuarnetCluster::cert_ = nullptr;

TEST_F(QuarnetCluster, RoundTripsOfEverySize) {
  const size_t sizes[] = {0, 1, 2, 3, 4096, 4097, size_t{4} << 20};
  uint64_t gid = 1000;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    auto data = pattern_bytes(size, static_cast<uint32_t>(size));
    client_->store(++gid, data);
    EXPECT_EQ(client_->retrieve(gid), data);
  }
}

TEST_F(QuarnetCluster, EveryNodeHoldsOneBlockAndBlockZeroStartsWithTheString) {
  const std::string text = "SESBsession payload";
  const uint64_t gid = 77;
  client_->store(gid, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::set<uint32_t> indexes;
  for (size_t i = 0; i < 3; ++i) {
    auto blocks = store_of(i).list_blocks(gid);
    ASSERT_EQ(blocks.size(), 1u) << "node " << i;
    indexes.insert(blocks[0]);
    if (blocks[0] == 0) {
      std::vector<uint8_t> block;
      ASSERT_TRUE(store_of(i).fetch(gid, 0, block));
      ASSERT_GT(block.size(), 11u);
      EXPECT_EQ(std::string(block.begin() + 8, block.begin() + 12), "SESB");
    }
  }
  EXPECT_EQ(indexes, (std::set<uint32_t>{0, 1, 2}));
}

// The client builds frames in the buffers of earlier ones: the padding of a shard is zero
// whatever the buffer held, and the parity rebuilds the string.
TEST_F(QuarnetCluster, PaddingOfAReusedFrameBufferIsZero) {
  client_->store(20, pattern_bytes(200001, 3));  // leaves buffers holding other bytes
  auto odd = pattern_bytes(199999, 4);           // the last data shard ends in one byte of padding
  const uint64_t gid = 21;
  client_->store(gid, odd);
  const size_t holder = (gid % 3 + 1) % 3;  // the node of data block 1
  std::vector<uint8_t> block;
  ASSERT_TRUE(store_of(holder).fetch(gid, 1, block));
  ASSERT_EQ(block.size(), 100000 + quarnet::detail::kBlockOverhead);
  EXPECT_EQ(block[quarnet::detail::kBlockPrefixSize + 100000 - 1], 0);
  nodes_[holder]->stop();
  EXPECT_EQ(client_->retrieve(gid), odd);
}

TEST_F(QuarnetCluster, UnknownGroupRetrievesEmpty) { EXPECT_TRUE(client_->retrieve(123456789).empty()); }

TEST_F(QuarnetCluster, OneNodeStoppedStoreAndRetrieveStillWork) {
  auto before = pattern_bytes(5000, 1);
  client_->store(10, before);
  nodes_[1]->stop();
  auto after = pattern_bytes(7000, 2);
  client_->store(11, after);
  EXPECT_EQ(client_->retrieve(10), before);
  EXPECT_EQ(client_->retrieve(11), after);
  auto health = client_->get_cluster_status();
  EXPECT_EQ(health.nodes_total, 3u);
  EXPECT_EQ(health.nodes_online, 2u);
  std::vector<uint32_t> answered(health.node_statuses.begin(), health.node_statuses.end());
  EXPECT_EQ(answered, (std::vector<uint32_t>{0, 2}));
  std::vector<uint64_t> groups;
  EXPECT_FALSE(client_->list_groups_on_node(1, groups));
  EXPECT_TRUE(client_->list_groups_on_node(2, groups));
  EXPECT_EQ(groups, (std::vector<uint64_t>{10, 11}));
}

TEST_F(QuarnetCluster, TwoNodesStoppedStoreThrowsSayingHowManyAcknowledged) {
  nodes_[0]->stop();
  nodes_[2]->stop();
  auto data = pattern_bytes(100, 3);
  try {
    client_->store(20, data);
    FAIL() << "store succeeded with one node";
  } catch (const halvix::NetException& e) {
    EXPECT_NE(std::string(e.what()).find("1 of 3 nodes acknowledged (need 2)"), std::string::npos) << e.what();
  }
  auto health = client_->get_cluster_status();
  EXPECT_EQ(health.nodes_online, 1u);
  EXPECT_EQ(health.node_statuses.at(0).index, 1u);
  // Two of three nodes unknown: an absent answer is no proof that the group does not exist.
  EXPECT_THROW(client_->retrieve(21), halvix::NetException);
}

TEST_F(QuarnetCluster, NoNodeAnsweringMakesStatusThrow) {
  for (auto& n : nodes_) n->stop();
  EXPECT_THROW(client_->get_cluster_status(), halvix::NetException);
}

TEST_F(QuarnetCluster, RestartedEmptyNodeIsReadAroundAndRefilledByRebalance) {
  std::vector<std::vector<uint8_t>> values;
  for (uint64_t gid = 1; gid <= 6; ++gid) {
    values.push_back(pattern_bytes(300 * gid, static_cast<uint32_t>(gid)));
    client_->store(gid, values.back());
  }
  restart(1, true);
  for (uint64_t gid = 1; gid <= 6; ++gid) EXPECT_EQ(client_->retrieve(gid), values[gid - 1]);
  EXPECT_EQ(store_of(1).total_groups(), 0u);

  auto result = client_->rebalance();
  EXPECT_EQ(result.rebalanced, 6u);
  EXPECT_EQ(result.groups_failed, 0u);
  EXPECT_EQ(store_of(1).total_groups(), 6u);
  EXPECT_EQ(client_->rebalance().rebalanced, 0u);

  // Node 1's rebuilt blocks now stand in for a lost node.
  nodes_[0]->stop();
  for (uint64_t gid = 1; gid <= 6; ++gid) EXPECT_EQ(client_->retrieve(gid), values[gid - 1]);
}

TEST_F(QuarnetCluster, StaleBlockOfAnOlderWriteIsNeverMixedIn) {
  auto v1 = pattern_bytes(4000, 1);
  auto v2 = pattern_bytes(4000, 2);
  client_->store(30, v1);
  nodes_[2]->stop();
  client_->store(30, v2);  // acknowledged by nodes 0 and 1 only
  restart(2, false);       // node 2 still holds its block of v1
  client_->get_cluster_status();  // the client marked node 2 dead; the probe sees it back
  EXPECT_EQ(client_->retrieve(30), v2);

  // Rebalance brings node 2 to the newest write: v2 then survives the loss of node 0.
  EXPECT_EQ(client_->rebalance().rebalanced, 1u);
  nodes_[0]->stop();
  EXPECT_EQ(client_->retrieve(30), v2);
}

// repair_group rebuilds the lost block of the newest write under that write's generation: the
// nodes that held it are not written, and the group then survives the loss of another node.
TEST_F(QuarnetCluster, RepairOfOneGroupRebuildsOnlyTheMissingBlock) {
  auto v1 = pattern_bytes(4000, 7);
  client_->store(31, v1);
  const auto blocks1 = store_of(1).list_blocks(31);
  ASSERT_TRUE(store_of(2).remove_group(31));

  EXPECT_EQ(client_->repair_group(31), 1u);
  EXPECT_EQ(client_->repair_group(31), 0u) << "every node holds the write now";
  EXPECT_EQ(store_of(1).list_blocks(31), blocks1);
  nodes_[0]->stop();
  EXPECT_EQ(client_->retrieve(31), v1);

  restart(0, false);
  client_->get_cluster_status();
  client_->remove(32);
  EXPECT_EQ(client_->repair_group(32), 0u) << "a removal is left to rebalance";
  EXPECT_THROW(client_->repair_group(33), halvix::NetException) << "no write of the group exists";
}

// With m >= k, k nodes may all miss the newest write; the read must still find it.
TEST_F(QuarnetCluster, MoreParityThanDataStillFindsTheNewestWrite) {
  auto c = make_client(1, 2);
  for (uint64_t gid = 300; gid < 303; ++gid) {
    c->store(gid, pattern_bytes(900, 1));
    EXPECT_EQ(c->retrieve(gid), pattern_bytes(900, 1));
  }
  nodes_[1]->stop();
  nodes_[2]->stop();
  for (uint64_t gid = 300; gid < 303; ++gid) c->store(gid, pattern_bytes(900, 2));  // node 0 alone
  restart(1, false);
  restart(2, false);
  c->get_cluster_status();
  for (uint64_t gid = 300; gid < 303; ++gid) EXPECT_EQ(c->retrieve(gid), pattern_bytes(900, 2)) << gid;
  EXPECT_TRUE(c->retrieve(399).empty());
}

TEST_F(QuarnetCluster, NoParityNeedsEveryNode) {
  auto c = make_client(3, 0);
  auto data = pattern_bytes(10000, 4);
  c->store(310, data);
  EXPECT_EQ(c->retrieve(310), data);
  nodes_[2]->stop();
  EXPECT_THROW(c->retrieve(310), halvix::NetException);
  EXPECT_THROW(c->store(311, data), halvix::NetException);
}

struct corruption_case {
  const char* name;
  size_t holder;   // which node's block is damaged
  long offset;     // from the start of the block when >= 0, from its end when < 0
};

class QuarnetCorruption : public QuarnetCluster, public ::testing::WithParamInterface<corruption_case> {};

TEST_P(QuarnetCorruption, CorruptBlockOnOneNodeIsRefused) {
  const uint64_t gid = 40;
  auto data = pattern_bytes(3000, 9);
  client_->store(gid, data);
  quarnet::block_store& victim = store_of(GetParam().holder);
  auto blocks = victim.list_blocks(gid);
  ASSERT_EQ(blocks.size(), 1u);
  std::vector<uint8_t> block;
  ASSERT_TRUE(victim.fetch(gid, blocks[0], block));
  long at = GetParam().offset >= 0 ? GetParam().offset : static_cast<long>(block.size()) + GetParam().offset;
  block[static_cast<size_t>(at)] ^= 0x40;
  ASSERT_TRUE(victim.store(gid, blocks[0], block.data(), block.size()));
  EXPECT_EQ(client_->retrieve(gid), data);
}

INSTANTIATE_TEST_SUITE_P(Regions, QuarnetCorruption,
                         ::testing::Values(corruption_case{"magic", 0, 0}, corruption_case{"index", 1, 6},
                                           corruption_case{"shard", 2, 100}, corruption_case{"group_id", 0, -32},
                                           corruption_case{"generation", 1, -24}, corruption_case{"length", 2, -16},
                                           corruption_case{"checksum", 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The inventory that rebalance asks for most of the time reads keys and trailers only; on sound
// stores it must name exactly what the full read names: blocks, slots, generations, removals.
TEST_F(QuarnetCluster, InventoryFromTrailersNamesWhatTheFullReadNames) {
  client_->store(70, pattern_bytes(3000, 1));
  client_->store(71, pattern_bytes(5000, 2));
  client_->store(71, pattern_bytes(100, 3));  // both slots and a commit record
  client_->store(72, pattern_bytes(0, 4));
  client_->store(73, pattern_bytes(700, 5));
  client_->remove(73);  // a tombstone beside the write it removed
  auto key = [](const quarnet::detail::inventory_entry& e) {
    return std::make_tuple(e.group_id, e.index, e.generation, e.valid, e.tombstone);
  };
  for (size_t i = 0; i < 3; ++i) {
    auto full = quarnet::detail::take_inventory(store_of(i), true);
    auto trailers = quarnet::detail::take_inventory(store_of(i), false);
    ASSERT_EQ(full.size(), 6u) << "node " << i;
    ASSERT_EQ(trailers.size(), full.size()) << "node " << i;
    size_t removals = 0;
    for (size_t j = 0; j < full.size(); ++j) {
      EXPECT_TRUE(full[j].valid);
      EXPECT_EQ(key(trailers[j]), key(full[j])) << "node " << i << " entry " << j;
      removals += full[j].tombstone ? 1 : 0;
    }
    EXPECT_EQ(removals, 1u);
  }
}

// A shard damaged at rest keeps a sound prefix and trailer: only a full read sees it. Rebalance
// has its nodes read in full on its first call and every eighth after it, and then rebuilds it.
TEST_F(QuarnetCluster, ShardDamagedAtRestIsRebuiltByTheFullCheckOfRebalance) {
  const uint64_t gid = 75;
  auto data = pattern_bytes(3000, 7);
  client_->store(gid, data);
  EXPECT_EQ(client_->rebalance().rebalanced, 0u);  // the first call: a full check of a sound cluster

  quarnet::block_store& victim = store_of(2);
  const uint32_t index = victim.list_blocks(gid).at(0);
  std::vector<uint8_t> block;
  ASSERT_TRUE(victim.fetch(gid, index, block));
  block[100] ^= 0x40;
  ASSERT_TRUE(victim.store(gid, index, block.data(), block.size()));
  auto damaged = [&] {
    for (const auto& e : quarnet::detail::take_inventory(victim, true)) {
      if (e.group_id == gid && !e.valid) return true;
    }
    return false;
  };
  ASSERT_TRUE(damaged());
  EXPECT_TRUE(quarnet::detail::take_inventory(victim, false).at(0).valid);

  for (int call = 2; call <= 8; ++call) EXPECT_EQ(client_->rebalance().rebalanced, 0u) << "call " << call;
  auto result = client_->rebalance();  // the ninth: a full check
  EXPECT_EQ(result.rebalanced, 1u);
  EXPECT_EQ(result.groups_failed, 0u);
  EXPECT_FALSE(damaged());
  nodes_[0]->stop();  // the rebuilt block now stands in for a lost node
  EXPECT_EQ(client_->retrieve(gid), data);
}

// A memory store that runs a hook once, right after it is next listed (a rebalance's inventory
// of it), and that can refuse writes.
class ListingHookStore : public quarnet::memory_block_store {
 public:
  std::vector<uint64_t> list_groups() override {
    std::vector<uint64_t> groups = quarnet::memory_block_store::list_groups();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook.swap(after_listing_);
    }
    if (hook) hook();
    return groups;
  }
  bool store(uint64_t g, uint32_t i, const uint8_t* d, size_t n) override {
    return !refuse.load() && quarnet::memory_block_store::store(g, i, d, n);
  }
  void arm(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    after_listing_ = std::move(hook);
  }
  std::atomic<bool> refuse{false};

 private:
  std::mutex mutex_;
  std::function<void()> after_listing_;
};

// A rebalance takes its inventory, then restores what a node lacks: what lands in between (the
// writer's own block, a newer write) must not be counted as its move, nor be overwritten by it,
// and a restore the node refuses is a failure, not a move.
TEST_F(QuarnetCluster, ARebalanceReportsOnlyTheMovesItMade) {
  auto hooked = std::make_shared<ListingHookStore>();
  nodes_[2]->stop();
  nodes_[2]->replace_store(hooked);
  nodes_[2]->start();
  client_->get_cluster_status();  // the client sees node 2 back
  auto other = make_client();

  struct Row {
    const char* what;
    uint64_t gid;
    // What happens after node 2 was listed; given the blocks node 2 lost.
    std::function<void(uint64_t gid, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& lost)> between;
    bool refuse;
    size_t moved, failed;
    bool newer;  // the group's newest write is the one made in between
  };
  const std::vector<Row> rows = {
      {"nothing in between", 81, nullptr, false, 1, 0, false},
      {"the writer's own block lands", 82,
       [&](uint64_t gid, const auto& lost) {
         for (const auto& [index, bytes] : lost)
           hooked->quarnet::memory_block_store::store(gid, index, bytes.data(), bytes.size());
       },
       false, 0, 0, false},
      {"a newer write lands", 83, [&](uint64_t gid, const auto&) { other->store(gid, pattern_bytes(900, 99)); }, false,
       0, 0, true},
      {"the lacking node refuses the restore", 84, nullptr, true, 0, 1, false},
  };
  client_->rebalance();  // the first call reads in full; the rows' calls read trailers
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    client_->store(row.gid, pattern_bytes(700, static_cast<uint32_t>(row.gid)));
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> lost;
    for (uint32_t index : hooked->list_blocks(row.gid)) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(hooked->fetch(row.gid, index, bytes));
      lost.push_back({index, std::move(bytes)});
    }
    ASSERT_FALSE(lost.empty());
    ASSERT_TRUE(hooked->remove_group(row.gid));
    hooked->refuse = row.refuse;
    if (row.between) hooked->arm([&, gid = row.gid] { row.between(gid, lost); });
    const auto result = client_->rebalance();
    EXPECT_EQ(result.rebalanced, row.moved);
    EXPECT_EQ(result.groups_failed, row.failed);
    hooked->refuse = false;
    if (row.refuse) {
      EXPECT_EQ(client_->rebalance().rebalanced, 1u);  // restored once the node accepts
    }
    EXPECT_FALSE(hooked->list_blocks(row.gid).empty());
    EXPECT_EQ(client_->rebalance().rebalanced, 0u);
  }
  // Node 2's blocks now stand in for a lost node: each group reads as its newest write.
  nodes_[0]->stop();
  for (const Row& row : rows)
    EXPECT_EQ(client_->retrieve(row.gid), row.newer ? pattern_bytes(900, 99) : pattern_bytes(700, uint32_t(row.gid)))
        << row.what;
}

TEST_F(QuarnetCluster, BlockCopiedFromAnotherGroupIsRefused) {
  auto a = pattern_bytes(1000, 1);
  auto b = pattern_bytes(1000, 2);
  client_->store(3, a);  // 3 % 3 == 6 % 3: the same node holds the same index of both
  client_->store(6, b);
  std::vector<uint8_t> block;
  auto idx = store_of(0).list_blocks(3).at(0);
  ASSERT_TRUE(store_of(0).fetch(3, idx, block));
  ASSERT_TRUE(store_of(0).store(6, idx, block.data(), block.size()));
  EXPECT_EQ(client_->retrieve(6), b);
}

TEST_F(QuarnetCluster, TooManyDamagedBlocksThrowRatherThanReturnWrongData) {
  client_->store(50, pattern_bytes(500, 5));
  for (size_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> junk = {1, 2, 3};
    ASSERT_TRUE(store_of(i).store(50, store_of(i).list_blocks(50).at(0), junk.data(), junk.size()));
  }
  EXPECT_THROW(client_->retrieve(50), halvix::NetException);
}

TEST_F(QuarnetCluster, LeftoverBlockOfARemovalThatMissedANodeReadsAsAbsent) {
  client_->store(65, pattern_bytes(10, 6));
  nodes_[2]->stop();
  client_->remove(65);  // nodes 0 and 1 confirm
  restart(2, false);    // node 2 comes back with its block
  EXPECT_TRUE(client_->retrieve(65).empty());
}

// A removal is a write of its own (a tombstone); rebalance drops the group everywhere once
// every node holds the removal.
TEST_F(QuarnetCluster, RemoveLeavesTheGroupAbsentAndRebalanceDropsItEverywhere) {
  client_->store(60, pattern_bytes(10, 6));
  client_->remove(60);
  EXPECT_TRUE(client_->retrieve(60).empty());
  EXPECT_EQ(client_->rebalance().groups_failed, 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(store_of(i).list_blocks(60).empty()) << "node " << i;
  EXPECT_TRUE(client_->retrieve(60).empty());
  client_->remove(61);  // never stored: nothing to remove, and no error
  EXPECT_TRUE(client_->retrieve(61).empty());
  nodes_[0]->stop();
  nodes_[1]->stop();
  EXPECT_THROW(client_->remove(60), halvix::NetException);
}

TEST_F(QuarnetCluster, LocalNodeIsServedFromItsStoreWithoutTheNetwork) {
  auto local_store = std::make_shared<quarnet::memory_block_store>();
  client_->set_local_node(0, local_store);
  nodes_[0]->stop();  // its server is gone; the client never needed it
  auto data = pattern_bytes(9000, 7);
  client_->store(70, data);
  EXPECT_EQ(local_store->list_blocks(70).size(), 1u);
  EXPECT_EQ(client_->retrieve(70), data);
  EXPECT_EQ(client_->get_cluster_status().nodes_online, 3u);
  std::vector<uint64_t> groups;
  EXPECT_TRUE(client_->list_groups_on_node(0, groups));
  EXPECT_EQ(groups, (std::vector<uint64_t>{70}));
}

TEST_F(QuarnetCluster, DeadNodeIsSkippedUntilAProbeSeesItAnswer) {
  client_->set_probe_interval(std::chrono::milliseconds(20));
  client_->mark_node_dead(1);
  std::vector<uint64_t> groups;
  // Marked dead while it answers: the client's prober finds it alive again.
  for (int i = 0; i < 500 && !client_->list_groups_on_node(1, groups); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client_->list_groups_on_node(1, groups));

  nodes_[1]->stop();
  client_->set_probe_interval(std::chrono::hours(1));
  client_->mark_node_dead(1);
  client_->store(80, pattern_bytes(50, 8));
  EXPECT_EQ(client_->retrieve(80), pattern_bytes(50, 8));
  restart(1, true);
  EXPECT_FALSE(client_->list_groups_on_node(1, groups));
  EXPECT_EQ(client_->get_cluster_status().nodes_online, 3u);  // a status probe also revives it
  EXPECT_TRUE(client_->list_groups_on_node(1, groups));
}

TEST_F(QuarnetCluster, SilentNodeCostsOnlyTheConnectTimeout) {
  // A socket that listens but never accepts: connects complete, nothing ever answers.
  nodes_[2]->stop();
  int silent = listen_silently(nodes_[2]->port(), 0);
  ASSERT_GE(silent, 0);
  client_->set_connect_timeout(std::chrono::milliseconds(200));
  auto data = pattern_bytes(2000, 11);
  client_->store(90, data);
  EXPECT_EQ(client_->retrieve(90), data);
  EXPECT_EQ(client_->get_cluster_status().nodes_online, 2u);
  close(silent);
}

// The caller's deadline ends the wait for a silent node whatever the timeouts allow, and says
// nothing of the node: it is not marked dead. The node observer hears only what the client
// finds itself: a node that did not answer, and its answer to a later probe.
TEST_F(QuarnetCluster, ADeadlineEndsTheWaitForASilentNodeWithoutMarkingItDead) {
  nodes_[2]->stop();
  int silent = listen_silently(nodes_[2]->port(), 0);
  ASSERT_GE(silent, 0);
  std::mutex heard_mutex;
  std::vector<std::pair<size_t, bool>> heard;
  client_->set_node_observer([&](size_t node, bool answering) {
    std::lock_guard<std::mutex> lock(heard_mutex);
    heard.emplace_back(node, answering);
  });
  client_->set_probe_interval(std::chrono::hours(1));
  client_->set_connect_timeout(std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  client_->set_deadline(start + std::chrono::milliseconds(300));
  EXPECT_EQ(client_->get_cluster_status().nodes_online, 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THROW(client_->store(92, pattern_bytes(100, 3)), halvix::NetException);  // past it: nothing is asked
  {
    std::lock_guard<std::mutex> lock(heard_mutex);
    EXPECT_TRUE(heard.empty());
  }

  client_->set_deadline(std::chrono::steady_clock::time_point::max());
  client_->set_connect_timeout(std::chrono::milliseconds(200));
  client_->store(93, pattern_bytes(100, 4));  // node 2 costs one connect timeout and is marked dead
  close(silent);
  nodes_[2]->start();
  size_t online = 0;
  for (int i = 0; i < 250 && (online = client_->get_cluster_status().nodes_online) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(online, 3u);
  client_->mark_node_dead(2);  // told, not found: not heard
  client_->set_node_observer(nullptr);
  client_->get_cluster_status();
  std::lock_guard<std::mutex> lock(heard_mutex);
  EXPECT_EQ(heard, (std::vector<std::pair<size_t, bool>>{{2, false}, {2, true}}));
}

// A node restarted between two exchanges, too quickly for anyone to find it silent, has closed
// the client's pooled connection: it answers on a new one, and the observer hears that it
// answers (whoever keeps what it said before asks again). Answers on kept connections are not
// heard of.
TEST_F(QuarnetCluster, ANodeRestartedBetweenTwoExchangesIsHeardOf) {
  std::mutex heard_mutex;
  std::vector<std::pair<size_t, bool>> heard;
  client_->set_node_observer([&](size_t node, bool answering) {
    std::lock_guard<std::mutex> lock(heard_mutex);
    heard.emplace_back(node, answering);
  });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client_->get_cluster_status().nodes_online, 3u);
  {
    std::lock_guard<std::mutex> lock(heard_mutex);
    EXPECT_TRUE(heard.empty());
  }
  restart(1, false);
  EXPECT_EQ(client_->get_cluster_status().nodes_online, 3u);
  client_->set_node_observer(nullptr);
  std::lock_guard<std::mutex> lock(heard_mutex);
  EXPECT_EQ(heard, (std::vector<std::pair<size_t, bool>>{{1, true}}));
}

// A node that stops answering costs one timeout: after its first failure operations skip it,
// and the background probe brings it back once it answers.
TEST_F(QuarnetCluster, NodeThatStoppedAnsweringCostsOnlyItsFirstFailure) {
  nodes_[2]->stop();
  int silent = listen_silently(nodes_[2]->port(), SOCK_NONBLOCK);
  ASSERT_GE(silent, 0);
  // Accepts and never answers, counting the connections.
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::vector<int> held;
    while (!done) {
      int fd = accept(silent, nullptr, nullptr);
      if (fd >= 0) {
        held.push_back(fd);
        ++accepted;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    for (int fd : held) close(fd);
  });
  client_->set_connect_timeout(std::chrono::milliseconds(200));
  client_->set_probe_interval(std::chrono::hours(1));
  client_->store(91, pattern_bytes(100, 1));
  const int after_first = accepted.load();
  EXPECT_GE(after_first, 1);
  for (int i = 0; i < 5; ++i) {
    client_->store(91, pattern_bytes(100, 2 + i));
    EXPECT_EQ(client_->retrieve(91), pattern_bytes(100, 2 + i));
  }
  EXPECT_EQ(accepted.load(), after_first);  // never asked again while it stayed silent
  done = true;
  acceptor.join();
  close(silent);

  nodes_[2]->start();
  client_->set_probe_interval(std::chrono::milliseconds(20));
  std::vector<uint64_t> groups;
  for (int i = 0; i < 250 && !client_->list_groups_on_node(2, groups); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client_->list_groups_on_node(2, groups));
}

TEST_F(QuarnetCluster, ConcurrentWritersAndReadersSeeWholeWrites) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          // Each writer rewrites its own group and a shared one; every read must be one whole
          // version that some writer stored.
          uint64_t own = 500 + t;
          client_->store(own, pattern_bytes(1000 + r, t * 100 + r));
          if (client_->retrieve(own) != pattern_bytes(1000 + r, t * 100 + r)) ++failures;
          client_->store(999, pattern_bytes(2048, 7000 + t));
          auto shared = client_->retrieve(999);
          bool whole = false;
          for (int w = 0; w < kThreads; ++w) whole |= shared == pattern_bytes(2048, 7000 + w);
          if (!whole) ++failures;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(QuarnetCluster, VacuumReachesEveryNode) {
  client_->store(95, pattern_bytes(10, 1));
  EXPECT_TRUE(client_->vacuum_all_nodes());
  nodes_[1]->stop();
  EXPECT_FALSE(client_->vacuum_all_nodes());
}

TEST_F(QuarnetCluster, WarmupOpensConnectionsAndIgnoresDeadNodes) {
  nodes_[2]->stop();
  EXPECT_NO_THROW(client_->warmup());
  client_->store(96, pattern_bytes(10, 1));
}

// Three nodes set up as cluster nodes set themselves up: one certificate and one shared client
// key for all, authentication required, each node's client serving its own store locally.
TEST_F(QuarnetCluster, NodesWithSharedKeyAndLocalStoresSeeEachOthersWrites) {
  std::vector<quarnet::client::node_info> infos;
  for (auto& n : nodes_) {
    n->stop();
    n->config().require_auth = true;
    n->auth().add_client("cluster", "node key");
    n->start();
    infos.push_back(n->info());
  }
  std::string key = "node key";
  std::vector<std::unique_ptr<quarnet::client>> clients;
  for (size_t self = 0; self < 3; ++self) {
    clients.push_back(std::make_unique<quarnet::client>(
        2, 1, infos, quarnet::client::credentials{"cluster", std::vector<uint8_t>(key.begin(), key.end())}));
    clients.back()->set_local_node(self, nodes_[self]->store());
    clients.back()->warmup();
  }
  // A large write stores its local block while its remote blocks travel on sender threads.
  for (size_t size : {size_t{3000}, size_t{1} << 20}) {
    for (size_t writer = 0; writer < 3; ++writer) {
      const uint64_t gid = 700 + writer + (size > 3000 ? 10 : 0);
      clients[writer]->store(gid, pattern_bytes(size, static_cast<uint32_t>(writer)));
      for (size_t reader = 0; reader < 3; ++reader)
        EXPECT_EQ(clients[reader]->retrieve(gid), pattern_bytes(size, static_cast<uint32_t>(writer)));
    }
  }
  EXPECT_EQ(clients[1]->get_cluster_status().nodes_online, 3u);
  EXPECT_TRUE(clients[2]->try_scrub_lock(300));
  EXPECT_FALSE(clients[0]->try_scrub_lock(300));
}

TEST(QuarnetClient, RefusesImpossibleShapes) {
  std::vector<quarnet::client::node_info> three(3, {"127.0.0.1", 1});
  EXPECT_THROW(quarnet::client(0, 1, three), std::invalid_argument);
  EXPECT_THROW(quarnet::client(3, 1, three), std::invalid_argument);
  EXPECT_THROW(quarnet::client(200, 100, three), std::invalid_argument);
  quarnet::client ok(2, 1, three);
  EXPECT_THROW(ok.set_local_node(3, std::make_shared<quarnet::memory_block_store>()), std::invalid_argument);
  std::vector<uint64_t> groups;
  EXPECT_FALSE(ok.list_groups_on_node(7, groups));
}

}  // namespace
