#pragma once
// The challenge and response by which a client proves it knows its key without sending it:
// mac = HMAC-SHA-256(key, "quarnet-auth-1" || nonce || name || channel binding). The server draws
// a fresh nonce for every connection; the channel binding ties the answer to one TLS session.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quarnet_wire.h"

namespace quarnet {
class auth_store;
}

namespace quarnet::detail {

std::array<uint8_t, kMacSize> auth_mac(const uint8_t* key, size_t key_len, const std::array<uint8_t, kNonceSize>& nonce,
                                       const std::string& name, const std::vector<uint8_t>& binding);

// Checks an answer in time that does not depend on the key, the name or the answer; an unknown
// name costs the same as a wrong key.
bool check_auth(const auth_store& store, const std::string& name, const std::array<uint8_t, kMacSize>& mac,
                const std::array<uint8_t, kNonceSize>& nonce, const std::vector<uint8_t>& binding);

std::array<uint8_t, kNonceSize> fresh_nonce();

}  // namespace quarnet::detail
