#pragma once
// Helpers of the hashing and login tests: hex text of bytes, the SHA-512 value Hash stores, and a
// cheap argon2id policy for tests where the default cost is not the point.

#include <cstddef>
#include <cstdint>
#include <string>

#include "hash.h"
#include "password_hasher.h"

namespace ostrel::testing_support {

inline std::string toHex(const unsigned char* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < len; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

inline std::string sha512Hex(const std::string& text) {
  std::string out;
  Hash().hash(text, out);
  return out;
}

// 256 KiB and one iteration: a verification in well under a millisecond.
inline PasswordPolicy cheapPolicy(uint32_t memoryKiB = 256, uint32_t iterations = 1) {
  PasswordPolicy policy;
  policy.memoryKiB = memoryKiB;
  policy.iterations = iterations;
  return policy;
}

}  // namespace ostrel::testing_support
