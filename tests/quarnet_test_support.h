#pragma once
// Helpers for the quarnet tests: a scratch directory, a self-signed certificate made at run
// time, and a node (block store, server and its thread) on a free loopback port that can be
// stopped and started again on the same port.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarnet.h"
#include "quarnet_transport.h"
#include "quarnet_wire.h"

namespace quarnet_test {

class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnet-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A P-256 key and a self-signed certificate for it, written as PEM files.
struct certificate {
  std::string cert_file;
  std::string key_file;
};

inline certificate make_certificate(const scratch_dir& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("cannot make a test key");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, subject);
  if (!X509_sign(x, key, EVP_sha256())) throw std::runtime_error("cannot sign the test certificate");
  certificate out{dir.file(name + ".crt"), dir.file(name + ".key")};
  FILE* f = std::fopen(out.cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// One node: a store served by a server on 127.0.0.1. The first start picks a free port; later
// starts reuse it, as a restarted node would.
class node {
 public:
  explicit node(std::shared_ptr<quarnet::block_store> store = std::make_shared<quarnet::memory_block_store>())
      : store_(std::move(store)), auth_(std::make_shared<quarnet::auth_store>()) {}
  ~node() { stop(); }

  quarnet::server::config& config() { return config_; }
  quarnet::auth_store& auth() { return *auth_; }
  std::shared_ptr<quarnet::block_store> store() const { return store_; }
  void replace_store(std::shared_ptr<quarnet::block_store> store) { store_ = std::move(store); }
  int port() const { return port_; }
  quarnet::server& server() { return *server_; }

  // A restart on a known port tries for a while: a short-lived socket of a parallel test may
  // hold the port for a moment.
  void start() {
    for (int attempt = 0;; ++attempt) {
      if (try_start()) return;
      if (port_ == 0 || attempt == 40) throw std::runtime_error("test server did not listen: " + run_error_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  quarnet::client::node_info info() const { return {"127.0.0.1", port_}; }

 private:
  bool try_start() {
    config_.bind_address = "127.0.0.1";
    config_.port = port_;
    server_ = std::make_unique<quarnet::server>(config_, store_, auth_);
    thread_ = std::thread([this] {
      try {
        server_->run();
      } catch (const std::exception& e) {
        run_error_ = e.what();
      }
    });
    bool listening = server_->wait_until_listening(std::chrono::seconds(10));
    if (!listening) {
      thread_.join();
      server_.reset();
      return false;
    }
    port_ = server_->listening_port();
    return true;
  }

  std::shared_ptr<quarnet::block_store> store_;
  std::shared_ptr<quarnet::auth_store> auth_;
  quarnet::server::config config_;
  std::unique_ptr<quarnet::server> server_;
  std::thread thread_;
  std::string run_error_;
  int port_ = 0;
};

// A hand-driven connection to a server, for sending frames no client would send. Blocking,
// with a timeout on every wait.
class raw_link {
 public:
  // cert_file empty: plain TCP.
  raw_link(int port, const std::string& cert_file) {
    std::string error;
    int fd = quarnet::detail::start_connect("127.0.0.1", port, error);
    if (fd < 0) throw std::runtime_error(error);
    if (cert_file.empty()) {
      conn_ = quarnet::detail::make_plain_connection(fd);
    } else {
      conn_ = quarnet::detail::tls_context::for_client({cert_file})->wrap(fd);
    }
    quarnet::detail::wait_ready(fd, quarnet::detail::io_state::want_write, kWait);
  }

  // Completes TLS and reads the server's HELLO.
  bool open(quarnet::detail::hello& h) {
    for (;;) {
      auto r = conn_->handshake();
      if (r.state == quarnet::detail::io_state::done) break;
      if (r.state != quarnet::detail::io_state::want_read && r.state != quarnet::detail::io_state::want_write)
        return false;
      if (!quarnet::detail::wait_ready(conn_->fd(), r.state, kWait)) return false;
    }
    quarnet::detail::frame f;
    std::string why;
    return read(f) && quarnet::detail::decode_hello(f, h, why);
  }

  bool send(const std::vector<uint8_t>& bytes) {
    quarnet::detail::frame_writer w;
    w.start(bytes.data(), bytes.size());
    std::string why;
    for (;;) {
      auto s = w.pump(*conn_, why);
      if (s == quarnet::detail::io_state::done) return true;
      if (s != quarnet::detail::io_state::want_read && s != quarnet::detail::io_state::want_write) return false;
      if (!quarnet::detail::wait_ready(conn_->fd(), s, kWait)) return false;
    }
  }

  // One frame; false when the server closed the connection (or nothing came in time).
  bool read(quarnet::detail::frame& out) {
    quarnet::detail::frame_reader reader(quarnet::detail::kMaxReplyPayload);
    for (;;) {
      auto s = reader.pump(*conn_);
      if (s == quarnet::detail::io_state::done) {
        out = reader.current();
        return true;
      }
      if (s != quarnet::detail::io_state::want_read && s != quarnet::detail::io_state::want_write) return false;
      if (!quarnet::detail::wait_ready(conn_->fd(), s, kWait)) return false;
    }
  }

  // True when the server has closed the connection: nothing but its end arrives.
  bool closed_by_server() {
    quarnet::detail::frame f;
    while (read(f)) {
    }
    uint8_t byte;
    return conn_->read_some(&byte, 1).state == quarnet::detail::io_state::closed ||
           conn_->read_some(&byte, 1).state == quarnet::detail::io_state::failed;
  }

 private:
  static constexpr std::chrono::milliseconds kWait{5000};
  std::unique_ptr<quarnet::detail::connection> conn_;
};

inline std::vector<uint8_t> pattern_bytes(size_t len, uint32_t seed) {
  std::vector<uint8_t> out(len);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace quarnet_test
