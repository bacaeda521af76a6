/*
 * Provides the network layer under the block protocol: name resolution, a non-blocking listening
 * socket and outgoing connect, and one connection interface with a plain TCP form and an OpenSSL
 * TLS 1.3 form. Every read, write and handshake returns at once with done, want_read, want_write,
 * closed or failed; the caller polls with wait_ready, passing a wake fd, and calls again. The TLS
 * form sends through its own socket BIO, so a vanished peer never raises SIGPIPE. A process-wide
 * list of trusted certificate files, with a version counter, lets clients tell when it has grown.
 */
#include "quarnet_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace quarnet::detail {

namespace {

// Takes only the oldest queued OpenSSL error, then empties the thread's queue, so a later call
// cannot report an old error as its own.
std::string openssl_error(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

class plain_connection : public connection {
 public:
  explicit plain_connection(int fd) : fd_(fd) {}
  ~plain_connection() override { ::close(fd_); }
  int fd() const override { return fd_; }
  io_result handshake() override { return {io_state::done, 0}; }

  // A return of 0 means the peer closed. EINTR is retried, and EAGAIN becomes want_read for the
  // caller to poll.
  io_result read_some(uint8_t* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return {io_state::done, static_cast<size_t>(n)};
      if (n == 0) return {io_state::closed, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {io_state::want_read, 0};
      error_ = std::strerror(errno);
      return {io_state::failed, 0};
    }
  }

  // MSG_NOSIGNAL turns a vanished peer into EPIPE, reported as closed, instead of a signal.
  io_result write_some(const uint8_t* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
      if (n >= 0) return {io_state::done, static_cast<size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {io_state::want_write, 0};
      if (errno == EPIPE || errno == ECONNRESET) return {io_state::closed, 0};
      error_ = std::strerror(errno);
      return {io_state::failed, 0};
    }
  }

  // Plain TCP has no session to bind to, so authentication gets an empty binding.
  std::vector<uint8_t> channel_binding() override { return {}; }
  // Nothing is held in memory, so callers always poll before reading.
  bool has_buffered() const override { return false; }
  std::string last_error() const override { return error_; }

 private:
  int fd_;
  std::string error_;
};

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the peer has gone. This
// BIO is the socket BIO with send(MSG_NOSIGNAL) and recv() in place of write() and read(), so a
// vanished peer is an error of its connection, not the end of the process.
int nosignal_write(BIO* b, const char* data, int len) {
  // On EAGAIN or EINTR it sets the retry flag, so OpenSSL reports WANT_WRITE and not a failure.
  // errno is left as send set it, for classify's SSL_ERROR_SYSCALL path.
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int nosignal_read(BIO* b, char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // Marks end of file, so SSL_read can tell a closed peer from a socket with no data yet.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// Built once, on first use. It borrows ctrl, create and destroy from the socket BIO, so BIO_set_fd
// and BIO_get_fd work as they do on a socket BIO.
BIO_METHOD* nosignal_socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quarnet socket");
    BIO_meth_set_write(m, nosignal_write);
    BIO_meth_set_read(m, nosignal_read);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

// Owns the SSL object and the fd. The BIO is set with BIO_NOCLOSE, so the fd is closed here, after
// SSL_free.
class tls_connection : public connection {
 public:
  tls_connection(SSL* ssl, int fd, bool server_side) : ssl_(ssl), fd_(fd), server_side_(server_side) {}
  ~tls_connection() override {
    // close_notify is tried only after a completed handshake. On a non-blocking socket
    // SSL_shutdown does not wait, and its result is ignored. The error queue is cleared around it
    // so it leaves nothing behind on the thread.
    if (handshaken_) {
      // Says goodbye with close_notify when the socket takes it at once; never waits.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    SSL_free(ssl_);
    ::close(fd_);
  }
  int fd() const override { return fd_; }

  io_result handshake() override {
    ERR_clear_error();
    int rc = server_side_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (rc == 1) {
      handshaken_ = true;
      return {io_state::done, 0};
    }
    return classify(rc, "TLS handshake failed");
  }

  io_result read_some(uint8_t* buf, size_t len) override {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, len, &n);
    if (rc == 1) return {io_state::done, n};
    return classify(rc, "TLS read failed");
  }

  io_result write_some(const uint8_t* buf, size_t len) override {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, buf, len, &n);
    if (rc == 1) return {io_state::done, n};
    return classify(rc, "TLS write failed");
  }

  // Both ends derive the same 32 bytes from this session and this label, so an authentication MAC
  // mixed with them is good only on this TLS session. It is empty if export fails.
  std::vector<uint8_t> channel_binding() override {
    static const char kLabel[] = "EXPORTER-quarnet-auth";
    std::vector<uint8_t> out(32);
    if (SSL_export_keying_material(ssl_, out.data(), out.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
      out.clear();
    return out;
  }

  // Counts bytes OpenSSL already holds. With read_ahead a whole record may sit there while the
  // socket reads empty.
  bool has_buffered() const override { return SSL_has_pending(ssl_) == 1; }
  std::string last_error() const override { return error_; }

 private:
  // SSL_ERROR_SYSCALL with an empty queue and errno 0, ECONNRESET or EPIPE is a peer that went
  // away, reported as closed. A client-side failure adds the certificate verification reason.
  io_result classify(int rc, const char* what) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return {io_state::want_read, 0};
      case SSL_ERROR_WANT_WRITE:
        return {io_state::want_write, 0};
      case SSL_ERROR_ZERO_RETURN:
        return {io_state::closed, 0};
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return {io_state::closed, 0};
          error_ = std::string(what) + ": " + std::strerror(errno);
          return {io_state::failed, 0};
        }
        [[fallthrough]];
      default: {
        error_ = openssl_error(what);
        long verify = SSL_get_verify_result(ssl_);
        if (!server_side_ && verify != X509_V_OK) {
          error_ += " (certificate: ";
          error_ += X509_verify_cert_error_string(verify);
          error_ += ")";
        }
        return {io_state::failed, 0};
      }
    }
  }

  SSL* ssl_;
  int fd_;
  bool server_side_;
  bool handshaken_ = false;
  std::string error_;
};

std::mutex g_trust_mutex;
std::vector<std::string> g_trusted;  // guarded by g_trust_mutex
// Bumped only when a new file is added.
std::atomic<uint64_t> g_trust_version{0};

// An empty address passes null to getaddrinfo; with AI_PASSIVE that means the wildcard address.
// The caller frees the list with freeaddrinfo.
addrinfo* resolve(const std::string& address, int port, bool passive, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + address + ": " + gai_strerror(rc);
    return nullptr;
  }
  return found;
}

// IPv4 answers first: a server bound to 0.0.0.0 does not answer on ::1.
const addrinfo* preferred(const addrinfo* list) {
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) return a;
  }
  return list;
}

