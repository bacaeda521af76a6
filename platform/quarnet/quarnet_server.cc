// The block server: an accept loop on the caller's thread of run() and one thread per
// connection. Every wait is cut into short slices so that stop() is seen within a fraction of a
// second by all of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "quarnet.h"
#include "quarnet_auth.h"
#include "quarnet_node_ops.h"
#include "quarnet_transport.h"
#include "quarnet_wire.h"

namespace quarnet {

using namespace detail;
using clock_type = std::chrono::steady_clock;

namespace {

// Sets the longest single wait anywhere in the server. Each connection thread checks stop() and
// eviction at least this often, and the accept loop re-runs reap and its slot count on this beat
// even when nothing arrives.
constexpr auto kSlice = std::chrono::milliseconds(100);

std::string peer_name(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// Builds the reply of every yes/no operation: the request's op code with kReplyBit set, and a
// one-byte payload of 1 or 0.
std::vector<uint8_t> flag_reply(uint8_t op, bool value) {
  frame_builder b(op | kReplyBit);
  b.put_u8(value ? 1 : 0);
  return b.finish();
}

}  // namespace

// Holds what the public server, the accept loop and the connection threads share. The fields above
// `private` are public so that server's own methods can set the layout, the callback and the
// listening state under their mutexes.
class server_impl {
 public:
  // eventfd can fail and leave wake_fd_ at -1. Every use checks for that, and waits then end only
  // when their kSlice runs out. budget_ is one buffer budget shared by the frame readers of every
  // connection.
  server_impl(server::config c, std::shared_ptr<block_store> s, std::shared_ptr<auth_store> a)
      : cfg(std::move(c)),
        store(std::move(s)),
        auth(std::move(a)),
        budget_(cfg.max_buffered_bytes),
        wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~server_impl() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void run();
  // Every wait of the server also polls wake_fd_, so stop() ends them at once.
  void stop() {
    // stopping is set before the eventfd is written, so a thread woken by it already sees the
    // flag. Nothing ever reads the eventfd, so its counter stays non-zero and every later poll on
    // it returns at once; one write therefore wakes every waiter, now and later.
    stopping = true;
    uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
      // The waits still end within their slice.
    }
  }
  // Wakes wait_until_listening. run moves state to 1 once the socket listens, or to 2 on any
  // failure before that.
  void set_state(int s) {
    std::lock_guard<std::mutex> lock(state_mutex);
    state = s;
    state_cv.notify_all();
  }

  server::config cfg;
  std::shared_ptr<block_store> store;
  std::shared_ptr<auth_store> auth;
  std::mutex layout_mutex;
  layout_reply layout;  // guarded by layout_mutex
  std::mutex callback_mutex;
  server::peer_status_fn peer_status;  // guarded by callback_mutex
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};
  std::atomic<int> port{0};
  mutable std::mutex state_mutex;
  mutable std::condition_variable state_cv;
  int state = 0;  // guarded by state_mutex: 0 not yet, 1 listening, 2 failed

 private:
  // What the accept loop and a connection's thread share about the connection.
  struct conn_state {
    // Set by the thread's lambda once serve returns; reap joins only threads with this flag,
    // except at shutdown.
    std::atomic<bool> done{false};
    // Only authenticated connections count against cfg.max_connections. Without require_auth a
    // connection counts from just before its HELLO.
    std::atomic<bool> authenticated{false};
    // Read by wait_for, so the evicted thread ends at its next check, within one kSlice.
    std::atomic<bool> evicted{false};  // pushed out by a newer unauthenticated connection
  };
  struct worker {
    std::thread thread;
    std::shared_ptr<conn_state> state;
  };

