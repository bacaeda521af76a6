#pragma once
// The quarnet wire protocol: binary, length-prefixed frames. Numbers frozen: peers of other
// builds depend on them. Integers little-endian.
//
// Frame:
//   | offset | size | meaning                                                            |
//   |--------|------|--------------------------------------------------------------------|
//   | 0      | 1    | protocol version, 1                                                |
//   | 1      | 1    | code: a request op, or op | 0x80 for its reply                     |
//   | 2      | 1    | status: 0 ok; 1 error, the payload is the error text (replies only)|
//   | 3      | 1    | reserved, 0                                                        |
//   | 4      | 4    | payload length P                                                   |
//   | 8      | P    | payload                                                            |
//
// A connection opens with the server's HELLO; a client then sends AUTH when the HELLO asks for
// it, then requests, each answered by one reply, in order.
//
//   | op   | name        | request payload                         | reply payload                        |
//   |------|-------------|-----------------------------------------|--------------------------------------|
//   | 0x01 | HELLO       | (server to client) nonce[32], flags u8  | -                                    |
//   |      |             | (bit 0: authentication required)        |                                      |
//   | 0x02 | AUTH        | name length u16, name, mac[32]          | empty                                |
//   | 0x10 | PING        | empty                                   | total blocks u32, total groups u32,  |
//   |      |             |                                         | peers online u32, peers total u32    |
//   | 0x11 | PUT         | gid u64, index u32, mode u8, block      | outcome u8 (put_outcome),            |
//   |      |             | (mode 0: a new write; mode 1: a         | generation u64: the newest the node  |
//   |      |             | rebuilt block of an existing write;     | holds of the index (0: none); for a  |
//   |      |             | mode 2: a conditional new write, with   | conflict, the generation in the way  |
//   |      |             | base u64 before the block)              |                                      |
//   | 0x12 | GET         | gid u64, index u32, mode u8             | mode 0, 1: found u8, then the newest |
//   |      |             | (mode 0: newest block; 1: its prefix    | block or its prefix and trailer;     |
//   |      |             | and trailer only; 2: every block held   | mode 2: count u8, (length u32,       |
//   |      |             | of the index)                           | block) x count                       |
//   | 0x13 | REMOVE      | gid u64                                 | removed u8                           |
//   | 0x14 | LIST_GROUPS | empty                                   | count u32, gid u64 x count           |
//   | 0x15 | LIST_BLOCKS | gid u64                                 | count u32, index u32 x count         |
//   | 0x16 | INVENTORY   | empty, or mode u8 (0, as empty: every   | count u32, (gid u64, store index u32,|
//   |      |             | block read and checked in full; 1: from | generation u64, state u8) x count;   |
//   |      |             | keys, prefixes and trailers, shards     | state 0 damaged, 1 valid, 2 valid    |
//   |      |             | unread and unchecked)                   | removal                              |
//   | 0x17 | VACUUM      | empty                                   | ok u8                                |
//   | 0x18 | LEASE_TAKE  | owner[16], seconds u32                  | granted u8                           |
//   | 0x19 | LEASE_DROP  | owner[16]                               | released u8                          |
//   | 0x1A | COMMIT      | gid u64, generation u64                 | committed u8                         |
//   | 0x1B | PURGE       | gid u64, generation u64: drop the group | removed u8                           |
//   |      |             | unless the node holds a newer block     |                                      |
//   | 0x1C | GLEASE_TAKE | gid u64, owner[16], ms u32              | granted u8                           |
//   | 0x1D | GLEASE_DROP | gid u64, owner[16]                      | released u8                          |
//   | 0x1E | WITHDRAW    | gid u64, generation u64: a conditional  | withdrawn u8                         |
//   |      |             | write that lost no longer holds its     |                                      |
//   |      |             | place (see put_block_if)                |                                      |
//   | 0x1F | LAYOUT      | empty                                   | data blocks u8, parity blocks u8,    |
//   |      |             |                                         | node index u32, nodes u32: the set   |
//   |      |             |                                         | as the node was started in it (index |
//   |      |             |                                         | 0xFFFFFFFF: the node does not know)  |
//
// mac = HMAC-SHA-256(key, "quarnet-auth-1" || nonce || name || channel binding).
// Every length is checked against a bound before a buffer is allocated; a frame that breaks a
// rule closes its connection.

