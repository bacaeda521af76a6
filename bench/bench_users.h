#pragma once
// The users the directory benchmarks fill their domains with: user n has a fixed id, the name
// "user<n>" and five fields, so every benchmark measures the same records.

#include <cstring>
#include <string>

#include "user.h"

namespace benchusers {

// The id of entity n of a kind (0 for users where a benchmark keeps one kind only).
inline ostrel::uuid idOf(int n, unsigned char kind = 0) {
  unsigned char bytes[16] = {};
  std::memcpy(bytes, &n, sizeof n);
  bytes[14] = kind;
  bytes[15] = 0xa5;
  return ostrel::uuid(bytes);
}

inline std::string nameOf(int n) { return "user" + std::to_string(n); }

inline void fillUser(class ostrel::UserData& user, int n) {
  user.setUserName(nameOf(n));
  user.setFirstName("User");
  user.setLastName("Number " + std::to_string(n));
  user.setMail(nameOf(n) + "@example.org");
  user.setPwHash(std::string(128, 'f'));
}

}  // namespace benchusers