  void serve(int fd, conn_state& st);
  void serve_frames(connection& c, const std::string& peer, conn_state& st);
  bool wait_for(connection& c, io_state want, clock_type::time_point deadline, const conn_state& st);
  // Reads one frame. The first byte must arrive by first_byte_deadline; the whole frame then
  // by first byte + frame_timeout, or by first_byte_deadline when frame_timeout is zero.
  bool read_frame(connection& c, frame_reader& reader, clock_type::time_point first_byte_deadline,
                  clock_type::duration frame_timeout, const std::string& peer, const conn_state& st);
  bool write_all(connection& c, const std::vector<uint8_t>& bytes, clock_type::time_point deadline,
                 const conn_state& st);
  std::vector<uint8_t> dispatch(const request& req);
  std::pair<uint32_t, uint32_t> peers();
  void wait_for_peers();
  void reap(std::vector<worker>& workers, bool all);

  std::shared_ptr<tls_context> tls_;
  buffer_budget budget_;
  int wake_fd_;
};

// Returns {0, 0} when no callback is set. wait_for_peers then returns at once, since 0 >= 0. The
// callback runs with callback_mutex held, so it must not call set_peer_status_callback.
std::pair<uint32_t, uint32_t> server_impl::peers() {
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!peer_status) return {0, 0};
  return peer_status();
}

