#include "quarnet_node_ops.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "quarnet_block_layout.h"
#include "quarnet_byte_order.h"

namespace quarnet::detail {

namespace {

std::mutex& group_write_lock(uint64_t group_id) {
  static std::array<std::mutex, 64> stripes;
  return stripes[(group_id ^ (group_id >> 29)) % stripes.size()];
}

std::mutex g_lease_mutex;
std::function<int64_t()> g_lease_clock;  // guarded by g_lease_mutex

int64_t lease_now_ms() {
  if (g_lease_clock) return g_lease_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr char kLeaseMagic[8] = {'Q', 'N', 'L', 'E', 'A', 'S', 'E', '1'};
constexpr char kLeaseHeld[4] = {'H', 'E', 'L', 'D'};

struct lease_record {
  int64_t expiry_ms = 0;
  std::array<uint8_t, kOwnerSize> owner{};
};

// A record that does not parse counts as no lease: it cannot be anyone's grant.
bool read_lease(block_store& store, lease_record& out) {
  std::vector<uint8_t> bytes;
  if (!store.fetch(kLeaseGroupId, 0, bytes) || bytes.size() != kLeaseRecordSize) return false;
  if (std::memcmp(bytes.data(), kLeaseMagic, 8) != 0 || std::memcmp(bytes.data() + 8, kLeaseHeld, 4) != 0) return false;
  out.expiry_ms = static_cast<int64_t>(get_u64(bytes.data() + 12));
  std::memcpy(out.owner.data(), bytes.data() + 20, kOwnerSize);
  return true;
}

}  // namespace

put_outcome put_block(block_store& store, uint64_t group_id, uint32_t index, const uint8_t* block, size_t len,
                      bool keep_equal) {
  std::lock_guard<std::mutex> lock(group_write_lock(group_id));
  uint64_t mine = 0, theirs = 0;
  std::vector<uint8_t> held;
  if (claimed_generation(block, len, mine) && store.fetch(group_id, index, held) &&
      claimed_generation(held.data(), held.size(), theirs) && (keep_equal ? theirs >= mine : theirs > mine)) {
    // Only a block that passes its checks may keep a write out.
    block_meta meta;
    if (verify_block(held.data(), held.size(), meta, nullptr) && meta.group_id == group_id && meta.index == index)
      return put_outcome::kept_newer;
  }
  return store.store(group_id, index, block, len) ? put_outcome::stored : put_outcome::refused;
}

bool get_block(block_store& store, uint64_t group_id, uint32_t index, bool summary, std::vector<uint8_t>& out) {
  if (!store.fetch(group_id, index, out)) {
    out.clear();
    return false;
  }
  if (summary && out.size() >= kBlockOverhead) {
    std::vector<uint8_t> head(kBlockOverhead);
    block_summary(out.data(), out.size(), head.data());
    out.swap(head);
  }
  return true;
}

std::vector<inventory_entry> take_inventory(block_store& store) {
  std::vector<inventory_entry> entries;
  std::vector<uint8_t> bytes;
  for (uint64_t gid : store.list_groups()) {
    if (gid == kLeaseGroupId) continue;
    for (uint32_t index : store.list_blocks(gid)) {
      inventory_entry e;
      e.group_id = gid;
      e.index = index;
      block_meta meta;
      if (store.fetch(gid, index, bytes) && verify_block(bytes.data(), bytes.size(), meta, nullptr) &&
          meta.group_id == gid && meta.index == index) {
        e.generation = meta.generation;
        e.valid = true;
      }
      entries.push_back(e);
    }
  }
  return entries;
}

bool lease_take(block_store& store, const std::array<uint8_t, kOwnerSize>& owner, uint32_t seconds) {
  std::lock_guard<std::mutex> lock(g_lease_mutex);
  const int64_t now = lease_now_ms();
  lease_record held;
  if (read_lease(store, held) && held.expiry_ms > now && held.owner != owner) return false;
  std::vector<uint8_t> record(kLeaseRecordSize);
  std::memcpy(record.data(), kLeaseMagic, 8);
  std::memcpy(record.data() + 8, kLeaseHeld, 4);
  put_u64(record.data() + 12, static_cast<uint64_t>(now + int64_t{seconds} * 1000));
  std::memcpy(record.data() + 20, owner.data(), kOwnerSize);
  return store.store(kLeaseGroupId, 0, record.data(), record.size());
}

bool lease_drop(block_store& store, const std::array<uint8_t, kOwnerSize>& owner) {
  std::lock_guard<std::mutex> lock(g_lease_mutex);
  lease_record held;
  if (!read_lease(store, held) || held.owner != owner) return false;
  return store.remove_group(kLeaseGroupId);
}

void set_lease_clock(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> lock(g_lease_mutex);
  g_lease_clock = std::move(now_ms);
}

}  // namespace quarnet::detail
