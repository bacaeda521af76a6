// The block layout (prefix, shard, trailer, checksums), write generations, and the
// Reed-Solomon code that blocks carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "quarnet_block_layout.h"
#include "quarnet_byte_order.h"
#include "quarnet_erasure.h"
#include "quarnet_test_support.h"

namespace {

using namespace quarnet::detail;
using quarnet_test::pattern_bytes;

// Builds a block of exactly shard_len + kBlockOverhead bytes: the shard, a fixed pattern seeded
// with 3, goes right after the prefix, and seal_block fills the prefix and trailer around it. An
// empty shard copies nothing and leaves only the sealed frame.
std::vector<uint8_t> sealed_block(size_t shard_len, block_meta meta) {
  std::vector<uint8_t> block(shard_len + kBlockOverhead);
  auto shard = pattern_bytes(shard_len, 3);
  if (shard_len) std::memcpy(block.data() + kBlockPrefixSize, shard.data(), shard_len);
  seal_block(block.data(), shard_len, meta);
  return block;
}

// A string length of 19 over k = 2 data shards rounds up to 10 bytes per shard, the shard size
// every block below is built with. Index 1 stays under k + m = 3, so both the size rule and the
// index rule pass.
block_meta sample_meta() {
  block_meta m;
  m.k = 2;
  m.m = 1;
  m.index = 1;
  m.group_id = 0x1122334455667788ULL;
  m.generation = 99;
  m.string_length = 19;  // shards of 10 bytes
  m.string_checksum = 0xABCDEF;
  return m;
}

TEST(QuarnetBlockLayout, SealThenVerifyGivesBackEveryField) {
  auto block = sealed_block(10, sample_meta());
  ASSERT_EQ(block.size(), 10 + kBlockOverhead);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 3), "QNB");
  block_meta got;
  std::string why;
  ASSERT_TRUE(verify_block(block.data(), block.size(), got, &why)) << why;
  EXPECT_EQ(got.k, 2);
  EXPECT_EQ(got.m, 1);
  EXPECT_EQ(got.index, 1);
  EXPECT_EQ(got.group_id, 0x1122334455667788ULL);
  EXPECT_EQ(got.generation, 99u);
  EXPECT_EQ(got.string_length, 19u);
  EXPECT_EQ(got.string_checksum, 0xABCDEFu);
  uint64_t claimed = 0;
  ASSERT_TRUE(claimed_generation(block.data(), block.size(), claimed));
  EXPECT_EQ(claimed, 99u);

  // A summary holds the prefix and trailer without the shard, so it is exactly kBlockOverhead
  // bytes long, and parsing refuses a buffer one byte shorter.
  uint8_t summary[kBlockOverhead];
  block_summary(block.data(), block.size(), summary);
  block_meta from_summary;
  ASSERT_TRUE(parse_block_summary(summary, sizeof summary, from_summary, &why)) << why;
  EXPECT_EQ(from_summary.generation, 99u);
  EXPECT_FALSE(parse_block_summary(summary, sizeof summary - 1, from_summary, &why));
}

// One kind of damage to a sound block: name labels the test, apply edits the bytes in place, and
// why is the exact reason verify_block must report.
struct mutation {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  const char* why;
};

class BrokenBlock : public ::testing::TestWithParam<mutation> {};

// Comparing the exact reason pins the order of the checks. A damage left unsealed, such as a cut
// shard, also breaks the checksum, so the length rule must run before the checksum.
TEST_P(BrokenBlock, IsRefusedWithItsReason) {
  auto block = sealed_block(10, sample_meta());
  GetParam().apply(block);
  block_meta got;
  std::string why;
  EXPECT_FALSE(verify_block(block.data(), block.size(), got, &why));
  EXPECT_EQ(why, GetParam().why);
}

// Rewrites the block checksum so that only the named rule can refuse the block.
void reseal(std::vector<uint8_t>& b) { put_u64(b.data() + b.size() - 8, block_checksum(b.data(), b.size() - 8)); }

// Magic sits in bytes 0 to 2, the version at 3, k and m at 4 and 5, and the index at 6. In the
// trailer the string length is the 8 bytes at size - 24 and the checksum the last 8. Setting k to
// 200 and m to 56 gives 256, one past the limit, and index 3 equals k + m.
INSTANTIATE_TEST_SUITE_P(
    Mutations, BrokenBlock,
    ::testing::Values(
        mutation{"empty", [](auto& b) { b.clear(); }, "block shorter than its prefix and trailer"},
        mutation{"one_short", [](auto& b) { b.resize(kBlockOverhead - 1); }, "block shorter than its prefix and trailer"},
        mutation{"magic", [](auto& b) { b[1] = 'X'; }, "bad block magic"},
        mutation{"version", [](auto& b) { b[3] = 2; }, "unknown block layout version"},
        mutation{"k_zero", [](auto& b) { b[4] = 0; }, "bad k or m in block"},
        mutation{"k_plus_m_over_255", [](auto& b) { b[4] = 200, b[5] = 56; }, "bad k or m in block"},
        mutation{"index_beyond_n", [](auto& b) { b[6] = 3; }, "block index beyond k + m"},
        mutation{"shard_cut", [](auto& b) { b.erase(b.begin() + 9); }, "shard size does not match string length"},
        mutation{"length_lies",
                 [](auto& b) {
                   // Forty bytes over k = 2 ask for 20-byte shards, so the 10 bytes present no
                   // longer match.
                   put_u64(b.data() + b.size() - 24, 40);
                   reseal(b);
                 },
                 "shard size does not match string length"},
        mutation{"length_huge",
                 [](auto& b) {
                   // The largest length gets its own bounds reason, not the size reason, so the
                   // bounds rule runs before shard sizes are derived from the length.
                   put_u64(b.data() + b.size() - 24, UINT64_MAX);
                   reseal(b);
                 },
                 "string length out of bounds"},
        mutation{"shard_bit", [](auto& b) { b[12] ^= 1; }, "block checksum mismatch"},
        mutation{"generation_bit", [](auto& b) { b[b.size() - 32] ^= 1; }, "block checksum mismatch"},
        mutation{"checksum_bit", [](auto& b) { b.back() ^= 0x80; }, "block checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Four threads each take 2000 generations. Each thread's list must come out sorted, and the union
// of all 8000 must hold no repeat.
TEST(QuarnetBlockLayout, GenerationsOnlyGrowAcrossThreads) {
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& list : seen) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 2000; ++i) list.push_back(next_generation());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& list : seen) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), 8000u);  // never the same generation twice
}