// Errors from fcntl are ignored.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::shared_ptr<tls_context> tls_context::for_server(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error(openssl_error("cannot create TLS context"));
  // The holder owns the context from here on, so each throw below frees it.
  std::shared_ptr<tls_context> holder(new tls_context(ctx, true));
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // No session tickets are issued, and unexpected EOF is treated as a normal close.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_read_ahead(ctx, 1);  // a record in one read: every read is tried before polling
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
    throw std::runtime_error(openssl_error(("cannot load certificate " + cert_file).c_str()));
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error(openssl_error(("cannot load private key " + key_file).c_str()));
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error(openssl_error(("private key " + key_file + " does not match " + cert_file).c_str()));
  return holder;
}

std::shared_ptr<tls_context> tls_context::for_client(const std::vector<std::string>& trusted_cert_files) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error(openssl_error("cannot create TLS context"));
  std::shared_ptr<tls_context> holder(new tls_context(ctx, false));
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_read_ahead(ctx, 1);
  for (const auto& file : trusted_cert_files) {
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1)
      throw std::runtime_error(openssl_error(("cannot load trusted certificate " + file).c_str()));
  }
  // PARTIAL_CHAIN lets a trusted file that is itself the server's certificate, for example a
  // self-signed one, be enough to verify. SSL_VERIFY_PEER makes the handshake fail otherwise.
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return holder;
}

tls_context::~tls_context() { SSL_CTX_free(ctx_); }

// On every failure it closes fd itself, so the caller never closes it after calling wrap.
std::unique_ptr<connection> tls_context::wrap(int fd) {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) {
    ::close(fd);
    throw std::runtime_error(openssl_error("cannot create TLS session"));
  }
  // Partial writes let write_some return after part of a buffer. A moving buffer is allowed
  // because a retried write may come from a different address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(nosignal_socket_method());
  if (!bio) {
    SSL_free(ssl);
    ::close(fd);
    throw std::runtime_error(openssl_error("cannot create TLS socket"));
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return std::make_unique<tls_connection>(ssl, fd, server_side_);
}

std::unique_ptr<connection> make_plain_connection(int fd) { return std::make_unique<plain_connection>(fd); }

void add_trusted_certificate(const std::string& cert_file) {
  std::lock_guard<std::mutex> lock(g_trust_mutex);
  // A file already listed is ignored, and the version is left unchanged.
  if (std::find(g_trusted.begin(), g_trusted.end(), cert_file) == g_trusted.end()) {
    g_trusted.push_back(cert_file);
    ++g_trust_version;
  }
}

uint64_t trusted_certificates_version() { return g_trust_version.load(); }

std::vector<std::string> trusted_certificates() {
  std::lock_guard<std::mutex> lock(g_trust_mutex);
  return g_trusted;
}

// Binds the first IPv4 address found, else the first of any family. SO_REUSEADDR lets a restarted
// server rebind a port whose old connections are in TIME_WAIT.
int listen_tcp(const std::string& address, int port, int backlog, std::string& error) {
  addrinfo* found = resolve(address, port, true, error);
  if (!found) return -1;
  const addrinfo* a = preferred(found);
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    freeaddrinfo(found);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  // Made non-blocking only after listen, so the accept loop's accept4 returns at once when nothing
  // is queued.
  set_nonblocking(fd);
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Returns while the connect is still under way (EINPROGRESS). The caller waits for writability,
// then calls finish_connect.
int start_connect(const std::string& address, int port, std::string& error) {
  addrinfo* found = resolve(address, port, false, error);
  if (!found) return -1;
  const addrinfo* a = preferred(found);
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    freeaddrinfo(found);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS) {
    error = "cannot connect to " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool finish_connect(int fd, std::string& error) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the outcome of the non-blocking connect. It is 0 when the connection was made.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    error = std::strerror(err);
    return false;
  }
  return true;
}

void prepare_socket(int fd) {
  set_nonblocking(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns true only for an event on the socket, including error or hang-up. A wake on wake_fd, or
// a timeout, gives false. With wake_fd below 0 only the socket is polled.
bool wait_ready(int fd, io_state want, std::chrono::milliseconds timeout, int wake_fd) {
  pollfd p[2] = {{fd, static_cast<short>(want == io_state::want_write ? POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
  int rc = ::poll(p, wake_fd < 0 ? 1 : 2, static_cast<int>(timeout.count()));
  return rc > 0 && p[0].revents != 0;
}

}  // namespace quarnet::detail
