#pragma once
// Reading and writing the block layout that quarnet.h documents (prefix, shard, trailer), and the
// write generations that order the writes of a group. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quarnet::detail {

constexpr size_t kBlockPrefixSize = 8;
constexpr size_t kBlockTrailerSize = 40;
constexpr size_t kBlockOverhead = kBlockPrefixSize + kBlockTrailerSize;
constexpr uint8_t kBlockLayoutVersion = 1;
// Largest shard a block may carry; bounds every allocation made for a block.
constexpr size_t kMaxShardBytes = size_t{64} << 20;
// k + m of a group: Reed-Solomon over GF(2^8) has at most 255 rows.
constexpr size_t kMaxGroupBlocks = 255;

struct block_meta {
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t index = 0;
  uint64_t group_id = 0;
  uint64_t generation = 0;
  uint64_t string_length = 0;
  uint64_t string_checksum = 0;  // of the whole stored string, checked after decoding
  bool tombstone = false;        // the write removed the group (its string is empty)
};

// Prefix byte 7: flags. Bit 0: the write is a removal (a tombstone). Other bits must be zero.
constexpr uint8_t kFlagTombstone = 0x01;

// Bytes of each shard for a string of `len` bytes cut into k shards.
inline size_t shard_size_for(uint64_t len, size_t k) { return static_cast<size_t>((len + k - 1) / k); }

// Writes the prefix before and the trailer after a shard of `shard_len` bytes that the caller has
// already placed at block + kBlockPrefixSize. The block spans shard_len + kBlockOverhead bytes.
void seal_block(uint8_t* block, size_t shard_len, const block_meta& meta);

// Parses the prefix and trailer of a whole block and checks its shape and checksum: the magic,
// the version, k, m and the index, the shard size against the string length, and the CRC.
// On failure says why in `why` (when given).
bool verify_block(const uint8_t* block, size_t len, block_meta& meta, std::string* why);

// A block's prefix and trailer without its shard (kBlockOverhead bytes): what a node answers
// when asked only for the generation it holds. The checksum is not checked (the shard is absent).
void block_summary(const uint8_t* block, size_t len, uint8_t* summary_out);
bool parse_block_summary(const uint8_t* summary, size_t len, block_meta& meta, std::string* why);

// The generation a block's trailer claims, unchecked; false when it is too short to have one.
bool claimed_generation(const uint8_t* block, size_t len, uint64_t& generation);

// A generation larger than every one this process drew before: the wall clock in microseconds
// times 4096 plus 12 random bits, so that writers on different hosts order by time and two of
// them rarely draw the same one.
uint64_t next_generation();
// A generation larger than `floor` and than every one drawn before; later draws stay above it,
// so a writer that met a generation from a host whose clock runs ahead keeps ahead of it.
uint64_t generation_after(uint64_t floor);

// The wall clock of this library, in microseconds since the Unix epoch: write generations and
// lease expiries come from it. Tests replace it (an empty function restores the system clock);
// replacing it also forgets the generations drawn so far, as a process on another host would.
int64_t wall_clock_us();
void set_wall_clock(std::function<int64_t()> now_us);

uint64_t block_checksum(const uint8_t* bytes, size_t len);

}  // namespace quarnet::detail