// Every choice of k shards out of k + m rebuilds the data, for shapes up to the limit.
struct shape {
  size_t k, m, len;
};

class ReedSolomon : public ::testing::TestWithParam<shape> {};

TEST_P(ReedSolomon, AnyKShardsRebuildTheData) {
  const auto [k, m, len] = GetParam();
  reed_solomon rs(k, m);
  // Parity shards start zeroed, and encode fills them: it reads the k data pointers and writes the
  // m parity pointers that follow them.
  std::vector<std::vector<uint8_t>> shards(k + m, std::vector<uint8_t>(len));
  for (size_t i = 0; i < k; ++i) shards[i] = pattern_bytes(len, static_cast<uint32_t>(i + 1));
  std::vector<uint8_t*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());
  rs.encode(ptrs.data(), ptrs.data() + k, len);
  // decode writes the data shards back to back in index order, so the expected output is their
  // concatenation, k * len bytes long.
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < k; ++i) expected.insert(expected.end(), shards[i].begin(), shards[i].end());

  // Every k-subset for small shapes; for large ones all data, the last k (the most data lost)
  // and every other shard.
  std::vector<std::vector<bool>> subsets;
  // Putting the k trues first gives the largest arrangement, and prev_permutation walks down
  // through every other one before it returns false. That is C(5,3) = 10 subsets for shape 3 + 2
  // and C(8,4) = 70 for shape 4 + 4.
  if (k + m <= 10) {
    std::vector<bool> pick(k + m, false);
    std::fill(pick.begin(), pick.begin() + k, true);
    do subsets.push_back(pick);
    while (std::prev_permutation(pick.begin(), pick.end()));
  } else {
    // spread takes even indexes first, then odd ones, until it has k. For 10 + 4, indexes 0 to 12
    // in steps of 2 give 7, and 1, 3 and 5 give the other 3.
    std::vector<bool> first(k + m, false), last(k + m, false), spread(k + m, false);
    std::fill(first.begin(), first.begin() + k, true);
    std::fill(last.end() - k, last.end(), true);
    size_t taken = 0;
    for (size_t i = 0; i < k + m && taken < k; i += 2) spread[i] = true, ++taken;
    for (size_t i = 1; i < k + m && taken < k; i += 2) spread[i] = true, ++taken;
    subsets = {first, last, spread};
  }
  for (const auto& pick : subsets) {
    std::vector<std::pair<size_t, const uint8_t*>> chosen;
    for (size_t i = 0; i < k + m; ++i)
      if (pick[i]) chosen.push_back({i, shards[i].data()});
    ASSERT_EQ(chosen.size(), k);
    // Filling with 0xEE makes any byte that decode fails to write show up as a mismatch.
    std::vector<uint8_t> out(k * len, 0xEE);
    ASSERT_TRUE(rs.decode(chosen, out.data(), len));
    ASSERT_EQ(out, expected);
  }
}

// The shapes cover no parity (1 + 0), one-byte shards, more parity than data, and 200 + 55 = 255,
// the largest k + m that construction accepts.
INSTANTIATE_TEST_SUITE_P(Shapes, ReedSolomon,
                         ::testing::Values(shape{1, 0, 5}, shape{1, 2, 7}, shape{2, 1, 1}, shape{2, 1, 4096},
                                           shape{3, 2, 33}, shape{4, 4, 100}, shape{10, 4, 64}, shape{200, 55, 16}));

TEST(ReedSolomon, RefusesWrongShardSets) {
  reed_solomon rs(2, 1);
  uint8_t a[4] = {}, b[4] = {}, out[8];
  EXPECT_FALSE(rs.decode({{0, a}}, out, 4));                  // too few
  EXPECT_FALSE(rs.decode({{0, a}, {0, b}}, out, 4));          // twice the same
  EXPECT_FALSE(rs.decode({{0, a}, {3, b}}, out, 4));          // index beyond k + m
  EXPECT_FALSE(rs.decode({{0, a}, {1, b}, {2, a}}, out, 4));  // too many
  EXPECT_THROW(reed_solomon(0, 1), std::invalid_argument);
  EXPECT_THROW(reed_solomon(250, 6), std::invalid_argument);
}

}  // namespace
