/*
 * Stores the server's client keys and computes and checks the HMAC-SHA-256 answer to the
 * authentication challenge. All three auth_store methods share one mutex over the name-to-key map.
 * check_auth gets the key through find_key and recomputes the answer with auth_mac, and
 * fresh_nonce draws the challenge.
 */
#include "quarnet_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "quarnet.h"

namespace quarnet {

void auth_store::add_client(const std::string& name, const std::string& key) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  // A name that is added again replaces its key.
  clients_[name] = key;
}

bool auth_store::find_key(const std::string& name, std::string& key) const {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return false;
  key = it->second;
  return true;
}

bool auth_store::empty() const {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  return clients_.empty();
}

}  // namespace quarnet

namespace quarnet::detail {

std::array<uint8_t, kMacSize> auth_mac(const uint8_t* key, size_t key_len, const std::array<uint8_t, kNonceSize>& nonce,
                                       const std::string& name, const std::vector<uint8_t>& binding) {
  static const char kContext[] = "quarnet-auth-1";
  // The context goes in without its terminating NUL. Nonce, name and binding follow as raw bytes
  // in that order, so client and server must build the message identically.
  std::vector<uint8_t> message(kContext, kContext + sizeof kContext - 1);
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), name.begin(), name.end());
  message.insert(message.end(), binding.begin(), binding.end());
  std::array<uint8_t, kMacSize> mac{};
  unsigned int written = 0;
  // An empty key still passes a valid pointer, with length 0, so no key byte is read.
  static const uint8_t kNoKey = 0;
  if (!HMAC(EVP_sha256(), key_len ? key : &kNoKey, static_cast<int>(key_len), message.data(), message.size(),
            mac.data(), &written) ||
      written != kMacSize)
    throw std::runtime_error("HMAC-SHA-256 failed");
  return mac;
}

bool check_auth(const auth_store& store, const std::string& name, const std::array<uint8_t, kMacSize>& mac,
                const std::array<uint8_t, kNonceSize>& nonce, const std::vector<uint8_t>& binding) {
  std::string key;
  bool known = store.find_key(name, key);
  // An unknown name gets a 32-byte zero key, and the full HMAC and comparison still run. `known`
  // is combined only after the comparison, so an unknown name takes as long as a wrong key.
  if (!known) key.assign(32, '\0');
  auto expected = auth_mac(reinterpret_cast<const uint8_t*>(key.data()), key.size(), nonce, name, binding);
  bool match = CRYPTO_memcmp(expected.data(), mac.data(), kMacSize) == 0;
  return known && match;
}

std::array<uint8_t, kNonceSize> fresh_nonce() {
  std::array<uint8_t, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw std::runtime_error("no randomness for nonce");
  return nonce;
}

}  // namespace quarnet::detail
