#pragma once
// The current position of an in-memory image backend, kept per thread: threads reading in
// shared sections of one backend never move each other's position. owner tells backend objects
// apart (newPositionOwner()); a thread keeps a few slots, reused oldest first.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel {

// A number for a new backend object's positions, shared by every kind of backend.
inline uint64_t newPositionOwner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

inline size_t& threadPosition(uint64_t owner) {
  struct Slot {
    uint64_t owner = 0;
    size_t pos = 0;
  };
  constexpr size_t kSlots = 8;
  thread_local Slot slots[kSlots];
  thread_local size_t next = 0;
  for (Slot& slot : slots)
    if (slot.owner == owner) return slot.pos;
  Slot& slot = slots[next++ % kSlots];
  slot.owner = owner;
  slot.pos = 0;
  return slot.pos;
}

}  // namespace ostrel
