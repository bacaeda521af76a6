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
// Values other systems wrote verify too, so that users move in with their passwords: argon2i and
// argon2d PHC strings (libargon2) and the crypt(3) forms of the system's libcrypt: yescrypt,
// GOST yescrypt, scrypt, bcrypt, sha512-crypt, sha256-crypt, sha1-crypt, Sun md5-crypt and
// md5-crypt (password_forms.h lists how each is recognised). DES crypt and the NT hash are
// refused as too weak to keep. A match of any of them asks to be replaced by argon2id, except an
// argon2id or yescrypt value that is already at least as strong as the policy.
//
// The default policy is the current OWASP recommendation for argon2id: 19 MiB of memory
// (m=19456), 2 iterations, 1 lane; one hash or verification then takes tens of milliseconds
// and 19 MiB of memory for that time.
//
// Thread safety: a PasswordHasher holds only its policy and its debug sink; any number of threads
// may use one at once (the sink is called from each of them). Argon2 comes from the reference
// library (libargon2), the crypt(3) forms from the system's libcrypt (crypt_rn).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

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

  // argon2, and the memory-hard crypt(3) forms (yescrypt, scrypt) read in argon2's terms.
  uint32_t maxMemoryKiB = 1u << 20;       // 1 GiB
  uint64_t maxWorkKiB = uint64_t{4} << 20;  // memory x iterations: 4 GiB of passes, a few seconds
  uint32_t maxParallelism = 16;
  uint32_t maxBcryptCost = 16;            // 2^16 rounds of bcrypt: a few seconds
  uint64_t maxCryptRounds = 10'000'000;   // sha512-, sha256-, sha1- and Sun md5-crypt rounds
};

// The outcome of one verification. needsUpgrade is set only on a match: the stored value is
// weaker than what hash() would write now in some respect (SHA-512, a foreign form, or argon2id
// or yescrypt with less memory, fewer iterations or lanes, an older version or a shorter salt or
// hash) and should be replaced by upgrade(stored, password) while the password is at hand.
struct PasswordCheck {
  bool matched = false;
  bool needsUpgrade = false;
};

// The shape of a stored value, judged without a password (for counts and reports).
enum class StoredPasswordKind {
  None,      // empty: no password set
  Argon2id,  // starts as an argon2id PHC string
  Sha512,    // 128 hexadecimal characters
  Argon2i,   // PHC strings of the other argon2 types
  Argon2d,
  Yescrypt,  // crypt(3) forms, verified through libcrypt
  GostYescrypt,
  Scrypt,
  Bcrypt,
  Sha512Crypt,
  Sha256Crypt,
  Sha1Crypt,
  SunMd5Crypt,
  Md5Crypt,
  DesCrypt,  // DES crypt, bigcrypt, BSDi extended DES: refused as too weak, never matches
  NtHash,    // unsalted MD4: refused as too weak, never matches
  Unknown,   // anything else; never matches. Always the last kind.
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

  // Whether password is the one stored. A SHA-512 value is compared in constant time, and so is
  // the output of crypt(3). A value that is malformed, truncated, tampered with, of a refused or
  // unknown form or beyond the policy's limits is a non-match, and nothing is run for it; no
  // exception reveals it. Throws AuthBackendError only when the machine cannot run a
  // well-formed verification (memory or threads), naming the cause and not the value.
  PasswordCheck verify(const std::string& stored, const std::string& password) const;

  // The value to store in place of stored, which password matched and which asked for an
  // upgrade: argon2id under the policy, with each parameter raised to the stored value's where
  // that was higher (memory, passes, lanes of argon2 and the memory-hard crypt forms), so an
  // upgrade never lowers a cost. Stored itself when the raised parameters would pass the
  // policy's limits. Throws as hash() does.
  std::string upgrade(const std::string& stored, const std::string& password) const;

  // A stored value that never matches and costs a verification what a real value written
  // under this policy costs; verified against for unknown users, so that they take as long
  // as a wrong password.
  std::string dummyHash() const;

  static StoredPasswordKind kindOf(const std::string& stored);
  // "none", "argon2id", "sha512", "argon2i", "argon2d", "yescrypt", "gost-yescrypt", "scrypt",
  // "bcrypt", "sha512crypt", "sha256crypt", "sha1crypt", "sunmd5crypt", "md5crypt", "descrypt",
  // "nt" or "unknown".
  static const char* kindName(StoredPasswordKind kind);
  // Whether values of the kind can ever match (not None, Unknown or a form refused as too weak).
  static bool isVerifiable(StoredPasswordKind kind);
  // Whether the kind is a known form refused as too weak to keep (DES crypt, NT hash).
  static bool isTooWeak(StoredPasswordKind kind);
  // A name for the form of stored that shows what it is without showing it: the kind's name,
  // and for an unknown value what it looks like ("unknown: $id$", "unknown: hex, 40
  // characters", "unknown: no prefix").
  static std::string formName(const std::string& stored);

  // Lines an administrator may want when looking for why a user cannot log in (a stored value of
  // an unknown or refused form, a malformed one, one beyond the limits). Never a password or a
  // stored value. Unset: nothing is written.
  using DebugLog = std::function<void(const std::string& line)>;
  void setDebugLog(DebugLog log) { _debugLog = std::move(log); }
  void debug(const std::string& line) const {
    if (_debugLog) _debugLog(line);
  }

 private:
  PasswordCheck verifyArgon2(const std::string& stored, StoredPasswordKind kind, const std::string& password) const;
  PasswordCheck verifyCrypt(const std::string& stored, StoredPasswordKind kind, const std::string& password) const;
  // Tells the debug log that a value of the kind was not verified, and why (never the value).
  void refused(StoredPasswordKind kind, const std::string& why) const;

  PasswordPolicy _policy;
  DebugLog _debugLog;
};

}  // namespace ostrel
