#pragma once
// What a node does with its block store when a client asks: the server runs these for requests
// from the network, and a client runs them itself for its local node, so both paths behave the
// same. Writes of one group are serialised process-wide (a striped lock by group id), so a
// conditional write's check and its store are one step even when a server thread and a local
// client reach the same store. Safe from any thread.

#include <array>
#include <functional>
#include <cstdint>
#include <vector>

#include "quarnet.h"
#include "quarnet_block_layout.h"
#include "quarnet_wire.h"

namespace quarnet::detail {

// How a node keeps the blocks of a group in its store. Each block index i of the group has two
// slots, so that a node holds the newest block it was sent and, beside it, the block of the last
// write it saw committed; a write that fails half-way then never costs the write before it.
//
//   | store index   | meaning                                                            |
//   |---------------|--------------------------------------------------------------------|
//   | i (0..254)    | first slot of block index i (the first block of a group goes here, |
//   |               | so block 0 of a group is always found at store index 0)            |
//   | 0x100 + i     | second slot of block index i                                       |
//   | 0x10000       | commit record: "QNCOMMIT", then the newest generation committed    |
//   |               | on this node, u64                                                  |
//
// Numbers frozen: durable stores hold them. Other store indexes of a group are left alone.
constexpr uint32_t kSecondSlot = 0x100;
constexpr uint32_t kCommitIndex = 0x10000;
constexpr size_t kCommitRecordSize = 16;

struct put_result {
  put_outcome outcome = put_outcome::refused;
  uint64_t held = 0;  // the newest generation of the index the node holds afterwards
};

// A new write (rebuilt false) is stored only when its generation is above every block the node
// holds of the index: a writer told of a newer one draws a generation above it and sends again,
// so that the write that returns last is the newest whatever the writers' clocks say. It goes to
// a free or damaged slot, else to the slot that does not hold the committed write, else over the
// older block. A rebuilt block (rebalance) of a write the node lacks goes over the oldest block
// older than it, never over a newer one, and counts as committed. `verified` is the block's
// meta when the caller has just checked the whole block with verify_block (the server's dispatch
// does), so that its checksum is not computed twice; otherwise put_block checks it.
put_result put_block(block_store& store, uint64_t group_id, uint32_t index, const uint8_t* block, size_t len,
                     bool rebuilt, const block_meta* verified = nullptr);

// A conditional new write: stored only when the newest write this node holds of the group is
// the one the writer built on (`base`, 0 for none) and no other conditional write built on it
// is under way here. "Under way" is a block above base that is not committed on this node and
// that this process took less than kConditionalHoldMs ago; an older one counts as abandoned and
// the new block goes over it, so that its writer's commit then fails here. A node refuses with
// put_outcome::conflict (held: the generation in the way); it answers kept, as for a plain write,
// when a block at or above the new generation stays in place (the writer draws above it).
// Two writers built on one base can thus never both be taken by a majority of the group's nodes.
constexpr int64_t kConditionalHoldMs = 5000;
put_result put_block_if(block_store& store, uint64_t group_id, uint32_t index, const uint8_t* block, size_t len,
                        uint64_t base, const block_meta* verified = nullptr);

// A conditional write that lost withdraws: its blocks no longer count as under way, so the
// next conditional write goes over them at once. True when the write was under way here.
bool withdraw_write(uint64_t group_id, uint64_t generation);

// Per-group write leases, held in this process's memory (a restarted node grants anew; the
// conditional write above keeps a writer whose lease lapsed from overwriting a later one). A
// grant lasts `ms` on this process's steady clock; nodes that live in one process share the
// table, which only makes them stricter. True when owner holds the lease afterwards.
bool group_lease_take(uint64_t group_id, const std::array<uint8_t, kOwnerSize>& owner, uint32_t ms);
bool group_lease_drop(uint64_t group_id, const std::array<uint8_t, kOwnerSize>& owner);

// Records that the write of `generation` reached enough nodes; true when the node holds a block
// of it (or committed a newer write already).
bool commit_write(block_store& store, uint64_t group_id, uint64_t generation);

// Removes the whole group when no block of it is newer than `generation`; true when removed.
bool purge_group(block_store& store, uint64_t group_id, uint64_t generation);

// Fills out with the newest valid block of the index (summary: its prefix and trailer only), or
// with a damaged one when no slot holds a valid block; false when there is none.
bool get_block(block_store& store, uint64_t group_id, uint32_t index, bool summary, std::vector<uint8_t>& out);
// Every block held of the index, as stored.
std::vector<std::vector<uint8_t>> get_every_block(block_store& store, uint64_t group_id, uint32_t index);

// Every block of the store with its block index, generation and whether it passes its checks;
// the lease group is left out. `full` reads every block whole and checks its checksum; without
// it the answer comes from the keys and each block's prefix and trailer (fetch_ends), which
// names the same blocks and generations but cannot see a damaged shard. Rebalance therefore
// asks for the full check now and then (see client::rebalance in quarnet_client_admin.cc).
std::vector<inventory_entry> take_inventory(block_store& store, bool full = true);

// The cluster-wide lease as one node keeps it: block 0 of the lease group. Expiry times come
// from the library's wall clock (wall_clock_us).
//   | offset | size | meaning                               |
//   |--------|------|---------------------------------------|
//   | 0      | 8    | magic "QNLEASE1"                      |
//   | 8      | 4    | "HELD"                                |
//   | 12     | 8    | expiry, ms since the Unix epoch, i64  |
//   | 20     | 16   | owner                                 |
// Numbers frozen: the record lives in durable stores.
constexpr uint64_t kLeaseGroupId = 0x716E6C6561736531ULL;  // "qnlease1"
constexpr size_t kLeaseRecordSize = 36;

// Grants the lease to owner when it is free, expired or already the owner's; the grant lasts
// `seconds` from now.
bool lease_take(block_store& store, const std::array<uint8_t, kOwnerSize>& owner, uint32_t seconds);
// Frees the lease when owner holds it.
bool lease_drop(block_store& store, const std::array<uint8_t, kOwnerSize>& owner);

}  // namespace quarnet::detail
