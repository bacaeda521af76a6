/*
 * Turns passwords into stored values and checks them back: hash() writes argon2id through
 * libargon2 or the SHA-512 hex, and verify() classifies the stored text with kindOf() and sends it
 * to verifyArgon2, a constant-time SHA-512 comparison or verifyCrypt. Both verifiers read the cost
 * out of the stored value first and refuse anything beyond the policy's limits through refused()
 * and the debug log, before any hashing runs. A match sets needsUpgrade unless the value already
 * meets the policy, and upgrade() re-hashes under the policy raised to the stored value's own
 * memory, passes and lanes.
 */
#include "password_hasher.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "exception.h"
#include "hash.h"
#include "password_forms.h"

namespace ostrel {

namespace {

using password_forms::ArgonType;
using password_forms::Cost;

constexpr std::string_view kArgon2idPrefix = "$argon2id$";
constexpr size_t kSha512HexLength = 128;
// verifyArgon2 keeps an argon2id value only when its parsed version equals this one.
constexpr uint32_t kCurrentVersion = ARGON2_VERSION_13;  // "v=19"

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isSha512Hex(const std::string& stored) {
  // The length test runs first, so the character scan only sees 128-character strings; upper- and
  // lowercase digits both pass, and verify lowercases its copy before comparing.
  return stored.size() == kSha512HexLength && std::all_of(stored.begin(), stored.end(), isHex);
}

// Why a set of argon2 parameters is beyond the policy's limits, or null when it is not.
const char* beyondLimits(const PasswordPolicy& policy, uint64_t memoryKiB, uint32_t iterations, uint32_t parallelism) {
  if (iterations < ARGON2_MIN_TIME) return "at least one iteration is needed";
  if (parallelism < ARGON2_MIN_LANES) return "at least one lane is needed";
  if (parallelism > policy.maxParallelism) return "more lanes than the limit";
  // Widened to 64 bits so a large lane count cannot wrap the product; for example p=4 needs m of
  // at least 32.
  if (memoryKiB < 8 * uint64_t{parallelism}) return "less than 8 KiB of memory per lane";
  if (memoryKiB > policy.maxMemoryKiB) return "more memory than the limit";
  // Memory is already at most maxMemoryKiB here, so the product of two 32-bit values fits in 64
  // bits; the default m=19456, t=2 gives 38912 KiB against a 4194304 KiB limit.
  if (memoryKiB * iterations > policy.maxWorkKiB) return "more work (memory x iterations) than the limit";
  return nullptr;
}

// Why the cost a crypt(3) value asks for is beyond the policy's limits, or null when it is not.
const char* cryptBeyondLimits(const PasswordPolicy& policy, const Cost& cost) {
  if (cost.log2Rounds > policy.maxBcryptCost) return "a bcrypt cost above the limit";
  if (cost.rounds > policy.maxCryptRounds) return "more rounds than the limit";
  // bcrypt and the sha-crypt forms leave memory at zero and skip this; yescrypt and scrypt costs
  // meet the argon2 checks, including at least one pass and one lane.
  if (cost.memoryKiB > 0) return beyondLimits(policy, cost.memoryKiB, cost.passes, cost.lanes);
  return nullptr;
}

// Whether cost is at least the policy's in every argon2 parameter.
bool atLeastThePolicy(const PasswordPolicy& policy, const Cost& cost) {
  // Version, salt and hash length are judged separately by verifyArgon2; yescrypt uses only this.
  return cost.memoryKiB >= policy.memoryKiB && cost.passes >= policy.iterations && cost.lanes >= policy.parallelism;
}

// Anything that is neither Argon2id nor Argon2i maps to D, so callers pass only the three argon2
// kinds.
ArgonType argonTypeOf(StoredPasswordKind kind) {
  return kind == StoredPasswordKind::Argon2id ? ArgonType::Id
         : kind == StoredPasswordKind::Argon2i ? ArgonType::I
                                                : ArgonType::D;
}

// kindOf takes the first entry whose prefix the value starts with, and kindName the first entry of
// a kind, so the repeated bcrypt and Sun md5 entries must share one name.
struct FormEntry {
  StoredPasswordKind kind;
  const char* name;
  std::string_view prefix;  // empty: recognised by shape (sha512, descrypt)
};

// Every kind with its name and the prefix that marks it.
constexpr FormEntry kForms[] = {
    {StoredPasswordKind::None, "none", {}},
    {StoredPasswordKind::Argon2id, "argon2id", "$argon2id$"},
    {StoredPasswordKind::Sha512, "sha512", {}},
    {StoredPasswordKind::Argon2i, "argon2i", "$argon2i$"},
    {StoredPasswordKind::Argon2d, "argon2d", "$argon2d$"},
    {StoredPasswordKind::Yescrypt, "yescrypt", "$y$"},
    {StoredPasswordKind::GostYescrypt, "gost-yescrypt", "$gy$"},
    {StoredPasswordKind::Scrypt, "scrypt", "$7$"},
    {StoredPasswordKind::Bcrypt, "bcrypt", "$2b$"},
    {StoredPasswordKind::Bcrypt, "bcrypt", "$2y$"},
    {StoredPasswordKind::Bcrypt, "bcrypt", "$2a$"},
    {StoredPasswordKind::Bcrypt, "bcrypt", "$2x$"},
    {StoredPasswordKind::Sha512Crypt, "sha512crypt", "$6$"},
    {StoredPasswordKind::Sha256Crypt, "sha256crypt", "$5$"},
    {StoredPasswordKind::Sha1Crypt, "sha1crypt", "$sha1$"},
    {StoredPasswordKind::SunMd5Crypt, "sunmd5crypt", "$md5$"},
    {StoredPasswordKind::SunMd5Crypt, "sunmd5crypt", "$md5,"},
    {StoredPasswordKind::Md5Crypt, "md5crypt", "$1$"},
    {StoredPasswordKind::DesCrypt, "descrypt", {}},
    {StoredPasswordKind::NtHash, "nt", "$3$"},
    {StoredPasswordKind::Unknown, "unknown", {}},
};

// The characters ".", "/", digits and letters; "$" and "_" are outside it.
bool isCryptAlphabet(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/'; }

// DES crypt (13 characters), bigcrypt (13 and 11 more per further 8 password bytes) and BSDi
// extended DES ("_" and 19 characters), all in crypt's alphabet.
bool isDesCrypt(const std::string& stored) {
  std::string_view text = stored;
  // BSDi form: the underscore plus 19 characters, 20 in all.
  if (!text.empty() && text[0] == '_') {
    text.remove_prefix(1);
    if (text.size() != 19) return false;
  } else if (text.size() < 13 || (text.size() - 13) % 11 != 0) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), isCryptAlphabet);
}

std::string sha512Hex(const std::string& password) {
  std::string hex;
  Hash().hash(password, hex);
  return hex;
}

}  // namespace

