// The erasure code against damaged nodes, with k = 2, m = 1 and k = 4, m = 2 on loopback nodes.
// One node's block of a group is missing, has a bit flipped, is cut short, belongs to the write
// before or to another group, for every block index: retrieve returns the stored bytes, and
// rebalance or repair_group (the scrub's repair) puts the correct block back on that node. With
// m + 1 such blocks, mixed as they come, retrieve fails or reads an older whole write, never
// wrong bytes, and a rebalance makes nothing worse.
//
// The test command replays a fixed sample of the mixed cases. scripts/reliability/
// erasure_faults.sh runs every mix and then random ones for a while, with these settings:
//   QUARNET_FAULTS_SEED     seed of the random cases (printed)
//   QUARNET_FAULTS_ALL      1: every subset of m + 1 blocks with every mix of faults
//   QUARNET_FAULTS_SECONDS  then random mixes (flipped bit, cut length) for this long

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <random>

#include "quarnet_block_layout.h"
#include "quarnet_fault_support.h"

namespace {

using quarnet_fault::fault;
using quarnet_fault::held_blocks;
using quarnet_test::pattern_bytes;

struct shape {
  size_t k, m;
};

std::string shape_name(const shape& s) { return "k" + std::to_string(s.k) + "m" + std::to_string(s.m); }

// k + m nodes, so that with group ids divisible by k + m block i lives on node i.
class fault_bench {
 public:
  explicit fault_bench(shape s) : k(s.k), m(s.m), n(s.k + s.m), nodes_(n), client_(nodes_.client(k, m)) {}

  // A group written twice (the second write is the correct content), and another group beside
  // it; returns what each node held of them, by block index.
  std::vector<held_blocks> write_group(uint64_t gid, uint64_t other_gid) {
    client_->store(gid, first_value(gid));
    std::vector<held_blocks> held(n);
    for (uint32_t i = 0; i < n; ++i) held[i].previous = quarnet_fault::newest_block(nodes_.store(i), gid, i);
    client_->store(gid, value(gid));
    client_->store(other_gid, value(other_gid));
    for (uint32_t i = 0; i < n; ++i) {
      held[i].correct = quarnet_fault::newest_block(nodes_.store(i), gid, i);
      held[i].foreign = quarnet_fault::newest_block(nodes_.store(i), other_gid, i);
    }
    return held;
  }

  static std::vector<uint8_t> value(uint64_t gid) { return pattern_bytes(1000 + gid % 61, static_cast<uint32_t>(gid)); }
  static std::vector<uint8_t> first_value(uint64_t gid) { return pattern_bytes(1300, static_cast<uint32_t>(gid) + 7); }

  // Every node holds, as its newest valid block, the block it held before the faults.
  ::testing::AssertionResult whole_again(uint64_t gid, const std::vector<held_blocks>& held) {
    for (uint32_t i = 0; i < n; ++i) {
      if (quarnet_fault::newest_block(nodes_.store(i), gid, i) != held[i].correct)
        return ::testing::AssertionFailure() << "node " << i << " does not hold its correct block";
    }
    return ::testing::AssertionSuccess();
  }

  // A fresh client: its first rebalance reads every block in full.
  std::unique_ptr<quarnet::client> fresh_client() { return nodes_.client(k, m); }
  quarnet::client& client() { return *client_; }
  quarnet::block_store& store(size_t i) { return nodes_.store(i); }
  void drop(uint64_t gid) {
    for (size_t i = 0; i < n; ++i) nodes_.store(i).remove_group(gid);
  }

  const size_t k, m, n;

