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

  void start() {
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
    if (!server_->wait_until_listening(std::chrono::seconds(10)))
      throw std::runtime_error("test server did not listen: " + run_error_);
    port_ = server_->listening_port();
  }

  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  quarnet::client::node_info info() const { return {"127.0.0.1", port_}; }

 private:
  std::shared_ptr<quarnet::block_store> store_;
  std::shared_ptr<quarnet::auth_store> auth_;
  quarnet::server::config config_;
  std::unique_ptr<quarnet::server> server_;
  std::thread thread_;
  std::string run_error_;
  int port_ = 0;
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
