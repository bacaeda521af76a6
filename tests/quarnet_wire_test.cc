// The wire frames: header rules, every request and reply decoder against frames of wrong
// length and content, and the incremental reader.

#include <gtest/gtest.h>

#include <tuple>

#include "../fuzz/quarnet_frame_fuzz.h"
#include "quarnet_byte_order.h"
#include "quarnet_wire.h"

namespace {

using namespace quarnet::detail;

// Produces the wire bytes of a frame: version, code, status and a byte left at zero (nonzero there
// is refused as reserved), the payload length as u32 at offset 4, and then the payload.
std::vector<uint8_t> raw_frame(uint8_t code, std::vector<uint8_t> payload, uint8_t status = 0) {
  std::vector<uint8_t> f(kFrameHeaderSize + payload.size());
  f[0] = kWireVersion;
  f[1] = code;
  f[2] = status;
  put_u32(f.data() + 4, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + kFrameHeaderSize);
  return f;
}

// A frame already parsed, handed straight to the decoders so a case can set any code, status and
// payload without a header.
frame as_frame(uint8_t code, std::vector<uint8_t> payload, uint8_t status = 0) {
  frame f;
  f.code = code;
  f.status = status;
  f.payload = std::move(payload);
  return f;
}

// Eight bytes in wire order, low byte first, matching the header cases where length 4 is written
// {4, 0, 0, 0}.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  put_u64(b.data(), v);
  return b;
}

// Joins the parts in order into one byte vector.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// max is the payload bound handed to parse_frame_header; why is the exact message expected.
struct header_case {
  const char* name;
  std::vector<uint8_t> header;
  size_t max;
  const char* why;  // "" when the header is fine
};

class FrameHeader : public ::testing::TestWithParam<header_case> {};

// ok must be true exactly when no message is expected, and why must match exactly, so a refusal
// with the wrong message also fails.
TEST_P(FrameHeader, FollowsTheRules) {
  uint8_t code = 0, status = 0;
  uint32_t length = 0;
  std::string why;
  bool ok = parse_frame_header(GetParam().header.data(), GetParam().max, code, status, length, why);
  EXPECT_EQ(ok, std::string(GetParam().why).empty());
  EXPECT_EQ(why, GetParam().why);
}

