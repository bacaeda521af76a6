#pragma once
// Password hashing: the lowercase hexadecimal SHA-512 digest of the password bytes, with no
// salt, iteration count or prefix, so equal inputs always give equal outputs. It is the
// "pwhash" text of databases written before argon2id, and of peers that read nothing else;
// PasswordHasher (password_hasher.h) writes salted argon2id and still verifies these values.
// Hash keeps no state and may be used from any number of threads at once.

#include <string>

namespace ostrel {

// A one-shot digest of a whole input, as text.
class HashApi {
 public:
  // Virtual so that an implementation owned through this interface is destroyed whole.
  virtual ~HashApi() = default;

  virtual void hash(std::string input, std::string& output) = 0;
};

class Hash {
 public:
  // out becomes the 128 lowercase hexadecimal characters of the SHA-512 digest of input.
  void hash(std::string input, std::string& out);
};

}  // namespace ostrel
