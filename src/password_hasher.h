#pragma once
// Password storage: the text kept in a user's "pwhash" field, made from a password and checked
// against one at login.
//
// New values are argon2id strings in the PHC form, salted with 16 random bytes:
//
//   $argon2id$v=19$m=<memory KiB>,t=<iterations>,p=<lanes>$<salt>$<hash>
//
// salt and hash in base64 without padding (16 and 32 bytes: 22 and 43 characters). The string
// carries everything a verifier needs, so a change of policy leaves older values verifiable.
// Values written before argon2id are the 128 lowercase hexadecimal characters of the unsalted
// SHA-512 digest (Hash); they still verify, and verify() asks for them to be replaced.
//
// The default policy is the current OWASP recommendation for argon2id: 19 MiB of memory
// (m=19456), 2 iterations, 1 lane; one hash or verification then takes tens of milliseconds
// and 19 MiB of memory for that time.
//
// Thread safety: a PasswordHasher holds only its policy; any number of threads may use one at
// once. Argon2id itself comes from the reference library (libargon2).

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

// What hash() writes.
enum class PasswordFormat {
  Argon2id,  // salted and memory-hard; the default
  Sha512,    // the unsalted SHA-512 hex of Hash, for peers that read nothing else
};

// The cost of new hashes, and the most a stored value may ask of a verification. Stored values
// come from imports and peers too, so a value asking for more than the limits is a non-match
// rather than a verification that could take minutes or all the machine's memory.
struct PasswordPolicy {
  PasswordFormat format = PasswordFormat::Argon2id;
  uint32_t memoryKiB = 19456;  // m: 19 MiB
  uint32_t iterations = 2;     // t
  uint32_t parallelism = 1;    // p: lanes, each hashed by its own thread

  uint32_t maxMemoryKiB = 1u << 20;       // 1 GiB
  uint64_t maxWorkKiB = uint64_t{4} << 20;  // memory x iterations: 4 GiB of passes, a few seconds
  uint32_t maxParallelism = 16;
};

// The outcome of one verification. needsUpgrade is set only on a match: the stored value is
// weaker than what hash() would write now (SHA-512, or argon2id with less memory, fewer
// iterations, an older version or a shorter salt or hash) and should be replaced by
// hash(password) while the password is at hand.
struct PasswordCheck {
  bool matched = false;
  bool needsUpgrade = false;
};

// The shape of a stored value, judged without a password (for counts and reports).
enum class StoredPasswordKind {
  None,      // empty: no password set
  Argon2id,  // starts as an argon2id PHC string
  Sha512,    // 128 hexadecimal characters
  Unknown,   // anything else; never matches
};

class PasswordHasher {
 public:
  static constexpr size_t kSaltBytes = 16;
  static constexpr size_t kHashBytes = 32;

  // Throws AuthBackendError "password policy: ..." for a policy argon2id cannot run (no
  // iteration or lane, less than 8 KiB of memory per lane) or one beyond its own limits.
  explicit PasswordHasher(const PasswordPolicy& policy = PasswordPolicy());

  const PasswordPolicy& policy() const { return _policy; }

  // The stored form of password under the policy: a fresh PHC string (a new random salt each
  // time) or, with PasswordFormat::Sha512, its SHA-512 hex. Throws AuthBackendError when the
  // system's random generator or the memory for the hash fails; the message never holds the
  // password.
  std::string hash(const std::string& password) const;

  // Whether password is the one stored. A SHA-512 value is compared in constant time. A value
  // that is malformed, truncated, tampered with or beyond the policy's limits is a non-match; no
  // exception reveals it. Throws AuthBackendError only when the machine cannot run a
  // well-formed verification (memory or threads), naming the cause and not the value.
  PasswordCheck verify(const std::string& stored, const std::string& password) const;

  // A stored value that never matches and costs a verification what a real value written
  // under this policy costs; verified against for unknown users, so that they take as long
  // as a wrong password.
  std::string dummyHash() const;

  static StoredPasswordKind kindOf(const std::string& stored);
  // "none", "argon2id", "sha512" or "unknown".
  static const char* kindName(StoredPasswordKind kind);

 private:
  PasswordCheck verifyArgon2id(const std::string& stored, const std::string& password) const;

  PasswordPolicy _policy;
};

}  // namespace ostrel
