#pragma once
// Sockets and the two kinds of connection: plain TCP and TLS 1.3 (OpenSSL). A tls_context is
// made once and shared by all connections of a server or client; it is safe for concurrent use.
// The server side loads the certificate and key; the client side trusts a set of certificates
// and verifies every peer against them (a certificate in the set is a trust anchor by itself,
// so a self-signed certificate shared by a deployment works). Host names are not checked.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarnet_connection.h"

struct ssl_ctx_st;

namespace quarnet::detail {

class tls_context {
 public:
  // Both throw std::runtime_error naming the file and OpenSSL's reason.
  static std::shared_ptr<tls_context> for_server(const std::string& cert_file, const std::string& key_file);
  static std::shared_ptr<tls_context> for_client(const std::vector<std::string>& trusted_cert_files);
  ~tls_context();
  tls_context(const tls_context&) = delete;
  tls_context& operator=(const tls_context&) = delete;

  // Takes ownership of the connected, non-blocking socket.
  std::unique_ptr<connection> wrap(int fd);

 private:
  tls_context(ssl_ctx_st* ctx, bool server_side) : ctx_(ctx), server_side_(server_side) {}
  ssl_ctx_st* ctx_;
  bool server_side_;
};

// Takes ownership of the connected, non-blocking socket.
std::unique_ptr<connection> make_plain_connection(int fd);

// Certificates trusted by clients of this process that were not given one of their own.
void add_trusted_certificate(const std::string& cert_file);
std::vector<std::string> trusted_certificates();
// Grows whenever a certificate is added, so that clients notice.
uint64_t trusted_certificates_version();

// A listening, non-blocking socket with SO_REUSEADDR, or -1 with the reason in `error`.
int listen_tcp(const std::string& address, int port, int backlog, std::string& error);
int bound_port(int fd);
// Starts a non-blocking connect; returns the socket (connected or in progress) or -1.
int start_connect(const std::string& address, int port, std::string& error);
// After the socket polled writable: true when the connect succeeded.
bool finish_connect(int fd, std::string& error);
// Non-blocking with TCP_NODELAY, for accepted sockets.
void prepare_socket(int fd);

// Waits until fd is ready for what `want` asks (want_read or want_write), at most timeout, or
// until wake_fd (when not -1) becomes readable. True when fd is ready.
bool wait_ready(int fd, io_state want, std::chrono::milliseconds timeout, int wake_fd = -1);

}  // namespace quarnet::detail
