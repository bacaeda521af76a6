#pragma once
// The body of the stored password fuzzer, shared with the test that replays its corpus: a
// "pwhash" value comes from imports, peers and shadow files, so any bytes are read as one. Its
// kind, form name and costs are read, and it is verified under limits so low that whatever
// runs is cheap; nothing may fault, and a value of random bytes never matches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exception.h"
#include "password_forms.h"
#include "password_hasher.h"

namespace stored_password_fuzz {

inline const ostrel::PasswordHasher& cheapHasher() {
  static const ostrel::PasswordHasher hasher = [] {
    ostrel::PasswordPolicy policy;
    policy.memoryKiB = 64;
    policy.iterations = 1;
    policy.maxMemoryKiB = 256;
    policy.maxWorkKiB = 512;
    policy.maxParallelism = 2;
    policy.maxBcryptCost = 4;
    policy.maxCryptRounds = 2000;
    return ostrel::PasswordHasher(policy);
  }();
  return hasher;
}

inline void exercise(const uint8_t* data, size_t size) {
  const std::string stored(reinterpret_cast<const char*>(data), size);
  const ostrel::StoredPasswordKind kind = ostrel::PasswordHasher::kindOf(stored);
  if (ostrel::PasswordHasher::kindName(kind) == nullptr) std::abort();
  const std::string form = ostrel::PasswordHasher::formName(stored);
  if (form.size() > 64) std::abort();  // a name, never the value
  ostrel::password_forms::Cost cost;
  ostrel::password_forms::parseCryptCost(stored, cost);
  for (auto type : {ostrel::password_forms::ArgonType::D, ostrel::password_forms::ArgonType::I,
                    ostrel::password_forms::ArgonType::Id})
    ostrel::password_forms::parseArgon2(stored, type, cost);
  try {
    if (cheapHasher().verify(stored, "fuzz password\x01").matched) std::abort();
  } catch (const ostrel::AuthBackendError&) {
    // the machine ran out of memory or threads: not a fault of the value
  }
}

}  // namespace stored_password_fuzz
