/*
 * Writes and checks the prefix and trailer of a block in the layout quarnet.h describes, and draws
 * the write generations that order blocks. seal_block fills both ends around a shard already in
 * place. verify_block checks a whole block, while block_summary and parse_block_summary carry and
 * check only the two ends. Generations pass through one process-wide atomic, so each one drawn is
 * above every earlier one; set_wall_clock swaps the clock and resets that atomic.
 */
#include "quarnet_block_layout.h"

#include <isa-l/crc64.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "quarnet_byte_order.h"

namespace quarnet::detail {

namespace {

constexpr uint8_t kMagic[3] = {'Q', 'N', 'B'};

bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// Checks the prefix and trailer fields that do not need the shard.
bool parse_fields(const uint8_t* prefix, const uint8_t* trailer, block_meta& meta, std::string* why) {
  if (std::memcmp(prefix, kMagic, sizeof kMagic) != 0) return fail(why, "bad block magic");
  if (prefix[3] != kBlockLayoutVersion) return fail(why, "unknown block layout version");
  meta.k = prefix[4];
  meta.m = prefix[5];
  meta.index = prefix[6];
  if (prefix[7] & ~kFlagTombstone) return fail(why, "unknown block flags");
  meta.tombstone = (prefix[7] & kFlagTombstone) != 0;
  // The sum is widened to size_t before it is compared with the bound.
  if (meta.k == 0 || size_t{meta.k} + meta.m > kMaxGroupBlocks) return fail(why, "bad k or m in block");
  if (meta.index >= meta.k + meta.m) return fail(why, "block index beyond k + m");
  meta.group_id = get_u64(trailer);
  meta.generation = get_u64(trailer + 8);
  meta.string_length = get_u64(trailer + 16);
  meta.string_checksum = get_u64(trailer + 24);
  // Bounds L by what k shards of the largest allowed size can hold, multiplied in 64 bits.
  if (meta.string_length > uint64_t{kMaxShardBytes} * meta.k) return fail(why, "string length out of bounds");
  if (meta.tombstone && meta.string_length != 0) return fail(why, "removal block with a string");
  return true;
}

}  // namespace

uint64_t block_checksum(const uint8_t* bytes, size_t len) { return crc64_ecma_refl(0, bytes, len); }

void seal_block(uint8_t* block, size_t shard_len, const block_meta& meta) {
  std::memcpy(block, kMagic, sizeof kMagic);
  block[3] = kBlockLayoutVersion;
  block[4] = meta.k;
  block[5] = meta.m;
  block[6] = meta.index;
  block[7] = meta.tombstone ? kFlagTombstone : 0;
  uint8_t* trailer = block + kBlockPrefixSize + shard_len;
  put_u64(trailer, meta.group_id);
  put_u64(trailer + 8, meta.generation);
  put_u64(trailer + 16, meta.string_length);
  put_u64(trailer + 24, meta.string_checksum);
  // Computed last, because it covers every byte written before it: the prefix, the shard and the
  // first 32 trailer bytes.
  put_u64(trailer + 32, block_checksum(block, kBlockPrefixSize + shard_len + 32));
}

bool verify_block(const uint8_t* block, size_t len, block_meta& meta, std::string* why) {
  if (len < kBlockOverhead) return fail(why, "block shorter than its prefix and trailer");
  const size_t shard_len = len - kBlockOverhead;
  const uint8_t* trailer = block + kBlockPrefixSize + shard_len;
  if (!parse_fields(block, trailer, meta, why)) return false;
  // The shard length is inferred from the block's length and must equal the size that L and k
  // give. For example, L = 10 and k = 4 give ceil(10 / 4) = 3.
  if (shard_size_for(meta.string_length, meta.k) != shard_len) return fail(why, "shard size does not match string length");
  if (block_checksum(block, len - 8) != get_u64(trailer + 32)) return fail(why, "block checksum mismatch");
  return true;
}

void block_summary(const uint8_t* block, size_t len, uint8_t* summary_out) {
  std::memcpy(summary_out, block, kBlockPrefixSize);
  std::memcpy(summary_out + kBlockPrefixSize, block + len - kBlockTrailerSize, kBlockTrailerSize);
}

bool parse_block_summary(const uint8_t* summary, size_t len, block_meta& meta, std::string* why) {
  if (len != kBlockOverhead) return fail(why, "block summary of wrong size");
  // Here the trailer directly follows the prefix. Without the shard, neither the shard size nor
  // the block checksum can be checked.
  return parse_fields(summary, summary + kBlockPrefixSize, meta, why);
}

// Reads the generation field unchecked, so the value is only what the block claims.
bool claimed_generation(const uint8_t* block, size_t len, uint64_t& generation) {
  if (len < kBlockOverhead) return false;
  generation = get_u64(block + len - kBlockTrailerSize + 8);
  return true;
}

namespace {

std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;   // guarded by g_clock_mutex
// The highest generation this process has handed out, shared by all threads.
std::atomic<uint64_t> g_last_generation{0};

uint64_t draw_generation(uint64_t floor) {
  thread_local std::minstd_rand noise{std::random_device{}()};
  const uint64_t bits = noise() & 0xFFF;
  // For example, a clock of 1000 us gives (1000 << 12) | bits. With floor = (2000 << 12) | 5, this
  // is raised to (2001 << 12) | bits.
  uint64_t candidate = (static_cast<uint64_t>(wall_clock_us()) << 12) | bits;
  // Above the floor: the next microsecond step of it, with fresh random bits.
  if (candidate <= floor) candidate = (((floor >> 12) + 1) << 12) | bits;
  uint64_t seen = g_last_generation.load();
  for (;;) {
    // When an earlier generation is not below the candidate, seen + 1 is used instead, without
    // fresh random bits. A failed exchange reloads seen, and the loop retries.
    uint64_t next = candidate > seen ? candidate : seen + 1;
    if (g_last_generation.compare_exchange_weak(seen, next)) return next;
  }
}

}  // namespace

int64_t wall_clock_us() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    // The injected clock runs under the lock, so it must not call set_wall_clock.
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_wall_clock(std::function<int64_t()> now_us) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(now_us);
  // The reset lets generations follow the new clock, even below ones drawn before.
  g_last_generation = 0;
}

uint64_t next_generation() { return draw_generation(0); }
uint64_t generation_after(uint64_t floor) { return draw_generation(floor); }

}  // namespace quarnet::detail