PasswordHasher::PasswordHasher(const PasswordPolicy& policy) : _policy(policy) {
  // Checking the policy against its own limits here lets hash() hand its fields to libargon2
  // without further tests.
  if (const char* why = beyondLimits(policy, policy.memoryKiB, policy.iterations, policy.parallelism))
    throw AuthBackendError(std::string("password policy: ") + why);
}

std::string PasswordHasher::hash(const std::string& password) const {
  if (_policy.format == PasswordFormat::Sha512) return sha512Hex(password);
  // Tested before a salt is drawn or a buffer made; the message leaves the password out.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) throw AuthBackendError("password hashing: the password is too long");
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw AuthBackendError("password hashing: no random salt from the system");
  // Sized by libargon2 for exactly these parameters, including the terminating NUL.
  std::string encoded(argon2_encodedlen(_policy.iterations, _policy.memoryKiB, _policy.parallelism, kSaltBytes,
                                        kHashBytes, Argon2_id),
                      '\0');
  int rc = argon2id_hash_encoded(_policy.iterations, _policy.memoryKiB, _policy.parallelism, password.data(),
                                 password.size(), salt, sizeof salt, kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw AuthBackendError(std::string("password hashing: ") + argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));  // up to the library's terminating NUL
  return encoded;
}

PasswordCheck PasswordHasher::verify(const std::string& stored, const std::string& password) const {
  PasswordCheck check;
  StoredPasswordKind kind = kindOf(stored);
  switch (kind) {
    case StoredPasswordKind::Argon2id:
    case StoredPasswordKind::Argon2i:
    case StoredPasswordKind::Argon2d:
      return verifyArgon2(stored, kind, password);
    case StoredPasswordKind::Sha512: {
      std::string computed = sha512Hex(password);
      std::string expected = stored;
      // A copy is lowercased so an uppercase stored digest still matches; kindOf guaranteed 128
      // characters, so the fixed-length constant-time comparison stays in bounds.
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      check.matched = CRYPTO_memcmp(computed.data(), expected.data(), kSha512HexLength) == 0;
      // A SHA-512 value is kept only while the policy still writes SHA-512.
      check.needsUpgrade = check.matched && _policy.format != PasswordFormat::Sha512;
      return check;
    }
    default:
      // None, Unknown, DES crypt and the NT hash fall through to an unmatched result without a
      // debug line.
      if (isVerifiable(kind)) return verifyCrypt(stored, kind, password);
      break;
  }
  return check;
}

