/*
 * Implements the interceptor. route() reads the session-group mark under sg_mutex_ and passes each
 * per-block call to either the memory session store or the durable inner store. remove_group
 * clears a mark and empties the session store while holding that lock; an unmarked id goes to the
 * durable store. Totals, listings and vacuum are always the durable store's. After a successful
 * write, a block whose prefix flags a removal is reported to the removal observer, if one is set.
 */
#include "session_intercepting_store.h"

namespace ostrel {

session_intercepting_store::session_intercepting_store(std::shared_ptr<quarnet::block_store> inner,
                                                       std::shared_ptr<quarnet::memory_block_store> session_store)
    : inner_(std::move(inner)), session_store_(std::move(session_store)) {}

void session_intercepting_store::mark_session_group(uint64_t group_id) {
  std::lock_guard<std::mutex> lock(sg_mutex_);
  session_groups_.insert(group_id);
}

bool session_intercepting_store::is_session_group(uint64_t group_id) {
  std::lock_guard<std::mutex> lock(sg_mutex_);
  return session_groups_.count(group_id) > 0;
}

quarnet::block_store& session_intercepting_store::route(uint64_t group_id) {
  if (is_session_group(group_id)) return *session_store_;
  return *inner_;
}

namespace {

// A block of the block-cluster layout whose prefix flags the write as a removal: the magic
// "QNB" and bit 0 of byte 7.
bool isRemovalBlock(const uint8_t* data, size_t len) {
  // The len >= 8 test comes first, so data[7] is read only inside the block. A shorter write is
  // never taken for a removal.
  return len >= 8 && data[0] == 'Q' && data[1] == 'N' && data[2] == 'B' && (data[7] & 0x01) != 0;
}

}  // namespace

bool session_intercepting_store::store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) {
  const bool stored = route(group_id).store(group_id, block_index, data, len);
  // The observer runs only after the routed store accepted the block, so a refused write reports
  // nothing. It fires whichever store took the block.
  if (stored && removal_observer_ && isRemovalBlock(data, len)) removal_observer_(group_id);
  return stored;
}

bool session_intercepting_store::fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) {
  return route(group_id).fetch(group_id, block_index, out);
}

bool session_intercepting_store::fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail,
                                            std::vector<uint8_t>& out, size_t& size) {
  return route(group_id).fetch_ends(group_id, block_index, head, tail, out, size);
}

bool session_intercepting_store::remove_group(uint64_t group_id) {
  {
    std::lock_guard<std::mutex> lock(sg_mutex_);
    // The mark is erased and the session group removed while sg_mutex_ is held, so route() cannot
    // see the mark in between. An unmarked id reaches the durable store only after the lock is
    // released.
    if (session_groups_.erase(group_id) > 0) return session_store_->remove_group(group_id);
  }
  return inner_->remove_group(group_id);
}

std::vector<uint32_t> session_intercepting_store::list_blocks(uint64_t group_id) {
  return route(group_id).list_blocks(group_id);
}

uint32_t session_intercepting_store::total_blocks() { return inner_->total_blocks(); }
uint32_t session_intercepting_store::total_groups() { return inner_->total_groups(); }
std::vector<uint64_t> session_intercepting_store::list_groups() { return inner_->list_groups(); }
bool session_intercepting_store::vacuum() { return inner_->vacuum(); }

}  // namespace ostrel
