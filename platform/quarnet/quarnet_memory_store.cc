/*
 * Keeps blocks in memory as byte vectors keyed by group and then by block index, all behind one
 * shared mutex: fetches and listings take it shared, while store and remove_group take it
 * exclusively. For blocks of at least kSpareBytes, store keeps one spare buffer, guarded by its
 * own mutex, so a large write can reuse the memory of a block it replaced earlier. The copy of
 * incoming bytes is made before the groups lock is taken, so readers wait only for the swap.
 */
#include <algorithm>
#include <mutex>

#include "quarnet.h"
#include "quarnet_byte_order.h"

namespace quarnet {

// Generic path: it fetches the whole block, records its full size, then hands the bytes to
// copy_ends.
bool block_store::fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail,
                             std::vector<uint8_t>& out, size_t& size) {
  std::vector<uint8_t> whole;
  if (!fetch(group_id, block_index, whole)) return false;
  size = whole.size();
  detail::copy_ends(whole.data(), whole.size(), head, tail, out);
  return true;
}

// Works on the held vector under the shared lock, so the block is never copied whole.
bool memory_block_store::fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail,
                                    std::vector<uint8_t>& out, size_t& size) {
  std::shared_lock<std::shared_mutex> lock(groups_mutex_);
  auto group = groups_.find(group_id);
  if (group == groups_.end()) return false;
  auto block = group->second.find(block_index);
  if (block == group->second.end()) return false;
  size = block->second.size();
  detail::copy_ends(block->second.data(), block->second.size(), head, tail, out);
  return true;
}

namespace {
// Blocks from this size on reuse the buffer of a replaced block; smaller ones are left to malloc.
constexpr size_t kSpareBytes = size_t{64} << 10;
}  // namespace

bool memory_block_store::store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) {
  if (!data && len) return false;
  std::vector<uint8_t> bytes;
  if (len >= kSpareBytes) {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    // The spare is taken only if it fits without being more than twice the needed size. For len =
    // 100 KiB, a 150 KiB spare is reused, but a 300 KiB one is not, since 150 > 100.
    if (spare_.capacity() >= len && spare_.capacity() / 2 <= len) bytes.swap(spare_);
  }
  bytes.assign(data, data + len);
  {
    std::unique_lock<std::shared_mutex> lock(groups_mutex_);
    // operator[] creates the group and slot if missing; for a new slot, the swap leaves `bytes`
    // empty.
    groups_[group_id][block_index].swap(bytes);
  }
  // `bytes` now holds the replaced block, if any.
  if (bytes.capacity() >= kSpareBytes) {
    // Swapping leaves the previous spare in `bytes`.
    std::lock_guard<std::mutex> lock(spare_mutex_);
    spare_.swap(bytes);
  }
  return true;  // the older spare, if any, is freed here, outside every lock
}

bool memory_block_store::fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) {
  std::shared_lock<std::shared_mutex> lock(groups_mutex_);
  auto group = groups_.find(group_id);
  if (group == groups_.end()) return false;
  auto block = group->second.find(block_index);
  if (block == group->second.end()) return false;
  out = block->second;
  return true;
}

bool memory_block_store::remove_group(uint64_t group_id) {
  std::unique_lock<std::shared_mutex> lock(groups_mutex_);
  return groups_.erase(group_id) > 0;
}

std::vector<uint32_t> memory_block_store::list_blocks(uint64_t group_id) {
  std::shared_lock<std::shared_mutex> lock(groups_mutex_);
  std::vector<uint32_t> indexes;
  auto group = groups_.find(group_id);
  if (group == groups_.end()) return indexes;
  for (const auto& block : group->second) indexes.push_back(block.first);
  return indexes;
}

uint32_t memory_block_store::total_blocks() {
  std::shared_lock<std::shared_mutex> lock(groups_mutex_);
  size_t count = 0;
  for (const auto& group : groups_) count += group.second.size();
  return static_cast<uint32_t>(count);
}

uint32_t memory_block_store::total_groups() {
  std::shared_lock<std::shared_mutex> lock(groups_mutex_);
  return static_cast<uint32_t>(groups_.size());
}

std::vector<uint64_t> memory_block_store::list_groups() {
  std::shared_lock<std::shared_mutex> lock(groups_mutex_);
  std::vector<uint64_t> ids;
  ids.reserve(groups_.size());
  for (const auto& group : groups_) ids.push_back(group.first);
  return ids;
}

}  // namespace quarnet
