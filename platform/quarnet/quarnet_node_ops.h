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
#include "quarnet_wire.h"

namespace quarnet::detail {

// Stores a block unless the store holds a valid block of this group and index from a newer write
// (with keep_equal: from the same or a newer write), so that every node ends with the newest
// write that reached it whatever order concurrent writes arrive in.
put_outcome put_block(block_store& store, uint64_t group_id, uint32_t index, const uint8_t* block, size_t len,
                      bool keep_equal);

// Fills out with the block (summary: its prefix and trailer only); false when there is none.
bool get_block(block_store& store, uint64_t group_id, uint32_t index, bool summary, std::vector<uint8_t>& out);

// Every block of the store with its generation and whether it passes its checks; the lease
// group is left out.
std::vector<inventory_entry> take_inventory(block_store& store);

// The cluster-wide lease as one node keeps it: block 0 of the lease group.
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

// The lease clock (ms since the epoch); tests replace it, an empty function restores the
// system clock.
void set_lease_clock(std::function<int64_t()> now_ms);

}  // namespace quarnet::detail