PasswordCheck PasswordHasher::verifyArgon2(const std::string& stored, StoredPasswordKind kind,
                                           const std::string& password) const {
  PasswordCheck check;
  ArgonType type = argonTypeOf(kind);
  Cost fields;
  // libargon2's minimum salt and hash lengths are checked here, so such values are logged as
  // malformed instead of failing inside argon2_verify.
  if (!password_forms::parseArgon2(stored, type, fields) || fields.saltBytes < ARGON2_MIN_SALT_LENGTH ||
      fields.hashBytes < ARGON2_MIN_OUTLEN) {
    refused(kind, "it is malformed");
    return check;
  }
  if (const char* why = beyondLimits(_policy, fields.memoryKiB, fields.passes, fields.lanes)) {
    refused(kind, why);
    return check;
  }
  // Checked after the limits, so an overlong password is a silent non-match.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return check;

  int rc = argon2_verify(stored.c_str(), password.data(), password.size(), static_cast<argon2_type>(type));
  // Only lack of memory or threads throws; every other code, a mismatch or a decoding error, is a
  // non-match.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
    throw AuthBackendError(std::string("password verification: ") + argon2_error_message(rc));
  check.matched = rc == ARGON2_OK;
  // Under the default policy, argon2id v=19 with m=65536,t=3,p=1, a 16-byte salt and a 32-byte
  // hash is kept; the same value with m=4096 asks for an upgrade.
  bool keep = type == ArgonType::Id && fields.version == kCurrentVersion && atLeastThePolicy(_policy, fields) &&
              fields.saltBytes >= kSaltBytes && fields.hashBytes >= kHashBytes;
  check.needsUpgrade = check.matched && _policy.format == PasswordFormat::Argon2id && !keep;
  return check;
}

PasswordCheck PasswordHasher::verifyCrypt(const std::string& stored, StoredPasswordKind kind,
                                          const std::string& password) const {
  PasswordCheck check;
  Cost cost;
  if (!password_forms::parseCryptCost(stored, cost)) {
    refused(kind, "it is malformed");
    return check;
  }
  if (const char* why = cryptBeyondLimits(_policy, cost)) {
    refused(kind, why);
    return check;
  }
  check.matched = password_forms::cryptMatches(stored, password);
  // Only yescrypt can be kept; GOST yescrypt, scrypt and every iterated form are replaced on a
  // match when the policy writes argon2id.
  bool keep = kind == StoredPasswordKind::Yescrypt && atLeastThePolicy(_policy, cost);
  check.needsUpgrade = check.matched && _policy.format == PasswordFormat::Argon2id && !keep;
  return check;
}

void PasswordHasher::refused(StoredPasswordKind kind, const std::string& why) const {
  // The line carries the kind's name and the reason, never the stored text.
  debug(std::string("a stored ") + kindName(kind) + " value was refused without verifying: " + why);
}