 private:
  quarnet_fault::node_set nodes_;
  std::unique_ptr<quarnet::client> client_;
};

// Bit and cut of the table: a bit in the middle of the shard; half the block.
uint64_t shard_bit(const held_blocks& h) { return (quarnet::detail::kBlockPrefixSize + (h.correct.size() - 48) / 2) * 8 + 3; }
uint64_t half(const held_blocks& h) { return h.correct.size() / 2; }

enum class repairer { rebalance, repair_group };

class OneBadBlock : public ::testing::TestWithParam<std::tuple<shape, fault>> {};

// One node's block is bad: the read is right, and each repairer restores exactly that block.
TEST_P(OneBadBlock, IsReadAroundAndRepairedAtEveryIndex) {
  const auto [s, f] = GetParam();
  fault_bench bench(s);
  uint64_t next_gid = bench.n * 1000;
  for (uint32_t index = 0; index < bench.n; ++index) {
    for (repairer r : {repairer::rebalance, repairer::repair_group}) {
      SCOPED_TRACE("block index " + std::to_string(index) +
                   (r == repairer::rebalance ? ", rebalance" : ", repair_group"));
      const uint64_t gid = next_gid;
      next_gid += bench.n;
      const auto held = bench.write_group(gid, gid + bench.n * 500);
      quarnet_fault::inject(bench.store(index), gid, index, f, held[index], shard_bit(held[index]), half(held[index]));
      EXPECT_EQ(bench.client().retrieve(gid), fault_bench::value(gid));

      auto repairing = bench.fresh_client();
      if (r == repairer::rebalance) {
        const auto result = repairing->rebalance();
        EXPECT_EQ(result.groups_failed, 0u);
        EXPECT_GE(result.rebalanced, 1u);
      } else {
        EXPECT_EQ(repairing->repair_group(gid), 1u) << "exactly the bad node took a block";
      }
      EXPECT_TRUE(bench.whole_again(gid, held));
      EXPECT_EQ(bench.client().retrieve(gid), fault_bench::value(gid));
      // A second rebalance finds nothing left to do.
      EXPECT_EQ(repairing->rebalance().rebalanced, 0u);
    }
  }
}

const shape kShapes[] = {{2, 1}, {4, 2}};

INSTANTIATE_TEST_SUITE_P(Table, OneBadBlock,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(quarnet_fault::kFaults)),
                         [](const auto& info) {
                           return shape_name(std::get<0>(info.param)) + "_" +
                                  quarnet_fault::fault_name(std::get<1>(info.param));
                         });

// One mix of m + 1 bad blocks: which indexes, which fault each, and the flipped bit and cut.
struct mix {
  std::vector<uint32_t> indexes;
  std::vector<fault> faults;
  std::vector<uint64_t> bits, cuts;
};

// How a read of a group with m + 1 bad blocks ended.
struct tally {
  uint64_t cases = 0, errors = 0, absent = 0, older = 0, right = 0, wrong = 0;
  void add(const tally& t) {
    cases += t.cases;
    errors += t.errors;
    absent += t.absent;
    older += t.older;
    right += t.right;
    wrong += t.wrong;
  }
};

// Reads the group and counts the outcome; fails the test on bytes that are no written value,
// on an older value without a stale block, and on "absent" while k nodes hold blocks.
void read_and_count(quarnet::client& c, uint64_t gid, const mix& x, size_t k, size_t n, tally& t) {
  bool any_stale = false;
  size_t missing = 0;
  for (fault f : x.faults) {
    any_stale |= f == fault::stale_generation;
    missing += f == fault::missing ? 1 : 0;
  }
  std::vector<uint8_t> got;
  try {
    got = c.retrieve(gid);
  } catch (const halvix::NetException&) {
    ++t.errors;
    return;
  }
  if (got.empty()) {
    ++t.absent;
    EXPECT_LT(n - missing, k) << "read as absent although " << n - missing << " nodes hold blocks";
  } else if (got == fault_bench::value(gid)) {
    ++t.right;
  } else if (got == fault_bench::first_value(gid)) {
    ++t.older;
    EXPECT_TRUE(any_stale) << "the older write is read although no node was given its block back";
  } else {
    ++t.wrong;
    ADD_FAILURE() << "wrong bytes read";
  }
}

