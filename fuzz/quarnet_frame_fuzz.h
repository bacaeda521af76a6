#pragma once
// Feeds arbitrary bytes to every decoder of the quarnet wire: the frame reader (in pieces of a
// size the input picks), the request decoder, every reply decoder and the block checks. Shared
// by the libFuzzer target and the test that replays the inputs it found.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quarnet_block_layout.h"
#include "quarnet_connection.h"
#include "quarnet_wire.h"

namespace quarnet_fuzz {

// A connection that hands out a fixed input a few bytes at a time and swallows writes.
class memory_connection : public quarnet::detail::connection {
 public:
  memory_connection(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  int fd() const override { return -1; }
  quarnet::detail::io_result handshake() override { return {quarnet::detail::io_state::done, 0}; }
  quarnet::detail::io_result read_some(uint8_t* buf, size_t len) override {
    if (pos_ == size_) return {quarnet::detail::io_state::closed, 0};
    size_t n = std::min({len, piece_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return {quarnet::detail::io_state::done, n};
  }
  quarnet::detail::io_result write_some(const uint8_t*, size_t len) override {
    return {quarnet::detail::io_state::done, len};
  }
  std::vector<uint8_t> channel_binding() override { return {}; }
  bool has_buffered() const override { return pos_ < size_; }
  std::string last_error() const override { return ""; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

inline void check_block(const uint8_t* bytes, size_t len) {
  quarnet::detail::block_meta meta;
  std::string why;
  quarnet::detail::verify_block(bytes, len, meta, &why);
  quarnet::detail::parse_block_summary(bytes, len, meta, &why);
  uint64_t generation = 0;
  quarnet::detail::claimed_generation(bytes, len, generation);
}

// Returns how many whole frames the input held.
inline size_t exercise_frame_decoders(const uint8_t* data, size_t size) {
  using namespace quarnet::detail;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const size_t bound = (data[0] & 0x80) ? kMaxHandshakePayload : size_t{1} << 20;
  memory_connection c(data + 1, size - 1, piece);
  buffer_budget budget(size_t{256} << 10);  // small, so that running out is exercised too
  frame_reader reader(bound, (data[0] & 0x40) ? &budget : nullptr);
  size_t frames = 0;
  while (reader.pump(c) == io_state::done) {
    ++frames;
    const frame& f = reader.current();
    std::string why;
    request req;
    if (decode_request(f, req, why) && req.op == op_put) check_block(req.block, req.block_len);
    hello h;
    decode_hello(f, h, why);
    ping_reply p;
    decode_ping_reply(f, p, why);
    layout_reply l;
    decode_layout_reply(f, l, why);
    uint8_t flag = 0;
    decode_flag_reply(f, 2, flag, why);
    bool found = false;
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    if (decode_get_reply(f, found, bytes, len, why) && found) check_block(bytes, len);
    std::vector<block_view> every;
    if (decode_get_every_reply(f, every, why)) {
      for (const auto& b : every) check_block(b.bytes, b.len);
    }
    put_outcome outcome = put_outcome::refused;
    uint64_t held = 0;
    decode_put_reply(f, outcome, held, why);
    std::vector<uint64_t> groups;
    decode_group_list(f, groups, why);
    std::vector<uint32_t> blocks;
    decode_block_list(f, blocks, why);
    std::vector<inventory_entry> entries;
    decode_inventory(f, entries, why);
    reply_error_text(f);
    reader.reset();
  }
  return frames;
}

}  // namespace quarnet_fuzz