std::string PasswordHasher::upgrade(const std::string& stored, const std::string& password) const {
  Cost cost;
  StoredPasswordKind kind = kindOf(stored);
  switch (kind) {
    case StoredPasswordKind::Argon2id:
    case StoredPasswordKind::Argon2i:
    case StoredPasswordKind::Argon2d:
      // The result is not checked: upgrade follows a verify that matched, and the same parse
      // passed there.
      password_forms::parseArgon2(stored, argonTypeOf(kind), cost);
      break;
    case StoredPasswordKind::Yescrypt:
    case StoredPasswordKind::GostYescrypt:
    case StoredPasswordKind::Scrypt:
      password_forms::parseCryptCost(stored, cost);
      break;
    default:
      break;  // no memory or passes to carry over
  }
  if (_policy.format != PasswordFormat::Argon2id) return stored;  // nothing is weakened into SHA-512
  PasswordPolicy raised = _policy;
  // The maximum is taken in 64 bits before the cast; a stored memory above 32 bits is caught by
  // the test below before the truncated value is used.
  raised.memoryKiB = static_cast<uint32_t>(std::max<uint64_t>(raised.memoryKiB, cost.memoryKiB));
  raised.iterations = std::max(raised.iterations, cost.passes);
  raised.parallelism = std::max(raised.parallelism, cost.lanes);
  // The raised parameters meet the unchanged policy's limits; when they fail, the caller gets its
  // own stored value back.
  if (cost.memoryKiB > UINT32_MAX ||
      beyondLimits(_policy, raised.memoryKiB, raised.iterations, raised.parallelism) != nullptr)
    return stored;
  // The raised policy goes through the constructor's limit check once more, then hash() draws a
  // new salt.
  return PasswordHasher(raised).hash(password);
}

std::string PasswordHasher::dummyHash() const {
  // 128 zeros have the Sha512 shape, so verify runs the same digest and constant-time comparison
  // as for a real value.
  if (_policy.format == PasswordFormat::Sha512) return std::string(kSha512HexLength, '0');
  // All-zero salt and hash: base64 of zero bytes is all 'A'.
  return std::string(kArgon2idPrefix) + "v=19$m=" + std::to_string(_policy.memoryKiB) +
         ",t=" + std::to_string(_policy.iterations) + ",p=" + std::to_string(_policy.parallelism) + "$" +
         std::string((kSaltBytes * 4 + 2) / 3, 'A') + "$" + std::string((kHashBytes * 4 + 2) / 3, 'A');
}

StoredPasswordKind PasswordHasher::kindOf(const std::string& stored) {
  if (stored.empty()) return StoredPasswordKind::None;
  // The hex shape is tested before the prefixes; hexadecimal text never starts with "$".
  if (isSha512Hex(stored)) return StoredPasswordKind::Sha512;
  for (const FormEntry& form : kForms)
    if (!form.prefix.empty() && stored.compare(0, form.prefix.size(), form.prefix) == 0) return form.kind;
  // Tested last; "$" is outside crypt's alphabet, so no prefixed value could pass as DES.
  if (isDesCrypt(stored)) return StoredPasswordKind::DesCrypt;
  return StoredPasswordKind::Unknown;
}

const char* PasswordHasher::kindName(StoredPasswordKind kind) {
  for (const FormEntry& form : kForms)
    if (form.kind == kind) return form.name;
  return "unknown";
}

bool PasswordHasher::isTooWeak(StoredPasswordKind kind) {
  return kind == StoredPasswordKind::DesCrypt || kind == StoredPasswordKind::NtHash;
}

bool PasswordHasher::isVerifiable(StoredPasswordKind kind) {
  return kind != StoredPasswordKind::None && kind != StoredPasswordKind::Unknown && !isTooWeak(kind);
}

std::string PasswordHasher::formName(const std::string& stored) {
  StoredPasswordKind kind = kindOf(stored);
  // Every kind but Unknown has an entry in kForms, so only unknown values get a description of
  // their look.
  if (kind != StoredPasswordKind::Unknown) return kindName(kind);
  return "unknown: " + password_forms::unknownFormName(stored);
}

}  // namespace ostrel
