/*
 * Sends request frames to storage nodes and reads their replies over non-blocking connections.
 * Each exchange becomes a job that run_jobs drives through stages by calling advance whenever poll
 * reports its socket ready: connect, TLS handshake, hello, optional authentication, request and
 * reply. Connections that end cleanly return to a per-node idle list for reuse. A pooled one that
 * fails before its reply starts is replaced once by a fresh connection. run spreads large batches
 * over a pool of sender threads. The TLS context is cached until its trust version changes.
 */
#include "quarnet_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "quarnet_auth.h"
#include "quarnet_transport.h"

namespace quarnet::detail {

using clock_type = std::chrono::steady_clock;

namespace {
// give_back drops connections beyond this many per node instead of pooling them.
constexpr size_t kMaxIdlePerNode = 4;
// A batch whose requests carry at least this many bytes goes out on one thread per node.
constexpr size_t kParallelBatchBytes = size_t{256} << 10;
// Sender threads of one pool at most; sends beyond them wait for a free one.
constexpr size_t kMaxSenders = 8;

// The order matters: run_jobs reports a timeout in any stage up to reading_auth as a connect
// timeout.
enum class stage { connecting, handshaking, reading_hello, writing_auth, reading_auth, writing_request, reading_reply, finished };
}  // namespace

// Per-exchange state for one run_jobs call. reused marks a pooled connection, retried limits
// reconnecting to once, want picks the poll event, and deadline moves on as stages advance.
struct link_pool::job {
  exchange* x = nullptr;
  std::unique_ptr<connection> conn;
  bool reused = false;
  bool retried = false;
  stage st = stage::connecting;
  io_state want = io_state::want_write;
  clock_type::time_point deadline;
  // Starts with the handshake payload limit; the limit is raised to kMaxReplyPayload only when the
  // reply is read.
  frame_reader reader{kMaxHandshakePayload};
  frame_writer writer;
  std::vector<uint8_t> auth_frame;
};

// idle_ holds one list per node, indexed by node number.
link_pool::link_pool(std::vector<client::node_info> nodes, client::credentials creds)
    : nodes_(std::move(nodes)), creds_(std::move(creds)), idle_(nodes_.size()) {}

link_pool::~link_pool() {
  {
    std::lock_guard<std::mutex> lock(senders_mutex_);
    // Sender threads finish every queued send before they exit, so join waits for posted work too.
    senders_stop_ = true;
  }
  senders_cv_.notify_all();
  for (auto& t : senders_) t.join();
}

// Runs posted sends until the pool ends. A send catches its own exceptions (see run).
void link_pool::sender_loop() {
  std::unique_lock<std::mutex> lock(senders_mutex_);
  for (;;) {
    // Counts waiting threads; run reuses them before it starts new ones.
    ++idle_senders_;
    senders_cv_.wait(lock, [this] { return senders_stop_ || !sends_.empty(); });
    --idle_senders_;
    // After stop, the loop still runs each queued send, because run waits on every send it posted.
    if (sends_.empty()) return;  // stopping, nothing left
    auto send = std::move(sends_.front());
    sends_.pop_front();
    lock.unlock();
    send();
    lock.lock();
  }
}

void link_pool::set_tls(const std::string& trusted_cert_file) {
  {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    tls_explicit_ = true;
    tls_file_ = trusted_cert_file;
    // An explicit setting uses version 0, so UINT64_MAX never matches and the next tls() rebuilds
    // the context.
    tls_version_ = UINT64_MAX;
    tls_.reset();
  }
  std::lock_guard<std::mutex> lock(idle_mutex_);
  // Pooled connections were built under the old trust settings, so all of them are dropped.
  for (auto& list : idle_) list.clear();
}

std::shared_ptr<tls_context> link_pool::tls(std::string& error) {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  uint64_t version = tls_explicit_ ? 0 : trusted_certificates_version();
  if (version == tls_version_) return tls_;
  std::vector<std::string> files;
  if (tls_explicit_) {
    if (!tls_file_.empty()) files.push_back(tls_file_);
  } else {
    files = trusted_certificates();
  }
  try {
    // An empty file list gives a null context, and open then makes plain connections.
    tls_ = files.empty() ? nullptr : tls_context::for_client(files);
    tls_version_ = version;
  } catch (const std::exception& e) {
    error = e.what();
    tls_.reset();
    // tls_version_ is left as it was, so the next call tries again.
    return nullptr;
  }
  return tls_;
}

// A connection the server closed meanwhile shows itself at the first write or read, and the
// request then goes once more on a new connection (reconnect).
std::unique_ptr<connection> link_pool::take_idle(size_t node) {
  std::lock_guard<std::mutex> lock(idle_mutex_);
  // Takes the most recently returned connection.
  if (idle_[node].empty()) return nullptr;
  std::unique_ptr<connection> c = std::move(idle_[node].back());
  idle_[node].pop_back();
  return c;
}

void link_pool::give_back(size_t node, std::unique_ptr<connection> c) {
  std::lock_guard<std::mutex> lock(idle_mutex_);
  if (idle_[node].size() < kMaxIdlePerNode) idle_[node].push_back(std::move(c));
}

std::unique_ptr<connection> link_pool::open(size_t node, std::string& error) {
  std::string tls_error;
  auto ctx = tls(tls_error);
  // Only an error fails here; a null context without an error means a plain connection.
  if (!tls_error.empty()) {
    error = tls_error;
    return nullptr;
  }
  int fd = start_connect(nodes_[node].address, nodes_[node].port, error);
  if (fd < 0) return nullptr;
  try {
    return ctx ? ctx->wrap(fd) : make_plain_connection(fd);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

void link_pool::fail(job& j, const std::string& why) {
  const auto& n = nodes_[j.x->node];
  // For example, "node 2 (host:7000): connect timeout".
  j.x->error = "node " + std::to_string(j.x->node) + " (" + n.address + ":" + std::to_string(n.port) + "): " + why;
  j.conn.reset();
  j.st = stage::finished;
}

void link_pool::cut(job& j) {
  fail(j, "no answer within the time given");
  // cut marks that the whole batch's deadline (s.until) ran out, unlike a job's own timeout.
  j.x->cut = true;
}

// A pooled connection that the server had closed: the request goes once more on a new one.
bool link_pool::reconnect(job& j, const link_settings& s) {
  std::string why;
  // retried is set before opening, so a failed reconnect still rules out another. The request is
  // then written again from its start.
  j.retried = true;
  j.reused = false;
  j.x->reconnected = true;
  j.conn = open(j.x->node, why);
  if (!j.conn) {
    fail(j, why);
    return false;
  }
  j.st = stage::connecting;
  j.want = io_state::want_write;
  j.writer.start(j.x->request.data(), j.x->request.size());
  j.deadline = clock_type::now() + s.connect_timeout;
  return true;
}

// Moves a job on until it must wait for its socket (true) or has finished (false).
bool link_pool::advance(job& j, const link_settings& s) {
  std::string why;
  for (;;) {
    switch (j.st) {
      case stage::connecting:
        if (!finish_connect(j.conn->fd(), why)) {
          fail(j, "cannot connect: " + why);
          return false;
        }
        j.st = stage::handshaking;
        break;
      case stage::handshaking: {
        io_result r = j.conn->handshake();
        if (r.state == io_state::done) {
          j.st = stage::reading_hello;
          // The reader was used for nothing yet; it is reset to take the hello frame.
          j.reader.set_max_payload(kMaxHandshakePayload);
          j.reader.reset();
          break;
        }
        if (r.state == io_state::want_read || r.state == io_state::want_write) {
          j.want = r.state;
          return true;
        }
        fail(j, r.state == io_state::closed ? "connection closed during the TLS handshake" : j.conn->last_error());
        return false;
      }
      case stage::reading_hello:
      case stage::reading_auth:
      case stage::reading_reply: {
        io_state st = j.reader.pump(*j.conn);
        if (st == io_state::want_read || st == io_state::want_write) {
          j.want = st;
          // The deadline is renewed on each wait, so io_timeout limits each silence, not the whole
          // reply.
          if (j.st == stage::reading_reply) j.deadline = clock_type::now() + s.io_timeout;
          return true;
        }
        if (st != io_state::done) {
          // Only a pooled connection, retried at most once and with no reply byte received yet,
          // counts as closed by the server; after any reply bytes the failure is real.
          if (j.st == stage::reading_reply && j.reused && !j.retried && !j.reader.started()) return reconnect(j, s);
          fail(j, j.reader.error().empty() ? "connection lost" : j.reader.error());
          return false;
        }
        frame& f = j.reader.current();
        if (j.st == stage::reading_hello) {
          hello h;
          if (!decode_hello(f, h, why)) {
            fail(j, why);
            return false;
          }
          if (h.auth_required) {
            if (creds_.client_name.empty()) {
              fail(j, "the server requires authentication and no credentials are configured");
              return false;
            }
            // The auth frame holds a u16 name length, the name, and a MAC over the nonce, the name
            // and the connection's channel binding. It is kept in the job so that its bytes
            // outlive the writer.
            auto mac = auth_mac(creds_.key.data(), creds_.key.size(), h.nonce, creds_.client_name,
                                j.conn->channel_binding());
            frame_builder b(op_auth);
            b.put_u16(static_cast<uint16_t>(creds_.client_name.size()));
            b.put_bytes(reinterpret_cast<const uint8_t*>(creds_.client_name.data()), creds_.client_name.size());
            b.put_bytes(mac.data(), mac.size());
            j.auth_frame = b.finish();
            j.writer.start(j.auth_frame.data(), j.auth_frame.size());
            j.st = stage::writing_auth;
          } else {
            j.st = stage::writing_request;
            j.writer.start(j.x->request.data(), j.x->request.size());
          }
          break;
        }
        if (j.st == stage::reading_auth) {
          // The reply must carry op_auth with the reply bit and an ok status.
          if (f.code != (op_auth | kReplyBit) || f.status != kStatusOk) {
            std::string text = reply_error_text(f);
            fail(j, "authentication refused" + (text.empty() ? std::string() : ": " + text));
            return false;
          }
          j.st = stage::writing_request;
          j.writer.start(j.x->request.data(), j.x->request.size());
          break;
        }
        j.x->answered = true;
        j.x->reply = std::move(f);
        // The connection may serve again only when the reply belongs to the request and
        // nothing followed it.
        if (!j.x->request.empty() && j.x->reply.code == (j.x->request[1] | kReplyBit) && !j.reader.buffered())
          give_back(j.x->node, std::move(j.conn));
        j.conn.reset();
        j.st = stage::finished;
        return false;
      }
      case stage::writing_auth:
      case stage::writing_request: {
        // An empty request only sets up the connection (hello and auth) and returns it to the
        // pool.
        if (j.st == stage::writing_request && j.x->request.empty()) {
          give_back(j.x->node, std::move(j.conn));
          j.st = stage::finished;
          return false;
        }
        io_state st = j.writer.pump(*j.conn, why);
        if (st == io_state::want_read || st == io_state::want_write) {
          j.want = st;
          if (j.st == stage::writing_request) j.deadline = clock_type::now() + s.io_timeout;
          return true;
        }
        if (st != io_state::done) {
          // A write that fails on a pooled connection goes once more on a new connection.
          if (j.st == stage::writing_request && j.reused && !j.retried) return reconnect(j, s);
          fail(j, why.empty() ? "connection lost" : why);
          return false;
        }
        j.reader.reset();
        if (j.st == stage::writing_auth) {
          j.st = stage::reading_auth;
        } else {
          j.st = stage::reading_reply;
          j.reader.set_max_payload(kMaxReplyPayload);
          j.deadline = clock_type::now() + s.io_timeout;
        }
        // The answer cannot be there yet: wait for the socket rather than try a read.
        if (!j.conn->has_buffered() && !j.reader.buffered()) {
          j.want = io_state::want_read;
          return true;
        }
        break;
      }
      case stage::finished:
        return false;
    }
  }
}

void link_pool::run(std::vector<exchange>& batch, const link_settings& s) {
  size_t bytes = 0;
  for (const auto& x : batch) bytes += x.request.size();
  // Small or single-exchange batches run on the calling thread alone.
  if (batch.size() < 2 || bytes < kParallelBatchBytes) {
    run_jobs(batch.data(), batch.size(), s);
    return;
  }
  // Encrypting and sending large requests is the work of a write; a sender thread per node lets
  // it use every core instead of taking the nodes' requests in turn. The call waits for every
  // send it posted, also when its own part threw, so no send outlives the batch it works on.
  struct latch {
    std::mutex m;
    std::condition_variable cv;
    size_t left = 0;              // guarded by m
    std::exception_ptr failure;   // guarded by m
  } done;
  size_t posted = 0;
  {
    std::lock_guard<std::mutex> lock(senders_mutex_);
    size_t spare = idle_senders_;
    try {
      // Exchange 0 always runs on the caller, so at most batch.size() - 1 helpers are needed. Idle
      // senders count first, and the pool never exceeds kMaxSenders threads.
      for (size_t i = 1; i < batch.size() && senders_.size() < kMaxSenders; ++i) {
        if (spare > 0) {
          --spare;
          continue;
        }
        senders_.emplace_back([this] { sender_loop(); });
      }
      // No send starts before the lock is let go, so `left` is set in time.
      for (size_t i = 1; i < batch.size() && !senders_.empty(); ++i) {
        sends_.push_back([this, &batch, &s, &done, i] {
          std::exception_ptr failure;
          try {
            run_jobs(&batch[i], 1, s);
          } catch (...) {
            failure = std::current_exception();
          }
          std::lock_guard<std::mutex> l(done.m);
          if (failure && !done.failure) done.failure = failure;
          if (--done.left == 0) done.cv.notify_all();
        });
        ++posted;
      }
    } catch (...) {
      // No thread or no memory to be had: what was not posted runs here.
    }
    done.left = posted;
  }
  senders_cv_.notify_all();
  std::exception_ptr mine;
  try {
    run_jobs(batch.data(), 1, s);
    // Runs the contiguous tail that was not posted, from 1 + posted to the end.
    if (1 + posted < batch.size()) run_jobs(&batch[1 + posted], batch.size() - 1 - posted, s);
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(done.m);
  // The sends refer to batch, s and done on this stack, so the call waits for all of them even
  // after its own failure.
  done.cv.wait(lock, [&] { return done.left == 0; });
  // The caller's own exception wins; otherwise the first one a sender recorded is rethrown.
  if (mine) std::rethrow_exception(mine);
  if (done.failure) std::rethrow_exception(done.failure);
}

void link_pool::run_jobs(exchange* batch, size_t count, const link_settings& s) {
  std::vector<job> jobs(count);
  const auto start = clock_type::now();
  for (size_t i = 0; i < count; ++i) {
    job& j = jobs[i];
    j.x = &batch[i];
    // Results are cleared so that an exchange run again carries no stale outcome.
    j.x->answered = false;
    j.x->error.clear();
    j.x->cut = false;
    if (j.x->node >= nodes_.size()) {
      j.x->error = "no such node";
      j.st = stage::finished;
      continue;
    }
    // When the batch deadline has already passed, the exchange is cut without connecting.
    if (start >= s.until) {
      cut(j);
      continue;
    }
    // A fresh exchange never takes a pooled connection.
    if (!j.x->fresh) j.conn = take_idle(j.x->node);
    if (j.conn) {
      j.reused = true;
      j.st = stage::writing_request;
      j.writer.start(j.x->request.data(), j.x->request.size());
      // A pooled connection has already passed hello and auth, so it starts at writing_request and
      // advance tries the write at once.
      j.deadline = start + s.io_timeout;
      if (!advance(j, s)) continue;
    } else {
      std::string why;
      j.conn = open(j.x->node, why);
      if (!j.conn) {
        fail(j, why);
        continue;
      }
      j.st = stage::connecting;
      j.want = io_state::want_write;
      j.deadline = start + s.connect_timeout;
    }
  }

  std::vector<pollfd> fds;
  std::vector<job*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    auto now = clock_type::now();
    auto next_deadline = clock_type::time_point::max();
    for (auto& j : jobs) {
      if (j.st == stage::finished) continue;
      if (now >= s.until) {
        cut(j);
        continue;
      }
      if (now >= j.deadline) {
        fail(j, j.st <= stage::reading_auth ? "connect timeout" : "timeout waiting for the reply");
        continue;
      }
      // fds and polled are parallel vectors: entry i of each belongs to the same job.
      fds.push_back({j.conn->fd(), static_cast<short>(j.want == io_state::want_write ? POLLOUT : POLLIN), 0});
      polled.push_back(&j);
      next_deadline = std::min({next_deadline, j.deadline, s.until});
    }
    if (fds.empty()) return;
    // The extra millisecond keeps a rounded-down wait from waking just before the deadline, and
    // the wait is capped at one second.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now).count() + 1;
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait, 1000)));
    // On a timeout or an interrupted poll, the loop goes round and checks the deadlines again at
    // the top.
    if (rc <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // The return value is not needed: a finished job is skipped at the next pass by its stage.
      if (fds[i].revents) advance(*polled[i], s);
    }
  }
}

}  // namespace quarnet::detail