// fine and one_past_bound show that the bound is inclusive: length 4 against max 4 passes, while 5
// fails. Versions 0 and 2 are both refused, and so is status 2. four_gib declares 0xFFFFFFFF bytes
// against kMaxReplyPayload.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameHeader,
    ::testing::Values(header_case{"fine", {1, 0x10, 0, 0, 4, 0, 0, 0}, 4, ""},
                      header_case{"version_zero", {0, 0x10, 0, 0, 0, 0, 0, 0}, 4, "unsupported protocol version"},
                      header_case{"version_two", {2, 0x10, 0, 0, 0, 0, 0, 0}, 4, "unsupported protocol version"},
                      header_case{"status_two", {1, 0x90, 2, 0, 0, 0, 0, 0}, 4, "unknown frame status"},
                      header_case{"reserved", {1, 0x10, 0, 1, 0, 0, 0, 0}, 4, "reserved frame byte not zero"},
                      header_case{"one_past_bound", {1, 0x10, 0, 0, 5, 0, 0, 0}, 4, "frame longer than allowed"},
                      header_case{"four_gib", {1, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, kMaxReplyPayload,
                                  "frame longer than allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

struct request_case {
  const char* name;
  frame f;
  const char* why;
};

class RequestDecoding : public ::testing::TestWithParam<request_case> {};

// Same rule as the header test: decode_request succeeds exactly for cases with an empty why, and
// its message must match exactly.
TEST_P(RequestDecoding, RefusesWhatIsMalformed) {
  request req;
  std::string why;
  bool ok = decode_request(GetParam().f, req, why);
  EXPECT_EQ(ok, std::string(GetParam().why).empty()) << why;
  EXPECT_EQ(why, GetParam().why);
}

// AUTH ends in a 32-byte MAC after a 2-byte name length and the name; a lease request starts with
// a 16-byte owner.
const std::vector<uint8_t> kMac(32, 7);
const std::vector<uint8_t> kOwner(16, 9);

// Worked cases: auth {3,0,'a','b','c'} plus 32 MAC bytes decodes. Length 200 with one name byte
// fails, and so does length 256, even with all its bytes present. PUT is u64 group, u32 index and
// a mode byte; mode 2 fails and an empty block passes. A GET decodes even with index 0xFFFFFFFF,
// since range is judged later. INVENTORY takes nothing or one mode byte. A HELLO, a reply code or
// an error status sent as a request are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDecoding,
    ::testing::Values(
        request_case{"ping", as_frame(op_ping, {}), ""},
        request_case{"ping_with_payload", as_frame(op_ping, {0}), "request longer than its fields"},
        request_case{"auth", as_frame(op_auth, cat({{3, 0, 'a', 'b', 'c'}, kMac})), ""},
        request_case{"auth_name_past_end", as_frame(op_auth, {200, 0, 'a'}), "malformed AUTH"},
        request_case{"auth_name_too_long", as_frame(op_auth, cat({{0, 1}, std::vector<uint8_t>(256 + 32)})),
                     "malformed AUTH"},
        request_case{"auth_mac_short", as_frame(op_auth, {1, 0, 'a', 1, 2}), "malformed AUTH"},
        request_case{"put_empty_block", as_frame(op_put, cat({le64(1), {0, 0, 0, 0, 0}})), ""},
        request_case{"put_bad_mode", as_frame(op_put, cat({le64(1), {0, 0, 0, 0, 2}})), "malformed PUT"},
        request_case{"put_short", as_frame(op_put, {1, 2, 3}), "malformed PUT"},
        request_case{"get", as_frame(op_get, cat({le64(1), {0xFF, 0xFF, 0xFF, 0xFF, 1}})), ""},
        request_case{"get_long", as_frame(op_get, cat({le64(1), {0, 0, 0, 0, 0, 0}})),
                     "request longer than its fields"},
        request_case{"get_short", as_frame(op_get, le64(1)), "malformed GET"},
        request_case{"inventory", as_frame(op_inventory, {}), ""},
        request_case{"inventory_trailers", as_frame(op_inventory, {1}), ""},
        request_case{"inventory_bad_mode", as_frame(op_inventory, {2}), "malformed INVENTORY"},
        request_case{"inventory_long", as_frame(op_inventory, {1, 0}), "request longer than its fields"},
        request_case{"remove_short", as_frame(op_remove, {1, 2, 3, 4, 5, 6, 7}), "malformed request"},
        request_case{"lease_take", as_frame(op_lease_take, cat({kOwner, {30, 0, 0, 0}})), ""},
        request_case{"lease_take_short", as_frame(op_lease_take, kOwner), "malformed lease request"},
        request_case{"lease_drop_long", as_frame(op_lease_drop, cat({kOwner, {1}})), "request longer than its fields"},
        request_case{"hello_from_client", as_frame(op_hello, std::vector<uint8_t>(33)), "unknown operation code"},
        request_case{"unknown_op", as_frame(0x55, {}), "unknown operation code"},
        request_case{"reply_code", as_frame(op_ping | kReplyBit, {}), "unknown operation code"},
        request_case{"error_status", as_frame(op_ping, {}, kStatusError), "request with an error status"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every request cut short at any byte, or carrying one byte more, is refused (a PUT's block is
// the rest of its payload, so only its fixed fields can be cut).
TEST(QuarnetRequests, EveryWrongLengthIsRefused) {
  // One minimal valid payload for each code that has fields. The PUT's block is empty, so every
  // byte of it is a fixed field.
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> valid = {
      {op_auth, cat({{2, 0, 'n', 'm'}, kMac})},
      {op_put, cat({le64(1), {0, 0, 0, 0, 0}})},
      {op_get, cat({le64(1), {0, 0, 0, 0, 1}})},
      {op_remove, le64(1)},
      {op_list_blocks, le64(1)},
      {op_lease_take, cat({kOwner, {1, 0, 0, 0}})},
      {op_lease_drop, kOwner},
  };
  for (const auto& [code, payload] : valid) {
    request req;
    std::string why;
    ASSERT_TRUE(decode_request(as_frame(code, payload), req, why)) << int(code) << ": " << why;
    // Every prefix, from 0 bytes up to one short of the whole, must be refused; the 8-byte REMOVE,
    // for example, is tried at 0 to 7 bytes.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      std::vector<uint8_t> shorter(payload.begin(), payload.begin() + cut);
      EXPECT_FALSE(decode_request(as_frame(code, shorter), req, why)) << int(code) << " cut to " << cut;
    }
    // One extra zero byte is refused for every code except PUT, where it simply becomes a one-byte
    // block.
    auto longer = cat({payload, {0}});
    EXPECT_EQ(decode_request(as_frame(code, longer), req, why), code == op_put) << int(code);
  }
}

TEST(QuarnetReplies, ListsWhoseCountLiesAreRefusedWithoutAllocating) {
  std::vector<uint64_t> groups;
  std::vector<uint32_t> blocks;
  std::vector<inventory_entry> entries;
  std::string why;
  const uint8_t list = op_list_groups | kReplyBit;
  // A count of 2 followed by two u64 entries decodes to {1, 2}.
  EXPECT_TRUE(decode_group_list(as_frame(list, cat({{2, 0, 0, 0}, le64(1), le64(2)})), groups, why));
  EXPECT_EQ(groups, (std::vector<uint64_t>{1, 2}));
  // Refused: a count of 3 with two entries, a count of 0xFFFFFFFF with one byte behind it, and 3
  // bytes, too few even for the count.
  EXPECT_FALSE(decode_group_list(as_frame(list, cat({{3, 0, 0, 0}, le64(1), le64(2)})), groups, why));
  EXPECT_FALSE(decode_group_list(as_frame(list, {0xFF, 0xFF, 0xFF, 0xFF, 1}), groups, why));
  EXPECT_FALSE(decode_group_list(as_frame(list, {0, 0, 0}), groups, why));
  // Count 1 needs one u32 entry, but only 3 bytes follow.
  EXPECT_FALSE(decode_block_list(as_frame(op_list_blocks | kReplyBit, {1, 0, 0, 0, 1, 2, 3}), blocks, why));
  const uint8_t inv = op_inventory | kReplyBit;
  // An inventory entry is a u64 group, 4 bytes and a u64. A trailing 1 after the entries is
  // accepted, while 3 is refused with "malformed inventory".
  auto entry = cat({le64(5), {0, 0, 0, 0}, le64(9)});
  EXPECT_TRUE(decode_inventory(as_frame(inv, cat({{1, 0, 0, 0}, entry, {1}})), entries, why));
  EXPECT_FALSE(decode_inventory(as_frame(inv, cat({{1, 0, 0, 0}, entry, {3}})), entries, why));
  EXPECT_EQ(why, "malformed inventory");
  // A reply of another operation or an error reply is never read as a list.
  EXPECT_FALSE(decode_group_list(as_frame(op_list_blocks | kReplyBit, {0, 0, 0, 0}), groups, why));
  // An error reply's payload is its message, so why becomes "no" and nothing is read as a list.
  EXPECT_FALSE(decode_group_list(as_frame(list, {'n', 'o'}, kStatusError), groups, why));
  EXPECT_EQ(why, "no");
}

TEST(QuarnetReplies, FixedShapesAreChecked) {
  std::string why;
  ping_reply p;
  // A ping reply is exactly 16 bytes; 15 is refused.
  EXPECT_FALSE(decode_ping_reply(as_frame(op_ping | kReplyBit, std::vector<uint8_t>(15)), p, why));
  EXPECT_TRUE(decode_ping_reply(as_frame(op_ping | kReplyBit, std::vector<uint8_t>(16)), p, why));
  // The layout: what the encoder writes reads back; one byte short or long does not read.
  layout_reply sent{2, 1, 2, 3}, read;
  // The encoder returns a whole frame, header included, so the header is stripped to get the
  // payload. That payload is 10 bytes: 9 or 11 are refused, and so is a ping reply code.
  const std::vector<uint8_t> layout = encode_layout_reply(sent);
  frame whole = as_frame(op_layout | kReplyBit, std::vector<uint8_t>(layout.begin() + kFrameHeaderSize, layout.end()));
  ASSERT_TRUE(decode_layout_reply(whole, read, why)) << why;
  EXPECT_EQ(std::tie(read.data_blocks, read.parity_blocks, read.index, read.nodes), std::tie(sent.data_blocks, sent.parity_blocks, sent.index, sent.nodes));
  EXPECT_FALSE(decode_layout_reply(as_frame(op_layout | kReplyBit, std::vector<uint8_t>(9)), read, why));
  EXPECT_FALSE(decode_layout_reply(as_frame(op_layout | kReplyBit, std::vector<uint8_t>(11)), read, why));
  EXPECT_FALSE(decode_layout_reply(as_frame(op_ping | kReplyBit, std::vector<uint8_t>(10)), read, why));
  uint8_t flag = 0;
  // A flag above the given maximum 2 is refused, and so is a code without the reply bit; 2 itself
  // passes.
  EXPECT_FALSE(decode_flag_reply(as_frame(op_put | kReplyBit, {3}), 2, flag, why));
  EXPECT_FALSE(decode_flag_reply(as_frame(op_put, {1}), 2, flag, why));
  EXPECT_TRUE(decode_flag_reply(as_frame(op_put | kReplyBit, {2}), 2, flag, why));
  bool found = true;
  const uint8_t* bytes = nullptr;
  size_t len = 0;
  // The GET reply {0} is not found; an extra byte after that flag, or an empty payload, is
  // refused.
  EXPECT_FALSE(decode_get_reply(as_frame(op_get | kReplyBit, {0, 5}), found, bytes, len, why));
  EXPECT_FALSE(decode_get_reply(as_frame(op_get | kReplyBit, {}), found, bytes, len, why));
  EXPECT_TRUE(decode_get_reply(as_frame(op_get | kReplyBit, {0}), found, bytes, len, why));
  EXPECT_FALSE(found);
  hello h;
  // A 32-byte payload, and 33 bytes ending in 2, are refused. An error-status HELLO gives "server
  // refused: " followed by its payload.
  EXPECT_FALSE(decode_hello(as_frame(op_hello, std::vector<uint8_t>(32)), h, why));
  EXPECT_FALSE(decode_hello(as_frame(op_hello, cat({std::vector<uint8_t>(32), {2}})), h, why));
  EXPECT_FALSE(decode_hello(as_frame(op_hello, {'f', 'u', 'l', 'l'}, kStatusError), h, why));
  EXPECT_EQ(why, "server refused: full");
}

// Two frames are read from a stream delivered one byte per read. reset is needed before each next
// frame. At the end of the stream with no frame begun, pump reports closed and started() is false,
// a clean end unlike a cut frame.
TEST(QuarnetFrameReader, ReadsFramesDeliveredAByteAtATime) {
  frame_builder b(op_put);
  b.put_u64(42);
  b.put_u32(7);
  b.put_u8(1);
  auto first = b.finish();
  // The first frame is a PUT of group 42, index 7, mode 1 with an empty block, checked field by
  // field below.
  auto stream = cat({first, raw_frame(op_ping, {})});
  quarnet_fuzz::memory_connection c(stream.data(), stream.size(), 1);
  frame_reader reader(kMaxRequestPayload);
  ASSERT_EQ(reader.pump(c), io_state::done);
  request req;
  std::string why;
  ASSERT_TRUE(decode_request(reader.current(), req, why)) << why;
  EXPECT_EQ(req.group_id, 42u);
  EXPECT_EQ(req.block_index, 7u);
  EXPECT_EQ(req.mode, 1);
  reader.reset();
  ASSERT_EQ(reader.pump(c), io_state::done);
  EXPECT_EQ(reader.current().code, op_ping);
  reader.reset();
  EXPECT_EQ(reader.pump(c), io_state::closed);
  EXPECT_FALSE(reader.started());
}

// 3 bytes are cut from an 8-byte payload; the stream ending mid-frame reports closed together with
// an error text, unlike a clean close between frames.
TEST(QuarnetFrameReader, StreamCutInsideAFrameIsAnError) {
  auto stream = raw_frame(op_remove, le64(5));
  stream.resize(stream.size() - 3);
  quarnet_fuzz::memory_connection c(stream.data(), stream.size(), 4);
  frame_reader reader(kMaxRequestPayload);
  EXPECT_EQ(reader.pump(c), io_state::closed);
  EXPECT_EQ(reader.error(), "connection closed inside a frame");
}

// The declared length is one past the reader's own bound, so pump fails on the header, and a
// payload capacity of 0 shows that no room was reserved for the declared size.
TEST(QuarnetFrameReader, OversizedLengthFailsBeforeAnyAllocation) {
  auto stream = raw_frame(op_auth, {});
  put_u32(stream.data() + 4, static_cast<uint32_t>(kMaxHandshakePayload + 1));
  quarnet_fuzz::memory_connection c(stream.data(), stream.size(), 8);
  frame_reader reader(kMaxHandshakePayload);
  EXPECT_EQ(reader.pump(c), io_state::failed);
  EXPECT_EQ(reader.error(), "frame longer than allowed");
  EXPECT_EQ(reader.current().payload.capacity(), 0u);
}

// A small frame comes in one read of the connection, header and payload; bytes of the frames
// after it that the same read brought wait in the reader, which says so, and make the next frames.
TEST(QuarnetFrameReader, FramesThatArriveTogetherAreReadFromTheReader) {
  // The whole stream arrives in one read. After the ping, buffered() is true because the GET and
  // LIST frames already sit in the reader, and at the end neither the reader nor the connection
  // holds anything.
  const std::vector<uint8_t> a = {1, 2, 3}, b(700, 9), c2 = {};
  auto stream = cat({raw_frame(op_ping, a), raw_frame(op_get, b), raw_frame(op_list_groups, c2)});
  quarnet_fuzz::memory_connection c(stream.data(), stream.size(), stream.size());
  frame_reader reader(kMaxRequestPayload);
  ASSERT_EQ(reader.pump(c), io_state::done);
  EXPECT_EQ(reader.current().code, op_ping);
  EXPECT_EQ(reader.current().payload, a);
  EXPECT_TRUE(reader.buffered());
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> rest = {{op_get, b}, {op_list_groups, c2}};
  for (const auto& [code, payload] : rest) {
    reader.reset();
    ASSERT_EQ(reader.pump(c), io_state::done);
    EXPECT_EQ(reader.current().code, code);
    EXPECT_EQ(reader.current().payload, payload);
  }
  EXPECT_FALSE(reader.buffered());
  EXPECT_FALSE(c.has_buffered());
  reader.reset();
  EXPECT_EQ(reader.pump(c), io_state::closed);
}

// Buffers of finished large frames are kept for the next ones, but never against the bound: they
// stay counted, at most four are kept, and a reader that needs the room has them let go first.
TEST(QuarnetFrameReader, KeptBuffersServeTheNextLargeFrameAndNeverPassTheBound) {
  // The budget is 1 MiB; two 300000-byte pings arrive in reads of 16384 bytes.
  const size_t limit = size_t{1} << 20;
  buffer_budget budget(limit);
  std::vector<uint8_t> payload(300000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  auto stream = cat({raw_frame(op_ping, payload), raw_frame(op_ping, payload)});
  quarnet_fuzz::memory_connection c(stream.data(), stream.size(), 16384);
  {
    frame_reader reader(kMaxRequestPayload, &budget);
    ASSERT_EQ(reader.pump(c), io_state::done);
    EXPECT_EQ(reader.current().payload, payload);
    // Comparing data pointers shows the second frame went into the first frame's buffer.
    const uint8_t* first = reader.current().payload.data();
    reader.reset();
    // After reset the finished buffer is kept and still counted, and reading the second frame into
    // it adds nothing.
    const size_t kept = budget.used();
    EXPECT_GT(kept, 0u);  // the finished frame's buffer, still counted
    ASSERT_EQ(reader.pump(c), io_state::done);
    EXPECT_EQ(reader.current().payload, payload);
    EXPECT_EQ(reader.current().payload.data(), first);  // the kept buffer, not a new one
    EXPECT_EQ(budget.used(), kept);
  }
  // The kept buffer stays counted even after its reader is destroyed.
  const size_t kept = budget.used();
  ASSERT_GT(kept, 0u);
  // No kept buffer has 600000 bytes of capacity, so an empty vector comes back.
  EXPECT_TRUE(budget.unshelve(600000).empty());  // none holds that much
  // limit minus 1000 bytes fits only if the kept buffers are released, and used() equalling
  // exactly the amount taken shows that they were.
  EXPECT_TRUE(budget.take(limit - 1000));        // only with the kept buffer let go
  EXPECT_EQ(budget.used(), limit - 1000);
  budget.give_back(limit - 1000);

  // Six 200000-byte buffers are shelved but only four are kept. Each counts 200000 minus
  // kFreeFrameBytes, the part beyond the free allowance.
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> big(200000);
    budget.shelve(std::move(big));
  }
  const size_t each = 200000 - kFreeFrameBytes;
  EXPECT_EQ(budget.used(), 4 * each);
  std::vector<uint8_t> small(1000);
  budget.shelve(std::move(small));  // within the free allowance: nothing to keep
  EXPECT_EQ(budget.used(), 4 * each);
  // A kept buffer comes back with capacity for 150000 bytes but no contents, and one fewer is
  // counted: 3 * each.
  auto back = budget.unshelve(150000);
  EXPECT_GE(back.capacity(), 150000u);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(budget.used(), 3 * each);
}

// A kept buffer holds the bytes of the frame before; a later frame of another size read into
// it is that frame's bytes exactly, whether it is shorter or longer than the one before, and a
// connection cut inside a frame leaves the next frame whole.
TEST(QuarnetFrameReader, AKeptBufferCarriesNothingOfTheFrameBefore) {
  // A 4 MiB budget; the payloads shrink, grow and grow again (300000, 200000, 290000, 300000
  // bytes) with different patterns, so any leftover byte of a reused buffer would show up in the
  // comparisons.
  buffer_budget budget(size_t{4} << 20);
  auto pattern = [](size_t size, uint8_t seed) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * seed + seed);
    return p;
  };
  const std::vector<std::vector<uint8_t>> payloads = {pattern(300000, 3), pattern(200000, 5), pattern(290000, 7),
                                                      pattern(300000, 11)};
  std::vector<uint8_t> stream;
  for (const auto& p : payloads) stream = cat({stream, raw_frame(op_ping, p)});
  quarnet_fuzz::memory_connection c(stream.data(), stream.size(), 16384);
  frame_reader reader(kMaxRequestPayload, &budget);
  for (const auto& p : payloads) {
    ASSERT_EQ(reader.pump(c), io_state::done);
    EXPECT_EQ(reader.current().payload, p);
    reader.reset();
  }

  // Half of a 250000-byte frame, then the end of the connection: pump must not finish. After
  // reset, a 260000-byte frame on a fresh connection must come out whole.
  auto cut = raw_frame(op_ping, pattern(250000, 13));
  cut.resize(cut.size() / 2);
  quarnet_fuzz::memory_connection torn(cut.data(), cut.size(), 16384);
  EXPECT_NE(reader.pump(torn), io_state::done);
  reader.reset();
  auto next = raw_frame(op_ping, pattern(260000, 17));
  quarnet_fuzz::memory_connection whole(next.data(), next.size(), 16384);
  ASSERT_EQ(reader.pump(whole), io_state::done);
  EXPECT_EQ(reader.current().payload, pattern(260000, 17));
}

}  // namespace
