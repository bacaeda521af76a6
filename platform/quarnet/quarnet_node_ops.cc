#include "quarnet_node_ops.h"

#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>

#include "quarnet_block_layout.h"
#include "quarnet_byte_order.h"

namespace quarnet::detail {

namespace {

std::mutex& group_write_lock(uint64_t group_id) {
  static std::array<std::mutex, 64> stripes;
  return stripes[(group_id ^ (group_id >> 29)) % stripes.size()];
}

std::mutex g_lease_mutex;  // makes a lease's check and grant one step

int64_t lease_now_ms() { return wall_clock_us() / 1000; }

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

namespace {

constexpr char kCommitMagic[8] = {'Q', 'N', 'C', 'O', 'M', 'M', 'I', 'T'};

// One slot of a block index as held, read from its prefix and trailer only: `valid` says that
// they parse and name this group and index. A slot that would keep a write out is checked in
// full first (checked_valid).
struct slot {
  uint32_t store_index = 0;
  bool present = false;
  bool valid = false;
  block_meta meta;
};

slot peek_slot(block_store& store, uint64_t group_id, uint32_t index, uint32_t store_index) {
  slot s;
  s.store_index = store_index;
  std::vector<uint8_t> ends;
  size_t size = 0;
  s.present = store.fetch_ends(group_id, store_index, kBlockPrefixSize, kBlockTrailerSize, ends, size);
  s.valid = s.present && size >= kBlockOverhead && ends.size() == kBlockOverhead &&
            parse_block_summary(ends.data(), ends.size(), s.meta, nullptr) && s.meta.group_id == group_id &&
            s.meta.index == index && shard_size_for(s.meta.string_length, s.meta.k) == size - kBlockOverhead;
  return s;
}

// Reads the whole block and checks it; a slot that fails counts as damaged from then on.
bool checked_valid(block_store& store, uint64_t group_id, slot& s) {
  if (!s.valid) return false;
  std::vector<uint8_t> bytes;
  block_meta meta;
  s.valid = store.fetch(group_id, s.store_index, bytes) && verify_block(bytes.data(), bytes.size(), meta, nullptr) &&
            meta.group_id == s.meta.group_id && meta.index == s.meta.index;
  return s.valid;
}

// The generation a block claims, from its prefix and trailer alone.
bool claimed_generation_of(block_store& store, uint64_t group_id, uint32_t store_index, uint64_t& generation) {
  std::vector<uint8_t> ends;
  size_t size = 0;
  return store.fetch_ends(group_id, store_index, kBlockPrefixSize, kBlockTrailerSize, ends, size) &&
         claimed_generation(ends.data(), ends.size(), generation);
}

// 0 when there is no record: put_block then takes the first slot's block as the committed one.
uint64_t committed_generation(block_store& store, uint64_t group_id) {
  std::vector<uint8_t> bytes;
  if (!store.fetch(group_id, kCommitIndex, bytes) || bytes.size() != kCommitRecordSize ||
      std::memcmp(bytes.data(), kCommitMagic, 8) != 0)
    return 0;
  return get_u64(bytes.data() + 8);
}

bool write_commit(block_store& store, uint64_t group_id, uint64_t generation) {
  uint8_t record[kCommitRecordSize];
  std::memcpy(record, kCommitMagic, 8);
  put_u64(record + 8, generation);
  return store.store(group_id, kCommitIndex, record, sizeof record);
}

bool is_block_slot(uint32_t store_index) { return store_index < kSecondSlot + kMaxGroupBlocks; }

}  // namespace

// A block's meta, from the caller's check or checked here; false for a block to refuse.
bool block_meta_of(const uint8_t* block, size_t len, uint32_t index, const block_meta* verified, block_meta& meta) {
  if (verified) meta = *verified;
  return index < kMaxGroupBlocks && (verified || verify_block(block, len, meta, nullptr));
}

// The two slots of a block index as held, the write committed on this node and the newest
// generation held. Only a block that passes every check may keep a write out, so slots at or
// above `check_from` are read in full.
struct index_state {
  slot a, b;
  uint64_t committed = 0;
  uint64_t held = 0;
};

index_state read_index(block_store& store, uint64_t group_id, uint32_t index, uint64_t check_from) {
  index_state st;
  st.a = peek_slot(store, group_id, index, index);
  st.b = peek_slot(store, group_id, index, index + kSecondSlot);
  for (slot* s : {&st.a, &st.b}) {
    if (s->valid && s->meta.generation >= check_from) checked_valid(store, group_id, *s);
  }
  st.committed = committed_generation(store, group_id);
  // Without a record the first slot holds the write committed last (a group's first write goes
  // there, and a commit of anything in the second slot writes a record).
  if (st.committed == 0 && st.a.valid) st.committed = st.a.meta.generation;
  for (const slot* s : {&st.a, &st.b}) {
    if (s->valid) st.held = std::max(st.held, s->meta.generation);
  }
  return st;
}

put_result put_block(block_store& store, uint64_t group_id, uint32_t index, const uint8_t* block, size_t len,
                     bool rebuilt, const block_meta* verified) {
  block_meta meta;
  if (!block_meta_of(block, len, index, verified, meta)) return {put_outcome::refused, 0};
  std::lock_guard<std::mutex> lock(group_write_lock(group_id));
  const uint64_t g = meta.generation;
  index_state st = read_index(store, group_id, index, g);
  slot& a = st.a;
  slot& b = st.b;
  const uint64_t committed = st.committed;
  const uint64_t held = st.held;

  slot* target = nullptr;
  if (!rebuilt) {
    if (held >= g) return {put_outcome::kept, held};
    if (!a.valid) target = &a;
    else if (!b.valid) target = &b;
    else if (a.meta.generation == committed) target = &b;
    else if (b.meta.generation == committed) target = &a;
    else target = a.meta.generation < b.meta.generation ? &a : &b;
  } else {
    for (const slot* s : {&a, &b}) {
      if (s->valid && s->meta.generation == g) return {put_outcome::kept, held};
    }
    if (!a.valid) target = &a;
    else if (!b.valid) target = &b;
    else target = a.meta.generation < b.meta.generation ? &a : &b;
    if (target->valid && target->meta.generation > g) return {put_outcome::kept, held};
  }
  // A first block goes to the first slot even when a damaged second one is present.
  if (!a.present) target = &a;
  if (!store.store(group_id, target->store_index, block, len)) return {put_outcome::refused, held};
  // A rebuilt block belongs to a whole write: it counts as committed (a lone first slot needs
  // no record for that).
  const bool lone = target == &a && !b.present;
  if (rebuilt && g > committed && !lone) write_commit(store, group_id, g);
  return {put_outcome::stored, std::max(held, g)};
}

namespace {

// Conditional writes taken by this process and not yet known committed, by group and
// generation, with the steady time they were taken; and the per-group write leases. Never
// destroyed: a server thread may still answer while the process exits.
struct group_lease {
  std::array<uint8_t, kOwnerSize> owner{};
  std::chrono::steady_clock::time_point expiry;
};
struct conditional_state {
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint64_t>, std::chrono::steady_clock::time_point> taken;  // guarded
  std::map<uint64_t, group_lease> leases;                                                // guarded
};
conditional_state& conditional() {
  static conditional_state* state = new conditional_state;
  return *state;
}
constexpr size_t kTrackedMax = 4096;

// Drops entries whose time is past; called with the state's mutex held when a table grows.
void forget_old(std::chrono::steady_clock::time_point now) {
  if (conditional().taken.size() > kTrackedMax) {
    for (auto it = conditional().taken.begin(); it != conditional().taken.end();)
      it = now - it->second > std::chrono::milliseconds(kConditionalHoldMs) ? conditional().taken.erase(it) : std::next(it);
  }
  if (conditional().leases.size() > kTrackedMax) {
    for (auto it = conditional().leases.begin(); it != conditional().leases.end();)
      it = it->second.expiry <= now ? conditional().leases.erase(it) : std::next(it);
  }
}

bool under_way(uint64_t group_id, uint64_t generation) {
  std::lock_guard<std::mutex> lock(conditional().mutex);
  auto it = conditional().taken.find({group_id, generation});
  return it != conditional().taken.end() &&
         std::chrono::steady_clock::now() - it->second < std::chrono::milliseconds(kConditionalHoldMs);
}

void note_taken(uint64_t group_id, uint64_t generation) {
  std::lock_guard<std::mutex> lock(conditional().mutex);
  const auto now = std::chrono::steady_clock::now();
  conditional().taken[{group_id, generation}] = now;
  forget_old(now);
}

}  // namespace

put_result put_block_if(block_store& store, uint64_t group_id, uint32_t index, const uint8_t* block, size_t len,
                        uint64_t base, const block_meta* verified) {
  block_meta meta;
  if (!block_meta_of(block, len, index, verified, meta)) return {put_outcome::refused, 0};
  std::lock_guard<std::mutex> lock(group_write_lock(group_id));
  const uint64_t g = meta.generation;
  // A lone first slot counts as a committed write here too, whatever its writer meant.
  index_state st = read_index(store, group_id, index, base + 1);
  slot& a = st.a;
  slot& b = st.b;
  const uint64_t committed = st.committed;
  const uint64_t held = st.held;
  if (committed > base) return {put_outcome::conflict, committed};
  slot* abandoned = nullptr;
  for (slot* s : {&a, &b}) {
    if (!s->valid || s->meta.generation <= base) continue;
    if (s->meta.generation == g) return {put_outcome::kept, held};
    if (under_way(group_id, s->meta.generation)) return {put_outcome::conflict, s->meta.generation};
    if (!abandoned || s->meta.generation < abandoned->meta.generation) abandoned = s;
  }
  slot* target = abandoned;
  if (!target) {
    if (!a.valid) target = &a;
    else if (!b.valid) target = &b;
    else if (a.meta.generation == committed) target = &b;
    else if (b.meta.generation == committed) target = &a;
    else target = a.meta.generation < b.meta.generation ? &a : &b;
  }
  if (!a.present) target = &a;
  // A block at or above the new generation that stays: the writer goes again above it.
  for (const slot* s : {&a, &b}) {
    if (s != target && s->valid && s->meta.generation >= g) return {put_outcome::kept, held};
  }
  if (!store.store(group_id, target->store_index, block, len)) return {put_outcome::refused, held};
  note_taken(group_id, g);
  return {put_outcome::stored, std::max(held, g)};
}

bool withdraw_write(uint64_t group_id, uint64_t generation) {
  std::lock_guard<std::mutex> lock(conditional().mutex);
  return conditional().taken.erase({group_id, generation}) > 0;
}

bool group_lease_take(uint64_t group_id, const std::array<uint8_t, kOwnerSize>& owner, uint32_t ms) {
  std::lock_guard<std::mutex> lock(conditional().mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = conditional().leases.find(group_id);
  if (it != conditional().leases.end() && it->second.expiry > now && it->second.owner != owner) return false;
  conditional().leases[group_id] = {owner, now + std::chrono::milliseconds(ms)};
  forget_old(now);
  return true;
}

bool group_lease_drop(uint64_t group_id, const std::array<uint8_t, kOwnerSize>& owner) {
  std::lock_guard<std::mutex> lock(conditional().mutex);
  auto it = conditional().leases.find(group_id);
  if (it == conditional().leases.end() || it->second.owner != owner) return false;
  conditional().leases.erase(it);
  return true;
}

bool commit_write(block_store& store, uint64_t group_id, uint64_t generation) {
  std::lock_guard<std::mutex> lock(group_write_lock(group_id));
  const auto indexes = store.list_blocks(group_id);
  const bool recorded = std::find(indexes.begin(), indexes.end(), kCommitIndex) != indexes.end();
  if (recorded && committed_generation(store, group_id) >= generation) return true;
  for (uint32_t store_index : indexes) {
    uint64_t held = 0;
    if (!is_block_slot(store_index) || !claimed_generation_of(store, group_id, store_index, held) ||
        held != generation)
      continue;
    // A lone block in a first slot is taken as committed without a record (see put_block).
    const bool lone = !recorded && store_index < kSecondSlot &&
                      std::find(indexes.begin(), indexes.end(), store_index + kSecondSlot) == indexes.end();
    return lone || write_commit(store, group_id, generation);
  }
  return false;
}

bool purge_group(block_store& store, uint64_t group_id, uint64_t generation) {
  std::lock_guard<std::mutex> lock(group_write_lock(group_id));
  if (committed_generation(store, group_id) > generation) return false;
  for (uint32_t store_index : store.list_blocks(group_id)) {
    uint64_t held = 0;
    if (is_block_slot(store_index) && claimed_generation_of(store, group_id, store_index, held) && held > generation)
      return false;
  }
  return store.remove_group(group_id);
}

bool get_block(block_store& store, uint64_t group_id, uint32_t index, bool summary, std::vector<uint8_t>& out) {
  out.clear();
  if (index >= kMaxGroupBlocks) return false;
  slot a = peek_slot(store, group_id, index, index);
  slot b = peek_slot(store, group_id, index, index + kSecondSlot);
  const slot* pick = nullptr;
  if (a.valid && (!b.valid || a.meta.generation >= b.meta.generation)) pick = &a;
  else if (b.valid) pick = &b;
  else if (a.present) pick = &a;  // damaged: the reader sees and counts it
  else if (b.present) pick = &b;
  if (!pick) return false;
  if (summary) {
    size_t size = 0;
    return store.fetch_ends(group_id, pick->store_index, kBlockPrefixSize, kBlockTrailerSize, out, size);
  }
  return store.fetch(group_id, pick->store_index, out);
}

std::vector<std::vector<uint8_t>> get_every_block(block_store& store, uint64_t group_id, uint32_t index) {
  std::vector<std::vector<uint8_t>> blocks;
  if (index >= kMaxGroupBlocks) return blocks;
  for (uint32_t store_index : {index, index + kSecondSlot}) {
    std::vector<uint8_t> bytes;
    if (store.fetch(group_id, store_index, bytes)) blocks.push_back(std::move(bytes));
  }
  return blocks;
}

std::vector<inventory_entry> take_inventory(block_store& store, bool full) {
  std::vector<inventory_entry> entries;
  std::vector<uint8_t> bytes;
  for (uint64_t gid : store.list_groups()) {
    if (gid == kLeaseGroupId) continue;
    for (uint32_t store_index : store.list_blocks(gid)) {
      if (!is_block_slot(store_index)) continue;
      inventory_entry e;
      e.group_id = gid;
      e.index = store_index % kSecondSlot;
      block_meta meta;
      if (full) {
        e.valid = store.fetch(gid, store_index, bytes) && verify_block(bytes.data(), bytes.size(), meta, nullptr) &&
                  meta.group_id == gid && meta.index == e.index;
      } else {
        slot s = peek_slot(store, gid, e.index, store_index);
        e.valid = s.valid;
        meta = s.meta;
      }
      if (e.valid) {
        e.generation = meta.generation;
        e.tombstone = meta.tombstone;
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

}  // namespace quarnet::detail