// Runs after the socket listens but before the accept loop. Peers' connections queue in the
// backlog meanwhile. It ends when the first count reaches the second, when startup_peer_wait_secs
// passes, or on stop().
void server_impl::wait_for_peers() {
  if (cfg.startup_peer_wait_secs <= 0) return;
  auto deadline = clock_type::now() + std::chrono::seconds(cfg.startup_peer_wait_secs);
  while (!stopping && clock_type::now() < deadline) {
    auto counts = peers();
    if (counts.first >= counts.second) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Steps in order: TLS context, listening socket, state 1, peer wait, accept loop. A failure before
// listening sets state 2, so wait_until_listening returns false instead of sitting out its
// timeout.
void server_impl::run() {
  if (started.exchange(true)) throw std::logic_error("quarnet server: run() called twice");
  const std::string where = cfg.bind_address + ":" + std::to_string(cfg.port);
  try {
    if (!cfg.cert_file.empty()) tls_ = tls_context::for_server(cfg.cert_file, cfg.key_file);
  } catch (...) {
    set_state(2);
    throw;
  }
  std::string error;
  int listen_fd = listen_tcp(cfg.bind_address, cfg.port, 128, error);
  if (listen_fd < 0) {
    set_state(2);
    throw halvix::NetException("quarnet server: " + error);
  }
  // When cfg.port is 0 the system picks the port. This records the real one for listening_port and
  // the warning.
  port = bound_port(listen_fd);
  if (!tls_) {
    std::cerr << "quarnet server: WARNING: no TLS certificate configured: traffic on " << cfg.bind_address << ":"
              << port.load() << " is unencrypted, and the HMAC authentication of clients is not bound to a channel"
              << " (whoever relays a connection can use its authentication)" << std::endl;
  }
  set_state(1);
  wait_for_peers();

  std::vector<worker> workers;
  size_t authenticated = 0, pending = 0;
  // Recounts live connections, skipping finished and evicted ones. It returns whether an
  // authenticated slot is free: with max_connections 4 and four authenticated, it gives false.
  auto count = [&] {
    authenticated = pending = 0;
    for (const auto& w : workers) {
      if (w.state->done || w.state->evicted) continue;
      if (w.state->authenticated) ++authenticated;
      else ++pending;
    }
    return authenticated < cfg.max_connections;
  };
  while (!stopping) {
    reap(workers, false);
    // With every authenticated slot taken the listening socket is not polled: new connections
    // wait in the backlog. Unauthenticated ones never take those slots.
    bool room = count();
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    // Without room, only the eventfd is polled, so the wait still lasts at most one slice before
    // the counts are rechecked.
    int rc = ::poll(p, room ? 2 : 1, static_cast<int>(kSlice.count()));
    // A connection may have authenticated during the wait.
    if (rc <= 0 || !room || !p[1].revents || !count()) continue;
    // The listening socket is non-blocking, so a connection that vanished from the backlog makes
    // accept4 fail instead of blocking the loop. serve makes the new socket non-blocking itself.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // max_unauthenticated 0 is treated as 1. With a limit of 2 and two pending, the first pending
    // entry in the vector (workers are kept in accept order) is flagged. It stops counting at once
    // and leaves at its next wait_for.
    if (pending >= std::max<size_t>(cfg.max_unauthenticated, 1)) {
      // The oldest connection still short of authentication makes room for the new one.
      for (auto& w : workers) {
        if (!w.state->done && !w.state->evicted && !w.state->authenticated) {
          w.state->evicted = true;
          break;
        }
      }
    }
    // Shared by the vector and the thread, so the flags outlive whichever of the two ends first.
    auto state = std::make_shared<conn_state>();
    try {
      // serve catches std::exception itself, so done is set after a failed connection too and reap
      // can join it.
      workers.push_back({std::thread([this, fd, state] {
                           serve(fd, *state);
                           state->done = true;
                         }),
                         state});
    } catch (const std::exception& e) {
      std::cerr << "quarnet server: cannot start a connection thread: " << e.what() << std::endl;
      ::close(fd);
    }
  }
  ::close(listen_fd);
  // Reached only once stopping is set. It joins every thread, each of which leaves at its next
  // wait; a thread busy in dispatch is joined only after the store call returns.
  reap(workers, true);
}

void server_impl::reap(std::vector<worker>& workers, bool all) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (all || it->state->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Waits in slices of at most kSlice, checking stop and eviction before each one. It adds 1 ms so
// that a remainder under a millisecond, for example 0.4 ms, which duration_cast makes 0, still
// gives a real poll instead of a spin. It returns true only when the socket itself is ready.
bool server_impl::wait_for(connection& c, io_state want, clock_type::time_point deadline, const conn_state& st) {
  for (;;) {
    if (stopping || st.evicted) return false;
    auto now = clock_type::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (wait_ready(c.fd(), want, std::min<std::chrono::milliseconds>(left, kSlice), wake_fd_)) return true;
  }
}

// Takes the peer name before wrapping, since it must still be known for the log if wrapping
// throws. The connection object owns and closes the fd; when wrap fails, wrap closes it.
void server_impl::serve(int fd, conn_state& st) {
  std::string peer = peer_name(fd);
  try {
    prepare_socket(fd);
    std::unique_ptr<connection> c = tls_ ? tls_->wrap(fd) : make_plain_connection(fd);
    serve_frames(*c, peer, st);
  } catch (const std::exception& e) {
    std::cerr << "quarnet server: " << peer << ": " << e.what() << std::endl;
  }
}

// Checks the TLS layer and the reader for buffered bytes before polling, since poll cannot see
// bytes already held in memory and would wait for nothing. An error reply goes out only when the
// frame had begun and a reason is known, with a 1 s limit.
bool server_impl::read_frame(connection& c, frame_reader& reader, clock_type::time_point first_byte_deadline,
                             clock_type::duration frame_timeout, const std::string& peer, const conn_state& st) {
  reader.reset();
  auto deadline = first_byte_deadline;
  bool started = false;
  if (!c.has_buffered() && !reader.buffered() && !wait_for(c, io_state::want_read, deadline, st)) return false;
  for (;;) {
    io_state s = reader.pump(c);
    if (s == io_state::done) return true;
    if (s == io_state::failed) {
      std::cerr << "quarnet server: " << peer << ": closing connection: " << reader.error() << std::endl;
      if (!reader.error().empty() && reader.started())
        write_all(c, error_frame(kReplyBit, reader.error()), clock_type::now() + std::chrono::seconds(1), st);
      return false;
    }
    if (s == io_state::closed) return false;
    if (reader.started() && !started) {
      // One deadline for the whole frame, however its bytes trickle in.
      started = true;
      // With idle_timeout 60 s and request_timeout 10 s, the first byte may take 60 s, and the
      // rest must then arrive within 10 s of it. With a zero timeout, as before authentication,
      // first_byte_deadline stays the limit for the whole frame.
      if (frame_timeout.count() > 0) deadline = clock_type::now() + frame_timeout;
    }
    if (!wait_for(c, s, deadline, st)) {
      // An idle connection that times out before any byte, or one ended by stop or eviction,
      // closes without a log line.
      if (started && !stopping && !st.evicted)
        std::cerr << "quarnet server: " << peer << ": closing connection: frame not complete in time" << std::endl;
      return false;
    }
  }
}

// Loops until every byte is written, waiting for whichever direction pump asks for; TLS may need
// to read during a write. It returns false on close, failure, deadline, stop or eviction, and
// `why` is not reported.
bool server_impl::write_all(connection& c, const std::vector<uint8_t>& bytes, clock_type::time_point deadline,
                            const conn_state& st) {
  frame_writer w;
  w.start(bytes.data(), bytes.size());
  std::string why;
  for (;;) {
    io_state s = w.pump(c, why);
    if (s == io_state::done) return true;
    if (s == io_state::closed || s == io_state::failed) return false;
    if (!wait_for(c, s, deadline, st)) return false;
  }
}

// The order is fixed: TLS handshake, then the server's HELLO, then frames. Before authentication
// only op_auth is served, and frames are capped at kMaxHandshakePayload.
void server_impl::serve_frames(connection& c, const std::string& peer, conn_state& st) {
  // The TLS handshake, the HELLO and the authentication share one deadline.
  const auto handshake_deadline = clock_type::now() + cfg.handshake_timeout;
  for (;;) {
    // A plain connection reports done at once. A TLS one repeats until its handshake completes,
    // fails or the shared deadline passes.
    io_result r = c.handshake();
    if (r.state == io_state::done) break;
    if (r.state == io_state::closed) return;
    if (r.state == io_state::failed) {
      std::cerr << "quarnet server: " << peer << ": " << c.last_error() << std::endl;
      return;
    }
    if (!wait_for(c, r.state, handshake_deadline, st)) return;
  }

  hello h;
  // A fresh nonce per connection goes into the HMAC check, together with the TLS channel binding,
  // so a MAC computed for one connection fails on another.
  h.nonce = fresh_nonce();
  h.auth_required = cfg.require_auth;
  frame_builder hb(op_hello);
  hb.put_bytes(h.nonce.data(), h.nonce.size());
  hb.put_u8(h.auth_required ? 1 : 0);
  // Without authentication the connection takes its slot before the peer can see the HELLO.
  bool authed = !cfg.require_auth;
  st.authenticated = authed;
  if (!write_all(c, hb.finish(), handshake_deadline, st)) return;

  // All readers draw on the one budget_, which bounds the memory held by partly received frames
  // across connections.
  frame_reader reader(authed ? kMaxRequestPayload : kMaxHandshakePayload, &budget_);
  while (!stopping) {
    const bool ok = authed ? read_frame(c, reader, clock_type::now() + cfg.idle_timeout, cfg.request_timeout, peer, st)
                           : read_frame(c, reader, handshake_deadline, clock_type::duration::zero(), peer, st);
    if (!ok) return;
    const auto reply_deadline = clock_type::now() + cfg.request_timeout;
    const frame& f = reader.current();
    request req;
    std::string why;
    // A frame that does not decode ends the connection after an error reply, since later frames
    // cannot be trusted to line up.
    if (!decode_request(f, req, why)) {
      std::cerr << "quarnet server: " << peer << ": closing connection: " << why << std::endl;
      write_all(c, error_frame(f.code | kReplyBit, why), reply_deadline, st);
      return;
    }
    if (req.op == op_auth) {
      if (!check_auth(*auth, req.client_name, req.mac, h.nonce, c.channel_binding())) {
        std::cerr << "quarnet server: " << peer << ": authentication failed for client '" << req.client_name << "'"
                  << std::endl;
        write_all(c, error_frame(op_auth | kReplyBit, "authentication failed"), reply_deadline, st);
        return;
      }
      authed = true;
      st.authenticated = true;
      // Only after authentication may requests use the full kMaxRequestPayload.
      reader.set_max_payload(kMaxRequestPayload);
      if (!write_all(c, frame_builder(op_auth | kReplyBit).finish(), reply_deadline, st)) return;
      continue;
    }
    if (!authed) {
      std::cerr << "quarnet server: " << peer << ": request before authentication" << std::endl;
      write_all(c, error_frame(req.op | kReplyBit, "authentication required"), reply_deadline, st);
      return;
    }
    std::vector<uint8_t> reply;
    try {
      // A store that throws yields an error reply, and the connection stays open.
      reply = dispatch(req);
    } catch (const std::exception& e) {
      reply = error_frame(req.op | kReplyBit, std::string("store failed: ") + e.what());
    }
    // Replies above kMaxReplyPayload are replaced by an error, which the peer's reader would
    // otherwise reject.
    if (reply.size() - kFrameHeaderSize > kMaxReplyPayload) reply = error_frame(req.op | kReplyBit, "reply too large");
    if (!write_all(c, reply, reply_deadline, st)) return;
  }
}

// Maps each decoded request to a node operation or store call and encodes its reply; the reply
// code is always the op with kReplyBit set. It throws only what the store or node operations
// throw.
std::vector<uint8_t> server_impl::dispatch(const request& req) {
  block_store& s = *store;
  const uint8_t code = req.op | kReplyBit;
  switch (req.op) {
    case op_ping: {
      auto counts = peers();
      frame_builder b(code);
      b.put_u32(s.total_blocks());
      b.put_u32(s.total_groups());
      b.put_u32(counts.first);
      b.put_u32(counts.second);
      return b.finish();
    }
    case op_put: {
      block_meta meta;
      std::string why;
      // The block is checked whole here, and its meta is passed on so put_block and put_block_if
      // skip a second checksum. A block whose own header names another group or index is refused.
      if (!verify_block(req.block, req.block_len, meta, &why)) return error_frame(code, "rejected block: " + why);
      if (meta.group_id != req.group_id || meta.index != req.block_index)
        return error_frame(code, "rejected block: it belongs to another group or index");
      // For a conditional put, req.generation is the base the writer built on, not the new block's
      // generation.
      auto result = req.mode == kPutConditional
                        ? put_block_if(s, req.group_id, req.block_index, req.block, req.block_len, req.generation, &meta)
                        : put_block(s, req.group_id, req.block_index, req.block, req.block_len, req.mode == kPutRebuilt,
                                    &meta);
      return encode_put_reply(result.outcome, result.held);
    }
    case op_get: {
      // Block indexes at or beyond kMaxGroupBlocks are refused before the store is touched.
      if (req.block_index >= kMaxGroupBlocks) return error_frame(code, "block index out of range");
      if (req.mode == kGetEvery) return encode_get_every_reply(get_every_block(s, req.group_id, req.block_index));
      std::vector<uint8_t> bytes;
      bool found = get_block(s, req.group_id, req.block_index, req.mode == kGetNewestSummary, bytes);
      // The payload is a found flag and then the bytes, which are empty when nothing is found.
      frame_builder b(code, kStatusOk, 1 + bytes.size());
      b.put_u8(found ? 1 : 0);
      b.put_bytes(bytes.data(), bytes.size());
      return b.finish();
    }
    case op_commit:
      return flag_reply(req.op, commit_write(s, req.group_id, req.generation));
    case op_purge:
      return flag_reply(req.op, purge_group(s, req.group_id, req.generation));
    case op_withdraw:
      return flag_reply(req.op, withdraw_write(req.group_id, req.generation));
    case op_remove:
      return flag_reply(req.op, s.remove_group(req.group_id));
    case op_list_groups: {
      auto ids = s.list_groups();
      frame_builder b(code, kStatusOk, 4 + 8 * ids.size());
      b.put_u32(static_cast<uint32_t>(ids.size()));
      for (uint64_t id : ids) b.put_u64(id);
      return b.finish();
    }
    case op_list_blocks: {
      auto indexes = s.list_blocks(req.group_id);
      frame_builder b(code, kStatusOk, 4 + 4 * indexes.size());
      b.put_u32(static_cast<uint32_t>(indexes.size()));
      for (uint32_t i : indexes) b.put_u32(i);
      return b.finish();
    }
    case op_inventory:
      // The full check is the default; only kInventoryTrailers asks for the cheaper answer from
      // keys and block ends.
      return encode_inventory(take_inventory(s, req.mode != kInventoryTrailers));
    case op_vacuum:
      return flag_reply(req.op, s.vacuum());
    case op_lease_take:
      return flag_reply(req.op, lease_take(s, req.owner, req.seconds));
    case op_lease_drop:
      return flag_reply(req.op, lease_drop(s, req.owner));
    case op_group_lease_take:
      return flag_reply(req.op, group_lease_take(req.group_id, req.owner, req.seconds));
    case op_group_lease_drop:
      return flag_reply(req.op, group_lease_drop(req.group_id, req.owner));
    case op_layout: {
      std::lock_guard<std::mutex> lock(layout_mutex);
      return encode_layout_reply(layout);
    }
    default:
      return error_frame(code, "unknown operation code");
  }
}

// A missing auth store becomes an empty one. The server's own certificate is added to the
// process's trusted list, so clients in this process accept it.
server::server(config cfg, std::shared_ptr<block_store> store, std::shared_ptr<auth_store> auth) {
  if (!store) throw std::invalid_argument("quarnet server: no block store");
  if (!auth) auth = std::make_shared<auth_store>();
  if (!cfg.cert_file.empty()) trust_certificate(cfg.cert_file);
  impl_ = std::make_unique<server_impl>(std::move(cfg), std::move(store), std::move(auth));
}

server::~server() { impl_->stop(); }

// Clamps each value to its wire field: for example, 300 data blocks become 255, and an index at or
// above kUnknownIndex is sent as kUnknownIndex.
void server::set_layout(size_t data_blocks, size_t parity_blocks, size_t index, size_t nodes) {
  layout_reply l;
  l.data_blocks = static_cast<uint8_t>(std::min<size_t>(data_blocks, 255));
  l.parity_blocks = static_cast<uint8_t>(std::min<size_t>(parity_blocks, 255));
  l.index = index < kUnknownIndex ? static_cast<uint32_t>(index) : kUnknownIndex;
  l.nodes = static_cast<uint32_t>(std::min<size_t>(nodes, UINT32_MAX));
  std::lock_guard<std::mutex> lock(impl_->layout_mutex);
  impl_->layout = l;
}

void server::set_peer_status_callback(peer_status_fn fn) {
  std::lock_guard<std::mutex> lock(impl_->callback_mutex);
  impl_->peer_status = std::move(fn);
}

void server::run() { impl_->run(); }
void server::stop() { impl_->stop(); }
int server::listening_port() const { return impl_->port; }

// Returns true only when listening. Both a timeout, where state stays 0, and a failed start, state
// 2, give false.
bool server::wait_until_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->state_mutex);
  impl_->state_cv.wait_for(lock, timeout, [this] { return impl_->state != 0; });
  return impl_->state == 1;
}

void trust_certificate(const std::string& cert_file) { add_trusted_certificate(cert_file); }

}  // namespace quarnet
