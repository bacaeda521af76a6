/*
 * Encodes and decodes quarnet frames and reads and writes them over a connection. frame_builder
 * writes an 8-byte header with a zero length, appends payload fields, and has finish() fill in the
 * length. payload_reader checks the bytes left before each field, and the decoders use it to
 * reject short, overlong or out-of-range payloads. frame_reader assembles one frame over many
 * non-blocking calls: it reads the header through a small stage buffer, then grows the payload
 * buffer by doubling. Growth is charged to an optional buffer_budget, and reset() hands that share
 * back and shelves the buffer so a later large frame can reuse it.
 */
#include "quarnet_wire.h"

#include <algorithm>
#include <cstring>

#include "quarnet_byte_order.h"

namespace quarnet::detail {

namespace {

// Stores the reason and returns false, so a decoder can report and fail in one statement.
bool fail(std::string& why, const char* text) {
  why = text;
  return false;
}

// A reply must carry the code of its request and, for these decoders, status ok.
bool expect_ok_reply(const frame& f, uint8_t op, std::string& why) {
  // A reply's code is its request op with 0x80 set; a PUT reply, for example, must carry 0x91. An
  // error-status reply turns the peer's text into `why`.
  if (f.code != (op | kReplyBit)) return fail(why, "reply to another operation");
  if (f.status != kStatusOk) {
    why = reply_error_text(f);
    return false;
  }
  return true;
}

}  // namespace

// `header` must point at kFrameHeaderSize readable bytes. The checks run in order: version, status
// at most 1, reserved byte zero, then length against max_payload. code and status may already be
// set when a later check fails. The code is not checked here; decode_request rejects unknown ops.
bool parse_frame_header(const uint8_t* header, size_t max_payload, uint8_t& code, uint8_t& status, uint32_t& length,
                        std::string& why) {
  if (header[0] != kWireVersion) return fail(why, "unsupported protocol version");
  code = header[1];
  status = header[2];
  if (status > kStatusError) return fail(why, "unknown frame status");
  if (header[3] != 0) return fail(why, "reserved frame byte not zero");
  length = get_u32(header + 4);
  if (length > max_payload) return fail(why, "frame longer than allowed");
  return true;
}

// The four length bytes start as zero, and finish() overwrites them once the payload size is
// known.
frame_builder::frame_builder(uint8_t code, uint8_t status, size_t reserve) {
  bytes_.reserve(kFrameHeaderSize + reserve);
  bytes_ = {kWireVersion, code, status, 0, 0, 0, 0, 0};
  end_ = kFrameHeaderSize;
}

// end_ starts at 0, so the header overwrites the first 8 bytes of the reused buffer. Its older
// bytes beyond stay until later puts overwrite them or finish() trims them.
frame_builder::frame_builder(uint8_t code, uint8_t status, size_t reserve, std::vector<uint8_t>&& buffer)
    : bytes_(std::move(buffer)) {
  bytes_.reserve(kFrameHeaderSize + reserve);
  const uint8_t header[kFrameHeaderSize] = {kWireVersion, code, status, 0, 0, 0, 0, 0};
  std::memcpy(grow_unset(kFrameHeaderSize), header, kFrameHeaderSize);
}

void frame_builder::put_u16(uint16_t v) { detail::put_u16(grow_unset(2), v); }
void frame_builder::put_u32(uint32_t v) { detail::put_u32(grow_unset(4), v); }
void frame_builder::put_u64(uint64_t v) { detail::put_u64(grow_unset(8), v); }

void frame_builder::put_bytes(const uint8_t* p, size_t n) {
  // Skipping n == 0 keeps an empty range with a null pointer away from memcpy.
  if (n) std::memcpy(grow_unset(n), p, n);
}

uint8_t* frame_builder::grow(size_t n) {
  uint8_t* at = grow_unset(n);
  if (n) std::memset(at, 0, n);
  return at;
}

// The vector's size only ever grows here. The returned pointer is valid only until the next grow,
// because resize may reallocate.
uint8_t* frame_builder::grow_unset(size_t n) {
  const size_t at = end_;
  end_ += n;
  if (bytes_.size() < end_) bytes_.resize(end_);
  return bytes_.data() + at;
}

// Trims any stale tail past end_ and writes the payload length. For example, a PUT reply (one
// outcome byte plus a u64) ends at 17, so it writes length 9. The builder is moved from
// afterwards.
std::vector<uint8_t> frame_builder::finish() {
  bytes_.resize(end_);
  detail::put_u32(bytes_.data() + 4, static_cast<uint32_t>(end_ - kFrameHeaderSize));
  return std::move(bytes_);
}

// The error text is the whole payload with no length prefix; reply_error_text reads it back the
// same way.
std::vector<uint8_t> error_frame(uint8_t code, const std::string& text) {
  frame_builder b(code, kStatusError, text.size());
  b.put_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return b.finish();
}

// Each reader fails without moving pos_ when too few bytes remain, so the output stays unchanged
// on failure.
bool payload_reader::u8(uint8_t& v) {
  if (left() < 1) return false;
  v = p_[pos_++];
  return true;
}
bool payload_reader::u16(uint16_t& v) {
  if (left() < 2) return false;
  v = get_u16(p_ + pos_);
  pos_ += 2;
  return true;
}
bool payload_reader::u32(uint32_t& v) {
  if (left() < 4) return false;
  v = get_u32(p_ + pos_);
  pos_ += 4;
  return true;
}
bool payload_reader::u64(uint64_t& v) {
  if (left() < 8) return false;
  v = get_u64(p_ + pos_);
  pos_ += 8;
  return true;
}
// Returns a pointer into the payload rather than a copy; it stays valid only while that payload
// lives. n == 0 always succeeds.
bool payload_reader::bytes(size_t n, const uint8_t*& out) {
  if (left() < n) return false;
  out = p_ + pos_;
  pos_ += n;
  return true;
}

bool decode_request(const frame& f, request& out, std::string& why) {
  if (f.status != kStatusOk) return fail(why, "request with an error status");
  payload_reader r(f.payload.data(), f.payload.size());
  // Resetting first keeps fields of an earlier request from leaking into this one; op is set even
  // if decoding then fails.
  out = request{};
  out.op = f.code;
  const uint8_t* p = nullptr;
  switch (f.code) {
    case op_auth: {
      uint16_t name_len = 0;
      // The name length is bounded by kMaxClientName before any bytes are taken.
      if (!r.u16(name_len) || name_len > kMaxClientName || !r.bytes(name_len, p)) return fail(why, "malformed AUTH");
      out.client_name.assign(reinterpret_cast<const char*>(p), name_len);
      if (!r.bytes(kMacSize, p)) return fail(why, "malformed AUTH");
      std::memcpy(out.mac.data(), p, kMacSize);
      break;
    }
    case op_ping:
    case op_list_groups:
    case op_vacuum:
    case op_layout:
      break;
    case op_inventory:
      // An empty INVENTORY payload leaves mode 0 from the reset; a single byte may be 0 or 1.
      if (r.left() > 0 && (!r.u8(out.mode) || out.mode > kInventoryTrailers)) return fail(why, "malformed INVENTORY");
      break;
    // In mode 2 a base generation sits between the mode byte and the block. The block is
    // everything after the fixed fields, so a mode 0 payload of 13 + 1000 bytes gives block_len
    // 1000. out.block points into f.payload, so the frame must outlive the request.
    case op_put:
      if (!r.u64(out.group_id) || !r.u32(out.block_index) || !r.u8(out.mode) || out.mode > kPutConditional ||
          (out.mode == kPutConditional && !r.u64(out.generation)))
        return fail(why, "malformed PUT");
      out.block = r.here();
      out.block_len = r.left();
      // Consumes the block so the trailing-bytes check below passes.
      r.bytes(r.left(), p);
      break;
    case op_get:
      if (!r.u64(out.group_id) || !r.u32(out.block_index) || !r.u8(out.mode) || out.mode > kGetEvery)
        return fail(why, "malformed GET");
      break;
    case op_commit:
    case op_purge:
    case op_withdraw:
      if (!r.u64(out.group_id) || !r.u64(out.generation)) return fail(why, "malformed request");
      break;
    case op_remove:
    case op_list_blocks:
      if (!r.u64(out.group_id)) return fail(why, "malformed request");
      break;
    case op_lease_take:
    case op_lease_drop:
      if (!r.bytes(kOwnerSize, p)) return fail(why, "malformed lease request");
      std::memcpy(out.owner.data(), p, kOwnerSize);
      // Only the take form carries a duration; the drop form ends after the owner.
      if (f.code == op_lease_take && !r.u32(out.seconds)) return fail(why, "malformed lease request");
      break;
    case op_group_lease_take:
    case op_group_lease_drop:
      if (!r.u64(out.group_id) || !r.bytes(kOwnerSize, p)) return fail(why, "malformed lease request");
      std::memcpy(out.owner.data(), p, kOwnerSize);
      if (f.code == op_group_lease_take && !r.u32(out.seconds)) return fail(why, "malformed lease request");
      break;
    default:
      return fail(why, "unknown operation code");
  }
  // Every request must be exactly as long as its fields; extra bytes are an error.
  if (r.left() != 0) return fail(why, "request longer than its fields");
  return true;
}

bool decode_hello(const frame& f, hello& out, std::string& why) {
  // An error frame reports the server's text. Any other frame that is not an ok HELLO means the
  // peer is not speaking this protocol.
  if (f.code != op_hello || f.status != kStatusOk) {
    if (f.status == kStatusError) why = "server refused: " + reply_error_text(f);
    else why = "connection did not open with HELLO";
    return false;
  }
  // Exactly 32 nonce bytes and one flags byte are accepted; any flag beyond bit 0 is rejected.
  if (f.payload.size() != kNonceSize + 1) return fail(why, "malformed HELLO");
  std::memcpy(out.nonce.data(), f.payload.data(), kNonceSize);
  uint8_t flags = f.payload[kNonceSize];
  if (flags > 1) return fail(why, "unknown HELLO flags");
  out.auth_required = flags & 1;
  return true;
}

bool decode_ping_reply(const frame& f, ping_reply& out, std::string& why) {
  if (!expect_ok_reply(f, op_ping, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  // Exactly four u32 fields, 16 bytes in all.
  if (!r.u32(out.total_blocks) || !r.u32(out.total_groups) || !r.u32(out.peers_online) || !r.u32(out.peers_total) ||
      r.left() != 0)
    return fail(why, "malformed PING reply");
  return true;
}

// The payload is a fixed 10 bytes, two u8 and two u32, so no reserve is given.
std::vector<uint8_t> encode_layout_reply(const layout_reply& layout) {
  frame_builder b(op_layout | kReplyBit);
  b.put_u8(layout.data_blocks);
  b.put_u8(layout.parity_blocks);
  b.put_u32(layout.index);
  b.put_u32(layout.nodes);
  return b.finish();
}

bool decode_layout_reply(const frame& f, layout_reply& out, std::string& why) {
  if (!expect_ok_reply(f, op_layout, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  if (!r.u8(out.data_blocks) || !r.u8(out.parity_blocks) || !r.u32(out.index) || !r.u32(out.nodes) || r.left() != 0)
    return fail(why, "malformed LAYOUT reply");
  return true;
}

// Serves every op whose reply is a single byte. The request op is recovered by clearing 0x80 from
// the reply code, and codes below 0x80 (requests) are rejected first. max_value bounds the byte,
// for example 1 for a yes/no answer.
bool decode_flag_reply(const frame& f, uint8_t max_value, uint8_t& out, std::string& why) {
  if (f.code < kReplyBit) return fail(why, "not a reply");
  if (!expect_ok_reply(f, f.code & ~kReplyBit, why)) return false;
  if (f.payload.size() != 1 || f.payload[0] > max_value) return fail(why, "malformed reply");
  out = f.payload[0];
  return true;
}

bool decode_get_reply(const frame& f, bool& found, const uint8_t*& bytes, size_t& len, std::string& why) {
  if (!expect_ok_reply(f, op_get, why)) return false;
  // The first byte is the found flag, 0 or 1. A miss must carry nothing after it, while a hit's
  // block is the rest of the payload, pointed to in place.
  if (f.payload.empty() || f.payload[0] > 1) return fail(why, "malformed GET reply");
  found = f.payload[0] == 1;
  bytes = f.payload.data() + 1;
  len = f.payload.size() - 1;
  if (!found && len != 0) return fail(why, "malformed GET reply");
  return true;
}

bool decode_get_every_reply(const frame& f, std::vector<block_view>& out, std::string& why) {
  out.clear();
  if (!expect_ok_reply(f, op_get, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  uint8_t count = 0;
  // At most two blocks are accepted. Each length is checked against the bytes left by r.bytes. On
  // failure, `out` may hold the entries read before the bad one.
  if (!r.u8(count) || count > 2) return fail(why, "malformed GET reply");
  for (uint8_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    block_view v;
    if (!r.u32(len) || !r.bytes(len, v.bytes)) return fail(why, "malformed GET reply");
    v.len = len;
    out.push_back(v);
  }
  if (r.left() != 0) return fail(why, "malformed GET reply");
  return true;
}

std::vector<uint8_t> encode_get_every_reply(const std::vector<std::vector<uint8_t>>& blocks) {
  // The total is 1 count byte plus 4 length bytes and the data for each block; it is used only to
  // reserve capacity.
  size_t total = 1;
  for (const auto& b : blocks) total += 4 + b.size();
  frame_builder f(op_get | kReplyBit, kStatusOk, total);
  f.put_u8(static_cast<uint8_t>(blocks.size()));
  for (const auto& b : blocks) {
    f.put_u32(static_cast<uint32_t>(b.size()));
    f.put_bytes(b.data(), b.size());
  }
  return f.finish();
}

bool decode_put_reply(const frame& f, put_outcome& outcome, uint64_t& held, std::string& why) {
  if (!expect_ok_reply(f, op_put, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  uint8_t o = 0;
  // The outcome byte must be a put_outcome value, 0 through 3, and exactly one u64 must follow it.
  if (!r.u8(o) || o > uint8_t(put_outcome::conflict) || !r.u64(held) || r.left() != 0)
    return fail(why, "malformed PUT reply");
  outcome = static_cast<put_outcome>(o);
  return true;
}

std::vector<uint8_t> encode_put_reply(put_outcome outcome, uint64_t held) {
  frame_builder b(op_put | kReplyBit);
  b.put_u8(static_cast<uint8_t>(outcome));
  b.put_u64(held);
  return b.finish();
}

namespace {

// Reads the u32 count of a list and checks that exactly count entries of `entry_size` follow,
// without letting count * entry_size overflow.
bool list_count(payload_reader& r, size_t entry_size, uint32_t& count) {
  // Divides instead of multiplying. For example, 24 bytes left with entry size 8 match only count
  // 3. A count near 2^32 fails at once, because the bytes left are bounded by the payload.
  if (!r.u32(count)) return false;
  return r.left() / entry_size == count && r.left() % entry_size == 0;
}

}  // namespace

bool decode_group_list(const frame& f, std::vector<uint64_t>& out, std::string& why) {
  if (!expect_ok_reply(f, op_list_groups, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  uint32_t count = 0;
  if (!list_count(r, 8, count)) return fail(why, "malformed group list");
  // The resize happens only after the count matches the bytes present, so the allocation is
  // bounded by the payload. The reads below therefore cannot fail, and their results are ignored.
  out.resize(count);
  for (auto& gid : out) r.u64(gid);
  return true;
}

bool decode_block_list(const frame& f, std::vector<uint32_t>& out, std::string& why) {
  if (!expect_ok_reply(f, op_list_blocks, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  uint32_t count = 0;
  if (!list_count(r, 4, count)) return fail(why, "malformed block list");
  out.resize(count);
  for (auto& index : out) r.u32(index);
  return true;
}

bool decode_inventory(const frame& f, std::vector<inventory_entry>& out, std::string& why) {
  if (!expect_ok_reply(f, op_inventory, why)) return false;
  payload_reader r(f.payload.data(), f.payload.size());
  uint32_t count = 0;
  // Each entry is 21 bytes: gid 8, index 4, generation 8 and state 1.
  if (!list_count(r, 21, count)) return fail(why, "malformed inventory");
  out.resize(count);
  for (auto& e : out) {
    uint8_t valid = 0;
    r.u64(e.group_id);
    r.u32(e.index);
    r.u64(e.generation);
    r.u8(valid);
    // State 0 is damaged, 1 is valid and 2 is a valid removal; anything higher is rejected.
    if (valid > 2) return fail(why, "malformed inventory");
    e.valid = valid != 0;
    e.tombstone = valid == 2;
  }
  return true;
}

std::vector<uint8_t> encode_inventory(const std::vector<inventory_entry>& entries) {
  frame_builder b(op_inventory | kReplyBit, kStatusOk, 4 + 21 * entries.size());
  b.put_u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    b.put_u64(e.group_id);
    b.put_u32(e.index);
    b.put_u64(e.generation);
    // An entry that is not valid encodes as 0 whatever its tombstone flag says.
    b.put_u8(!e.valid ? 0 : e.tombstone ? 2 : 1);
  }
  return b.finish();
}

std::string reply_error_text(const frame& f) {
  if (f.status != kStatusError) return "";
  std::string text(f.payload.begin(), f.payload.end());
  // The fallback text keeps the reason from ever being empty for an error reply.
  return text.empty() ? "error without text" : text;
}

namespace {
constexpr size_t kMaxShelvedBuffers = 4;
// Only capacity beyond the free first 64 KiB is counted. For example, a 1 MiB buffer counts 960
// KiB, and a buffer of 64 KiB or less counts 0.
size_t counted_size(const std::vector<uint8_t>& buffer) {
  return buffer.capacity() > kFreeFrameBytes ? buffer.capacity() - kFreeFrameBytes : 0;
}
}  // namespace

bool buffer_budget::try_take(size_t n) {
  size_t used = used_.load();
  do {
    // Testing n > limit_ first keeps limit_ - n from wrapping. A failed compare_exchange_weak
    // reloads `used` and the test repeats.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

// When the budget is full, every shelved buffer is dropped and its counted bytes given back, then
// the take is tried once more. The buffers are freed outside the lock.
bool buffer_budget::take(size_t n) {
  if (try_take(n)) return true;
  std::vector<std::vector<uint8_t>> kept;
  {
    std::lock_guard<std::mutex> lock(shelf_mutex_);
    kept.swap(shelf_);
  }
  for (const auto& b : kept) give_back(counted_size(b));
  kept.clear();
  return try_take(n);
}

void buffer_budget::shelve(std::vector<uint8_t>&& buffer) {
  // A shelved buffer stays charged to the budget. It is kept only while fewer than
  // kMaxShelvedBuffers are held and the budget has room for its cost; otherwise it is freed.
  const size_t cost = counted_size(buffer);
  if (cost == 0) return;
  std::vector<uint8_t> dropped;
  std::lock_guard<std::mutex> lock(shelf_mutex_);
  if (shelf_.size() >= kMaxShelvedBuffers || !try_take(cost)) {
    dropped.swap(buffer);  // freed after the lock is released
    return;
  }
  // Its bytes stay for unshelve_sized.
  shelf_.push_back(std::move(buffer));
}

std::vector<uint8_t> buffer_budget::unshelve(size_t length) {
  auto out = take_shelved(length);
  out.clear();
  return out;
}

std::vector<uint8_t> buffer_budget::unshelve_sized(size_t length) {
  auto out = take_shelved(length);
  // The size is set to `length` only when a buffer was found; the empty vector of a miss stays
  // empty.
  if (out.capacity() >= length) out.resize(length);
  return out;
}

std::vector<uint8_t> buffer_budget::take_shelved(size_t length) {
  std::vector<uint8_t> out;
  std::lock_guard<std::mutex> lock(shelf_mutex_);
  auto best = shelf_.end();
  // Best fit: the smallest capacity that still holds `length`. For example, with 1 MiB and 4 MiB
  // kept, a 900 KiB request gets the 1 MiB buffer.
  for (auto it = shelf_.begin(); it != shelf_.end(); ++it) {
    if (it->capacity() >= length && (best == shelf_.end() || it->capacity() < best->capacity())) best = it;
  }
  if (best == shelf_.end()) return out;
  out.swap(*best);
  shelf_.erase(best);
  // The budget share goes back here because the caller charges the buffer again as its own.
  give_back(counted_size(out));
  return out;
}

io_result frame_reader::read(connection& c, uint8_t* to, size_t len, bool fill) {
  // Header reads pass fill, so one read of up to 512 bytes can bring a whole small frame. Payload
  // reads do not fill, so a large payload goes straight into its buffer once the stage is drained.
  if (stage_pos_ == stage_len_ && fill) {
    io_result r = c.read_some(stage_, sizeof stage_);
    if (r.state != io_state::done) return r;
    stage_pos_ = 0;
    stage_len_ = r.bytes;
  }
  if (stage_pos_ < stage_len_) {
    const size_t n = std::min(len, stage_len_ - stage_pos_);
    std::memcpy(to, stage_ + stage_pos_, n);
    stage_pos_ += n;
    return {io_state::done, n};
  }
  return c.read_some(to, len);
}

io_state frame_reader::pump(connection& c) {
  for (;;) {
    if (!header_done_) {
      io_result r = read(c, header_ + got_, kFrameHeaderSize - got_, true);
      if (r.state != io_state::done) {
        if (r.state == io_state::failed) error_ = c.last_error();
        if (r.state == io_state::closed) error_ = got_ ? "connection closed inside a frame" : "connection closed";
        return r.state;
      }
      got_ += r.bytes;
      // Partial header reads loop until all 8 bytes arrive or the connection would block.
      if (got_ < kFrameHeaderSize) continue;
      uint32_t length = 0;
      if (!parse_frame_header(header_, max_payload_, frame_.code, frame_.status, length, error_)) return io_state::failed;
      length_ = length;
      frame_.payload.clear();
      // A large frame takes a kept buffer that holds it whole, when one is there: memory that
      // exists already, so the header promises nothing new.
      if (budget_ && length_ > kFreeFrameBytes && frame_.payload.capacity() < length_) {
        frame_.payload = budget_->unshelve_sized(length_);
        const size_t counted = counted_size(frame_.payload);
        // The reused buffer's share moves back to this reader. If the budget has no room, the
        // buffer is dropped and the payload grows from empty instead.
        if (counted > 0 && !budget_->take(counted)) {
          frame_.payload = std::vector<uint8_t>();
        } else {
          counted_ = counted;
        }
      }
      header_done_ = true;
    }
    const size_t have = got_ - kFrameHeaderSize;
    // Done once every declared byte has arrived; the resize trims a doubled buffer to the exact
    // length. A zero-length payload finishes here at once.
    if (have == length_) {
      frame_.payload.resize(length_);
      return io_state::done;
    }
    if (have == frame_.payload.size()) {
      // Full: grow by what has arrived so far, so memory follows the bytes on the wire.
      const size_t grown = std::min(length_, std::max(kFreeFrameBytes, have * 2));
      // Capacity never shrinks, so a larger buffer already held is charged at its capacity. Only
      // the rise over counted_ is taken from the budget.
      const size_t held = std::max(grown, frame_.payload.capacity());
      const size_t counted = held > kFreeFrameBytes ? held - kFreeFrameBytes : 0;
      if (budget_ && counted > counted_) {
        if (!budget_->take(counted - counted_)) {
          error_ = "too many bytes buffered by all connections";
          return io_state::failed;
        }
        counted_ = counted;
      }
      frame_.payload.resize(grown);
    }
    // Reads into the free part of the buffer only, never past the declared length, so bytes of the
    // next frame stay on the stream.
    io_result r = read(c, frame_.payload.data() + have, std::min(frame_.payload.size(), length_) - have, false);
    if (r.state != io_state::done) {
      if (r.state == io_state::failed) error_ = c.last_error();
      if (r.state == io_state::closed) error_ = "connection closed inside a frame";
      return r.state;
    }
    got_ += r.bytes;
  }
}

void frame_reader::reset() {
  // The reader's share is given back before shelving, because shelve charges the buffer's cost
  // anew. stage_pos_ and stage_len_ are left alone, so pipelined bytes survive.
  if (budget_ && counted_) budget_->give_back(counted_);
  if (budget_) budget_->shelve(std::move(frame_.payload));
  counted_ = 0;
  got_ = 0;
  length_ = 0;
  header_done_ = false;
  frame_ = frame{};
  error_.clear();
}

io_state frame_writer::pump(connection& c, std::string& why) {
  // A want_* result keeps sent_, so the next pump resumes where this one stopped.
  while (sent_ < n_) {
    io_result r = c.write_some(p_ + sent_, n_ - sent_);
    if (r.state != io_state::done) {
      if (r.state == io_state::failed) why = c.last_error();
      if (r.state == io_state::closed) why = "connection closed";
      return r.state;
    }
    sent_ += r.bytes;
  }
  return io_state::done;
}

}  // namespace quarnet::detail