#include <array>
#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarnet_block_layout.h"
#include "quarnet_connection.h"

namespace quarnet::detail {

constexpr uint8_t kWireVersion = 1;
constexpr size_t kFrameHeaderSize = 8;
constexpr uint8_t kReplyBit = 0x80;
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusError = 1;
constexpr size_t kNonceSize = 32;
constexpr size_t kMacSize = 32;
constexpr size_t kOwnerSize = 16;
constexpr size_t kMaxClientName = 255;

// Bounds on a payload: before authentication, for requests, and for replies.
constexpr size_t kMaxHandshakePayload = 2 + kMaxClientName + kMacSize;
constexpr size_t kPutHeaderSize = 13;
constexpr size_t kMaxRequestPayload = kPutHeaderSize + kMaxShardBytes + kBlockOverhead;
constexpr size_t kMaxReplyPayload = size_t{256} << 20;

enum op : uint8_t {
  op_hello = 0x01,
  op_auth = 0x02,
  op_ping = 0x10,
  op_put = 0x11,
  op_get = 0x12,
  op_remove = 0x13,
  op_list_groups = 0x14,
  op_list_blocks = 0x15,
  op_inventory = 0x16,
  op_vacuum = 0x17,
  op_lease_take = 0x18,
  op_lease_drop = 0x19,
  op_commit = 0x1A,
  op_purge = 0x1B,
  op_group_lease_take = 0x1C,
  op_group_lease_drop = 0x1D,
  op_withdraw = 0x1E,
  op_layout = 0x1F,
};

// PUT modes.
constexpr uint8_t kPutNew = 0;
constexpr uint8_t kPutRebuilt = 1;
constexpr uint8_t kPutConditional = 2;

// stored: the block is held now. kept: not stored, because the node holds a block of this index
// from the same write (a rebuilt block) or from a newer one; the reply's generation says which.
// refused: the store failed. conflict (conditional writes only): the node's newest write is not
// the one the writer built on, or another conditional write is under way.
enum class put_outcome : uint8_t { stored = 0, kept = 1, refused = 2, conflict = 3 };

// INVENTORY modes.
constexpr uint8_t kInventoryFull = 0;
constexpr uint8_t kInventoryTrailers = 1;

// GET modes.
constexpr uint8_t kGetNewest = 0;
constexpr uint8_t kGetNewestSummary = 1;
constexpr uint8_t kGetEvery = 2;

struct frame {
  uint8_t code = 0;
  uint8_t status = 0;
  std::vector<uint8_t> payload;
};

// Checks a frame header against the rules and the payload bound; fills code, status, length.
bool parse_frame_header(const uint8_t* header, size_t max_payload, uint8_t& code, uint8_t& status, uint32_t& length,
                        std::string& why);

// Builds one frame; the payload is appended with the put_* calls, then finish() writes its length.
class frame_builder {
 public:
  frame_builder(uint8_t code, uint8_t status = kStatusOk, size_t reserve = 0);
  // Builds into `buffer`, keeping its capacity (a buffer of an earlier frame, reused).
  frame_builder(uint8_t code, uint8_t status, size_t reserve, std::vector<uint8_t>&& buffer);
  void put_u8(uint8_t v) { *grow_unset(1) = v; }
  void put_u16(uint16_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_bytes(const uint8_t* p, size_t n);
  // Grows the frame by n zero bytes and returns where they start, for callers that write in place.
  uint8_t* grow(size_t n);
  // The same without zeroing: in a reused buffer the n bytes hold an earlier frame's until the
  // caller writes every one of them, which it must.
  uint8_t* grow_unset(size_t n);
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> bytes_;  // a reused buffer keeps its size; the frame ends at end_
  size_t end_ = 0;
};

std::vector<uint8_t> error_frame(uint8_t code, const std::string& text);

// Reads fields of a payload front to back; every read checks what is left.
class payload_reader {
 public:
  payload_reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool bytes(size_t n, const uint8_t*& out);
  size_t left() const { return n_ - pos_; }
  const uint8_t* here() const { return p_ + pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// A request as the server sees it. Pointers point into the frame's payload.
struct request {
  uint8_t op = 0;
  uint64_t group_id = 0;
  uint32_t block_index = 0;
  uint8_t mode = 0;
  const uint8_t* block = nullptr;
  size_t block_len = 0;
  std::string client_name;
  std::array<uint8_t, kMacSize> mac{};
  std::array<uint8_t, kOwnerSize> owner{};
  uint32_t seconds = 0;
  uint64_t generation = 0;  // COMMIT, PURGE; the base of a conditional PUT
};
bool decode_request(const frame& f, request& out, std::string& why);

struct hello {
  std::array<uint8_t, kNonceSize> nonce{};
  bool auth_required = false;
};
struct ping_reply {
  uint32_t total_blocks = 0, total_groups = 0, peers_online = 0, peers_total = 0;
};
// How a node's set is laid out (LAYOUT); index kUnknownIndex when the node was not told.
constexpr uint32_t kUnknownIndex = 0xFFFFFFFF;
struct layout_reply {
  uint8_t data_blocks = 0, parity_blocks = 0;
  uint32_t index = kUnknownIndex, nodes = 0;
};
struct inventory_entry {
  uint64_t group_id = 0;
  uint32_t index = 0;        // the index in the node's store (see quarnet_node_ops.h)
  uint64_t generation = 0;
  bool valid = false;
  bool tombstone = false;    // a valid block of a removal
};

bool decode_hello(const frame& f, hello& out, std::string& why);
bool decode_ping_reply(const frame& f, ping_reply& out, std::string& why);
std::vector<uint8_t> encode_layout_reply(const layout_reply& layout);
bool decode_layout_reply(const frame& f, layout_reply& out, std::string& why);
bool decode_flag_reply(const frame& f, uint8_t max_value, uint8_t& out, std::string& why);
bool decode_get_reply(const frame& f, bool& found, const uint8_t*& bytes, size_t& len, std::string& why);
struct block_view {
  const uint8_t* bytes = nullptr;
  size_t len = 0;
};
bool decode_get_every_reply(const frame& f, std::vector<block_view>& out, std::string& why);
std::vector<uint8_t> encode_get_every_reply(const std::vector<std::vector<uint8_t>>& blocks);
bool decode_put_reply(const frame& f, put_outcome& outcome, uint64_t& held, std::string& why);
std::vector<uint8_t> encode_put_reply(put_outcome outcome, uint64_t held);
bool decode_group_list(const frame& f, std::vector<uint64_t>& out, std::string& why);
bool decode_block_list(const frame& f, std::vector<uint32_t>& out, std::string& why);
bool decode_inventory(const frame& f, std::vector<inventory_entry>& out, std::string& why);
std::vector<uint8_t> encode_inventory(const std::vector<inventory_entry>& entries);
// An error reply's text; "" when the frame is not an error reply.
std::string reply_error_text(const frame& f);

// Bytes that the frame readers of one server may buffer together. The first kFreeFrameBytes of
// each frame are not counted (a connection's small requests always go through; the number of
// connections is bounded on its own); growth beyond them is. The buffers of a few finished large
// frames are kept for the next ones (a stream of large writes then costs no allocation, page
// faults or growing copies per frame); they stay counted, and they are let go first whenever a
// reader's growth would pass the bound. Thread-safe.
class buffer_budget {
 public:
  explicit buffer_budget(size_t limit) : limit_(limit) {}
  // Takes n bytes; false when that would pass the bound even without the kept buffers.
  bool take(size_t n);
  void give_back(size_t n) { used_.fetch_sub(n); }
  size_t used() const { return used_.load(); }
  // Keeps the buffer of a finished frame for a later one when it is large and few are kept;
  // frees it otherwise.
  void shelve(std::vector<uint8_t>&& buffer);
  // The smallest kept buffer that holds `length` bytes, empty (size 0) and no longer counted:
  // the reader counts it as its own. An empty vector when none fits.
  std::vector<uint8_t> unshelve(size_t length);
  // The same buffer sized to `length` without zeroing it when it held that many bytes before:
  // those are an earlier frame's until the caller overwrites every one of them (a reader does
  // before its frame is done), so a reused buffer costs no fill per frame.
  std::vector<uint8_t> unshelve_sized(size_t length);

 private:
  bool try_take(size_t n);
  std::vector<uint8_t> take_shelved(size_t length);
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::mutex shelf_mutex_;
  std::vector<std::vector<uint8_t>> shelf_;  // guarded by shelf_mutex_
};
constexpr size_t kFreeFrameBytes = size_t{64} << 10;

// Reads one frame from a connection, a piece per call, as bytes arrive. The payload buffer
// grows with the bytes that arrived (doubling, from kFreeFrameBytes), never to the size a
// header merely claims, and within the budget when one is given. A frame's first read takes up
// to kStageBytes into a small buffer of the reader, so that a small frame (a request, most
// replies) costs one read of the connection rather than one for its header and one for its
// payload; bytes read past the frame's end stay there for the next frame (buffered()).
class frame_reader {
 public:
  explicit frame_reader(size_t max_payload, buffer_budget* budget = nullptr)
      : max_payload_(max_payload), budget_(budget) {}
  ~frame_reader() { reset(); }
  frame_reader(const frame_reader&) = delete;
  frame_reader& operator=(const frame_reader&) = delete;
  void set_max_payload(size_t max_payload) { max_payload_ = max_payload; }
  // done: frame() holds a whole frame; want_*: call again when the socket is ready;
  // closed / failed: the stream ended or broke a rule (error() says which).
  io_state pump(connection& c);
  frame& current() { return frame_; }
  bool started() const { return got_ > 0; }
  // True when bytes of a next frame wait in the reader: read before polling the socket.
  bool buffered() const { return stage_pos_ < stage_len_; }
  const std::string& error() const { return error_; }
  // Forgets the frame (and hands its buffer's share of the budget back); bytes of the next
  // frame that wait in the reader stay.
  void reset();
  static constexpr size_t kStageBytes = 512;

 private:
  // Bytes waiting in the reader first; with `fill`, an empty stage is filled by one read.
  io_result read(connection& c, uint8_t* to, size_t len, bool fill);
  size_t max_payload_;
  buffer_budget* budget_;
  size_t counted_ = 0;  // bytes of this frame's buffer taken from the budget
  uint8_t header_[kFrameHeaderSize] = {};
  size_t got_ = 0;  // bytes of header and payload received
  size_t length_ = 0;  // payload length the header declares
  bool header_done_ = false;
  frame frame_;
  std::string error_;
  uint8_t stage_[kStageBytes] = {};
  size_t stage_pos_ = 0;  // next unread byte of stage_
  size_t stage_len_ = 0;  // bytes held in stage_
};

// Writes bytes the caller keeps alive until done.
class frame_writer {
 public:
  void start(const uint8_t* p, size_t n) {
    p_ = p;
    n_ = n;
    sent_ = 0;
  }
  io_state pump(connection& c, std::string& why);
  bool finished() const { return sent_ == n_; }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t sent_ = 0;
};

}  // namespace quarnet::detail