tally run_mix(fault_bench& bench, uint64_t gid, const mix& x) {
  tally t;
  ++t.cases;
  const auto held = bench.write_group(gid, gid + bench.n);
  for (size_t j = 0; j < x.indexes.size(); ++j) {
    const uint32_t i = x.indexes[j];
    quarnet_fault::inject(bench.store(i), gid, i, x.faults[j], held[i], x.bits[j], x.cuts[j]);
  }
  std::string trace = "blocks";
  for (size_t j = 0; j < x.indexes.size(); ++j)
    trace += " " + std::to_string(x.indexes[j]) + ":" + quarnet_fault::fault_name(x.faults[j]) + "(bit " +
             std::to_string(x.bits[j]) + ", cut " + std::to_string(x.cuts[j]) + ")";
  SCOPED_TRACE(trace);
  read_and_count(bench.client(), gid, x, bench.k, bench.n, t);
  // A rebalance may rebuild what k whole blocks allow; it never makes wrong bytes readable.
  tally after;
  bench.fresh_client()->rebalance();
  read_and_count(bench.client(), gid, x, bench.k, bench.n, after);
  t.wrong += after.wrong;
  bench.drop(gid);
  bench.drop(gid + bench.n);
  return t;
}

// Every subset of m + 1 of the n block indexes, in order.
std::vector<std::vector<uint32_t>> subsets(size_t n, size_t size) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (static_cast<size_t>(__builtin_popcount(mask)) != size) continue;
    std::vector<uint32_t> s;
    for (uint32_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) s.push_back(i);
    }
    out.push_back(s);
  }
  return out;
}

class TooManyBadBlocks : public ::testing::TestWithParam<shape> {};

// m + 1 bad blocks: never wrong bytes. The test command tries every subset of m + 1 blocks
// with one fault kind on all of them and with a seeded random mix; the long run every mix, then
// random ones.
TEST_P(TooManyBadBlocks, FailOrReadAnOlderWholeWriteNeverWrongBytes) {
  const shape s = GetParam();
  fault_bench bench(s);
  const uint64_t seed = quarnet_fault::setting("QUARNET_FAULTS_SEED", 20261216);
  const bool all = quarnet_fault::setting("QUARNET_FAULTS_ALL", 0) != 0;
  const auto seconds = quarnet_fault::setting("QUARNET_FAULTS_SECONDS", 0);
  std::mt19937_64 rng(seed ^ (s.k << 8 | s.m));
  const size_t bad = s.m + 1;
  const size_t kinds = std::size(quarnet_fault::kFaults);
  size_t mixes = 1;
  for (size_t j = 0; j < bad; ++j) mixes *= kinds;

  auto make = [&](const std::vector<uint32_t>& indexes, size_t code) {
    mix x;
    x.indexes = indexes;
    for (size_t j = 0; j < bad; ++j, code /= kinds) {
      x.faults.push_back(quarnet_fault::kFaults[code % kinds]);
      x.bits.push_back(rng());
      x.cuts.push_back(rng());
    }
    return x;
  };
  tally total;
  uint64_t gid = bench.n * 100000;
  auto run = [&](const mix& x) {
    total.add(run_mix(bench, gid, x));
    gid += 2 * bench.n;
  };
  const auto all_subsets = subsets(bench.n, bad);
  for (size_t s_index = 0; s_index < all_subsets.size(); ++s_index) {
    const auto& indexes = all_subsets[s_index];
    if (all) {
      for (size_t code = 0; code < mixes; ++code) run(make(indexes, code));
      continue;
    }
    // Every subset gets one fault kind on all its blocks (every kind, when there are few
    // subsets; else the kinds take turns) and one random mix.
    for (size_t kind = 0; kind < kinds; ++kind) {
      if (all_subsets.size() > kinds && kind != s_index % kinds) continue;
      size_t code = 0;
      for (size_t j = 0; j < bad; ++j) code = code * kinds + kind;
      run(make(indexes, code));
    }
    run(make(indexes, rng() % mixes));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (seconds > 0 && std::chrono::steady_clock::now() < end)
    run(make(all_subsets[rng() % all_subsets.size()], rng() % mixes));

  std::cout << "erasure faults " << shape_name(s) << " with " << bad << " bad blocks: seed " << seed << ", "
            << total.cases << " cases: " << total.errors << " errors, " << total.absent << " read as absent, "
            << total.older << " read the older write, " << total.right << " read right, " << total.wrong
            << " wrong bytes" << std::endl;
  EXPECT_EQ(total.wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TooManyBadBlocks, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return shape_name(info.param); });

}  // namespace
