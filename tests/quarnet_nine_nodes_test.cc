// Nine loopback nodes in one process with k = 6, m = 3: placement spreads the blocks of random
// group ids evenly; with any three nodes stopped every group reads back and a new one can be
// stored; after a node comes back with an empty store, rebalance writes that node's share and
// nothing else.
//
// The test command uses a fixed seed and a few hundred groups. scripts/reliability/
// nine_nodes.sh runs larger, with these settings:
//   QUARNET_NINE_SEED      seed of the group ids (printed)
//   QUARNET_NINE_GROUPS    groups stored (spread and replacement)
//   QUARNET_NINE_READS     groups read back while each set of three nodes is stopped
//   QUARNET_NINE_REPLACE   nodes replaced one after the other (1 to 9)

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

#include "quarnet_fault_support.h"

namespace {

using quarnet_test::pattern_bytes;

constexpr size_t kNodes = 9, kData = 6, kParity = 3;

uint64_t seed() { return quarnet_fault::setting("QUARNET_NINE_SEED", 20261216); }

std::vector<uint64_t> random_group_ids(size_t count, uint64_t salt) {
  std::mt19937_64 rng(seed() ^ salt);
  std::vector<uint64_t> gids(count);
  for (auto& g : gids) g = rng();
  return gids;
}

std::vector<uint8_t> value(uint64_t gid) { return pattern_bytes(200 + gid % 300, static_cast<uint32_t>(gid ^ (gid >> 32))); }

struct spread {
  uint64_t min = 0, max = 0;
  double mean = 0, stddev = 0;
};

spread spread_of(const std::vector<uint64_t>& per_node) {
  spread s;
  s.min = *std::min_element(per_node.begin(), per_node.end());
  s.max = *std::max_element(per_node.begin(), per_node.end());
  for (uint64_t c : per_node) s.mean += static_cast<double>(c);
  s.mean /= static_cast<double>(per_node.size());
  for (uint64_t c : per_node) s.stddev += (static_cast<double>(c) - s.mean) * (static_cast<double>(c) - s.mean);
  s.stddev = std::sqrt(s.stddev / static_cast<double>(per_node.size()));
  return s;
}

void print_row(const std::string& what, const std::vector<uint64_t>& per_node) {
  const spread s = spread_of(per_node);
  std::cout << what << ":";
  for (uint64_t c : per_node) std::cout << " " << c;
  std::cout << " | min " << s.min << " max " << s.max << " mean " << s.mean << " stddev " << s.stddev << std::endl;
}

class NineNodes : public ::testing::Test {
 protected:
  NineNodes() : nodes_(kNodes), client_(nodes_.client(kData, kParity)) {}

  void store_all(const std::vector<uint64_t>& gids) {
    for (uint64_t gid : gids) client_->store(gid, value(gid));
  }
  // Reads every group while the nodes of `down` are stopped; false at the first wrong read.
  ::testing::AssertionResult all_readable(const std::vector<uint64_t>& gids) {
    for (uint64_t gid : gids) {
      try {
        if (client_->retrieve(gid) != value(gid)) return ::testing::AssertionFailure() << "group " << gid << " read wrong";
      } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "group " << gid << ": " << e.what();
      }
    }
    return ::testing::AssertionSuccess();
  }
  void stop(const std::vector<size_t>& which) {
    for (size_t i : which) nodes_.node(i).stop();
  }
  void start(const std::vector<size_t>& which) {
    for (size_t i : which) nodes_.node(i).start();
    ASSERT_TRUE(nodes_.all_seen_by(*client_));
  }

  quarnet_fault::node_set nodes_;
  std::unique_ptr<quarnet::client> client_;
};

