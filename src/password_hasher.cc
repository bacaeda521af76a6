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

namespace ostrel {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";
constexpr size_t kSha512HexLength = 128;
// Longer than any value worth verifying (a 1 KiB salt and hash included); what is longer is
// refused before the library sees it.
constexpr size_t kLongestStored = 2048;
constexpr uint32_t kCurrentVersion = ARGON2_VERSION_13;  // "v=19"

// The parameters of a stored argon2id string, as far as they decide whether it is verified and
// whether it should be replaced. The library decodes the string again to verify it; this reading
// is stricter than the library's, so a string it accepts means the same to both.
struct Argon2idFields {
  uint32_t version = 0;
  uint32_t memoryKiB = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
  size_t saltBytes = 0;
  size_t hashBytes = 0;
};

// Reads "<key>=<decimal>" at the front of text: no sign, no leading zero, no more than fits in
// 32 bits.
bool readParameter(std::string_view& text, std::string_view key, uint32_t& value) {
  if (text.substr(0, key.size()) != key || text.size() <= key.size() || text[key.size()] != '=') return false;
  text.remove_prefix(key.size() + 1);
  size_t digits = 0;
  uint64_t number = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    number = number * 10 + static_cast<uint64_t>(text[digits] - '0');
    if (++digits > 10 || number > UINT32_MAX) return false;
  }
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  text.remove_prefix(digits);
  value = static_cast<uint32_t>(number);
  return true;
}

bool expect(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

bool isBase64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// Reads unpadded base64 up to the next '$' or the end; bytes is the decoded length.
bool readBase64(std::string_view& text, size_t& bytes) {
  size_t length = 0;
  while (length < text.size() && isBase64(text[length])) ++length;
  if (length == 0 || length % 4 == 1) return false;
  bytes = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
  text.remove_prefix(length);
  return true;
}

bool parseArgon2id(std::string_view text, Argon2idFields& out) {
  if (text.size() > kLongestStored || text.substr(0, kArgon2idPrefix.size()) != kArgon2idPrefix) return false;
  text.remove_prefix(kArgon2idPrefix.size());
  return readParameter(text, "v", out.version) && (out.version == ARGON2_VERSION_13 || out.version == ARGON2_VERSION_10) &&
         expect(text, '$') && readParameter(text, "m", out.memoryKiB) && expect(text, ',') &&
         readParameter(text, "t", out.iterations) && expect(text, ',') && readParameter(text, "p", out.parallelism) &&
         expect(text, '$') && readBase64(text, out.saltBytes) && expect(text, '$') && readBase64(text, out.hashBytes) &&
         text.empty();
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isSha512Hex(const std::string& stored) {
  return stored.size() == kSha512HexLength && std::all_of(stored.begin(), stored.end(), isHex);
}

// Why a set of argon2id parameters is beyond the policy's limits, or null when it is not.
const char* beyondLimits(const PasswordPolicy& policy, uint32_t memoryKiB, uint32_t iterations, uint32_t parallelism) {
  if (iterations < ARGON2_MIN_TIME) return "at least one iteration is needed";
  if (parallelism < ARGON2_MIN_LANES) return "at least one lane is needed";
  if (parallelism > policy.maxParallelism) return "more lanes than the limit";
  if (memoryKiB < 8 * uint64_t{parallelism}) return "less than 8 KiB of memory per lane";
  if (memoryKiB > policy.maxMemoryKiB) return "more memory than the limit";
  if (uint64_t{memoryKiB} * iterations > policy.maxWorkKiB) return "more work (memory x iterations) than the limit";
  return nullptr;
}

std::string sha512Hex(const std::string& password) {
  std::string hex;
  Hash().hash(password, hex);
  return hex;
}

}  // namespace

PasswordHasher::PasswordHasher(const PasswordPolicy& policy) : _policy(policy) {
  if (const char* why = beyondLimits(policy, policy.memoryKiB, policy.iterations, policy.parallelism))
    throw AuthBackendError(std::string("password policy: ") + why);
}

std::string PasswordHasher::hash(const std::string& password) const {
  if (_policy.format == PasswordFormat::Sha512) return sha512Hex(password);
  if (password.size() > ARGON2_MAX_PWD_LENGTH) throw AuthBackendError("password hashing: the password is too long");
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw AuthBackendError("password hashing: no random salt from the system");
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
  switch (kindOf(stored)) {
    case StoredPasswordKind::Argon2id:
      return verifyArgon2id(stored, password);
    case StoredPasswordKind::Sha512: {
      std::string computed = sha512Hex(password);
      std::string expected = stored;
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      check.matched = CRYPTO_memcmp(computed.data(), expected.data(), kSha512HexLength) == 0;
      check.needsUpgrade = check.matched && _policy.format != PasswordFormat::Sha512;
      return check;
    }
    case StoredPasswordKind::None:
    case StoredPasswordKind::Unknown:
      break;
  }
  return check;
}

PasswordCheck PasswordHasher::verifyArgon2id(const std::string& stored, const std::string& password) const {
  PasswordCheck check;
  Argon2idFields fields;
  if (!parseArgon2id(stored, fields) || password.size() > ARGON2_MAX_PWD_LENGTH) return check;
  if (fields.saltBytes < ARGON2_MIN_SALT_LENGTH || fields.hashBytes < ARGON2_MIN_OUTLEN) return check;
  if (beyondLimits(_policy, fields.memoryKiB, fields.iterations, fields.parallelism) != nullptr) return check;

  int rc = argon2id_verify(stored.c_str(), password.data(), password.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
    throw AuthBackendError(std::string("password verification: ") + argon2_error_message(rc));
  check.matched = rc == ARGON2_OK;
  check.needsUpgrade = check.matched && _policy.format == PasswordFormat::Argon2id &&
                       (fields.version != kCurrentVersion || fields.memoryKiB < _policy.memoryKiB ||
                        fields.iterations < _policy.iterations || fields.saltBytes < kSaltBytes ||
                        fields.hashBytes < kHashBytes);
  return check;
}

std::string PasswordHasher::dummyHash() const {
  if (_policy.format == PasswordFormat::Sha512) return std::string(kSha512HexLength, '0');
  // All-zero salt and hash: base64 of zero bytes is all 'A'.
  return std::string(kArgon2idPrefix) + "v=19$m=" + std::to_string(_policy.memoryKiB) +
         ",t=" + std::to_string(_policy.iterations) + ",p=" + std::to_string(_policy.parallelism) + "$" +
         std::string((kSaltBytes * 4 + 2) / 3, 'A') + "$" + std::string((kHashBytes * 4 + 2) / 3, 'A');
}

StoredPasswordKind PasswordHasher::kindOf(const std::string& stored) {
  if (stored.empty()) return StoredPasswordKind::None;
  if (stored.compare(0, kArgon2idPrefix.size(), kArgon2idPrefix) == 0) return StoredPasswordKind::Argon2id;
  if (isSha512Hex(stored)) return StoredPasswordKind::Sha512;
  return StoredPasswordKind::Unknown;
}

const char* PasswordHasher::kindName(StoredPasswordKind kind) {
  switch (kind) {
    case StoredPasswordKind::None:
      return "none";
    case StoredPasswordKind::Argon2id:
      return "argon2id";
    case StoredPasswordKind::Sha512:
      return "sha512";
    case StoredPasswordKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace ostrel
