#pragma once
// One byte stream between a client and a server, over plain TCP or TLS. All calls are
// non-blocking: an operation that cannot go on says whether it waits for the socket to become
// readable or writable, and the caller polls fd() for that. A connection is used by one thread
// at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnet::detail {

enum class io_state {
  done,        // the call made progress (bytes > 0 for reads and writes) or finished
  want_read,   // retry once fd() is readable
  want_write,  // retry once fd() is writable
  closed,      // the peer closed the stream
  failed,      // an error; last_error() says which
};

struct io_result {
  io_state state = io_state::failed;
  size_t bytes = 0;
};

class connection {
 public:
  virtual ~connection() = default;
  virtual int fd() const = 0;
  // Completes the TLS handshake (at once for plain TCP).
  virtual io_result handshake() = 0;
  virtual io_result read_some(uint8_t* buf, size_t len) = 0;
  virtual io_result write_some(const uint8_t* buf, size_t len) = 0;
  // 32 bytes that both ends derive from the TLS session and no one else knows, so that an
  // authentication answer cannot be replayed on another connection; empty for plain TCP.
  virtual std::vector<uint8_t> channel_binding() = 0;
  // True when received bytes wait inside the connection, where polling the socket cannot see
  // them: a reader must then read before it polls.
  virtual bool has_buffered() const = 0;
  virtual std::string last_error() const = 0;
};

}  // namespace quarnet::detail