// Every node holds one block of every group (nine blocks over nine nodes); the data blocks,
// which reads ask first, fall evenly on the nodes for random group ids.
TEST_F(NineNodes, PlacementSpreadsBlocksEvenly) {
  const auto gids = random_group_ids(quarnet_fault::setting("QUARNET_NINE_GROUPS", 1000), 1);
  store_all(gids);
  std::vector<uint64_t> blocks(kNodes), data_blocks(kNodes);
  for (size_t node = 0; node < kNodes; ++node) {
    blocks[node] = nodes_.store(node).total_blocks();
    for (uint64_t gid : gids) {
      const size_t index = (node + kNodes - gid % kNodes) % kNodes;
      std::vector<uint8_t> block = quarnet_fault::newest_block(nodes_.store(node), gid, static_cast<uint32_t>(index));
      EXPECT_FALSE(block.empty()) << "node " << node << " lacks its block of group " << gid;
      if (index < kData) ++data_blocks[node];
    }
  }
  std::cout << "nine nodes, k=6 m=3, " << gids.size() << " groups, seed " << seed() << std::endl;
  print_row("blocks per node", blocks);
  print_row("data blocks per node", data_blocks);
  const spread all = spread_of(blocks), data = spread_of(data_blocks);
  EXPECT_EQ(all.min, gids.size());
  EXPECT_EQ(all.max, gids.size());
  EXPECT_LE(static_cast<double>(data.max - data.min), 0.2 * data.mean) << "data blocks spread unevenly";
}

// All 84 ways to stop three of the nine nodes: every group reads back, and a group stored
// meanwhile reads back too once the three are up again.
TEST_F(NineNodes, AnyThreeStoppedEverythingReadable) {
  const auto gids = random_group_ids(quarnet_fault::setting("QUARNET_NINE_READS", 24), 2);
  store_all(gids);
  std::vector<uint64_t> stored_while_down;
  size_t choices = 0;
  for (size_t a = 0; a < kNodes; ++a) {
    for (size_t b = a + 1; b < kNodes; ++b) {
      for (size_t c = b + 1; c < kNodes; ++c) {
        SCOPED_TRACE("stopped " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
        ++choices;
        stop({a, b, c});
        EXPECT_TRUE(all_readable(gids));
        const uint64_t extra = gids[choices % gids.size()] ^ (0x9E3779B97F4A7C15ULL * choices);
        EXPECT_NO_THROW(client_->store(extra, value(extra)));
        stored_while_down.push_back(extra);
        start({a, b, c});
      }
    }
  }
  EXPECT_EQ(choices, 84u);
  EXPECT_TRUE(all_readable(stored_while_down));
  std::cout << "nine nodes, k=6 m=3: " << choices << " sets of three stopped, " << gids.size()
            << " groups read under each, " << stored_while_down.size() << " stored with three down; seed " << seed()
            << std::endl;
}

// A node comes back with an empty store. Rebalance writes exactly one block of every group to
// it, and nothing to any other node, and drops nothing; the group then needs that node's block
// to be read with three others stopped.
TEST_F(NineNodes, RebalanceAfterReplacementMovesOnlyThatNodesShare) {
  const auto gids = random_group_ids(quarnet_fault::setting("QUARNET_NINE_GROUPS", 300), 3);
  store_all(gids);
  const size_t replacements = std::clamp<uint64_t>(quarnet_fault::setting("QUARNET_NINE_REPLACE", 1), 1, kNodes);
  std::cout << "nine nodes, k=6 m=3, " << gids.size() << " groups, seed " << seed() << std::endl;
  for (size_t step = 0; step < replacements; ++step) {
    const size_t replaced = (seed() + step) % kNodes;
    SCOPED_TRACE("node " + std::to_string(replaced) + " replaced");
    nodes_.replace(replaced);
    ASSERT_TRUE(nodes_.all_seen_by(*client_));
    nodes_.reset_counts();
    const auto result = nodes_.client(kData, kParity)->rebalance();
    std::vector<uint64_t> writes(kNodes), removals(kNodes);
    for (size_t i = 0; i < kNodes; ++i) {
      writes[i] = nodes_.store(i).writes;
      removals[i] = nodes_.store(i).removals;
    }
    print_row("blocks written during rebalance after node " + std::to_string(replaced) + " was replaced", writes);
    EXPECT_EQ(result.groups_failed, 0u);
    EXPECT_EQ(result.rebalanced, gids.size());
    for (size_t i = 0; i < kNodes; ++i) {
      EXPECT_EQ(writes[i], i == replaced ? gids.size() : 0u) << "node " << i;
      EXPECT_EQ(removals[i], 0u) << "node " << i;
    }
    // The three nodes after the replaced one stop: every read needs the replaced node's blocks.
    const std::vector<size_t> others = {(replaced + 1) % kNodes, (replaced + 2) % kNodes, (replaced + 3) % kNodes};
    stop(others);
    EXPECT_TRUE(all_readable(gids));
    start(others);
  }
}

}  // namespace
