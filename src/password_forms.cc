#include "password_forms.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "exception.h"

namespace ostrel::password_forms {

namespace {

// Longer than any value worth verifying (a 1 KiB salt and hash included); what is longer is
// refused before a library sees it.
constexpr size_t kLongestStored = 2048;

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

bool expect(std::string_view& text, std::string_view what) {
  if (text.substr(0, what.size()) != what) return false;
  text.remove_prefix(what.size());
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

// crypt(3)'s alphabet "./0-9A-Za-z": the value of c, or 64 for a character outside it.
uint32_t cryptDigit(char c) {
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 2;
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A') + 12;
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a') + 38;
  return 64;
}

// yescrypt's variable-length number: the first character says how many follow (0-47: none,
// then ever shorter ranges for one to five more), the rest are the low bits, six per character,
// most significant first; min is added.
bool readYescryptNumber(std::string_view& text, uint32_t min, uint32_t& value) {
  if (text.empty()) return false;
  uint32_t first = cryptDigit(text[0]);
  if (first > 63) return false;
  uint64_t number = min;
  uint32_t start = 0, end = 47, bits = 0;
  size_t chars = 1;
  while (first > end) {
    number += uint64_t{end + 1 - start} << bits;
    start = end + 1;
    end = start + (62 - end) / 2;
    bits += 6;
    ++chars;
  }
  if (text.size() < chars) return false;
  number += uint64_t{first - start} << bits;
  for (size_t i = 1; i < chars; ++i) {
    uint32_t digit = cryptDigit(text[i]);
    if (digit > 63) return false;
    bits -= 6;
    number += uint64_t{digit} << bits;
  }
  if (number > UINT32_MAX) return false;
  text.remove_prefix(chars);
  value = static_cast<uint32_t>(number);
  return true;
}

// Memory of a scrypt-like setting (128 * N * r bytes) in KiB, rounded up; a log2 N or r past
// anything that runs gives the most the field holds, which every limit refuses.
uint64_t blockMixKiB(uint32_t log2N, uint32_t r) {
  if (log2N > 40 || r > (1u << 20)) return UINT64_MAX;
  return ((uint64_t{1} << log2N) * r + 7) / 8;
}

// "$y$" or "$gy$" and what follows: flavor, log2 N, r, then, when the bit mask that follows is
// there, p (bit 1) and t (bit 2). Values asking for upgrades (g) or a ROM are refused.
bool parseYescrypt(std::string_view text, Cost& out) {
  uint32_t flavor = 0, log2N = 0, r = 0, have = 0, p = 1, t = 0;
  if (!readYescryptNumber(text, 0, flavor) || !readYescryptNumber(text, 1, log2N) || !readYescryptNumber(text, 1, r))
    return false;
  if (!text.empty() && text[0] != '$') {
    if (!readYescryptNumber(text, 1, have) || have > 3) return false;
    if ((have & 1) && !readYescryptNumber(text, 2, p)) return false;
    if ((have & 2) && !readYescryptNumber(text, 1, t)) return false;
  }
  if (text.empty() || text[0] != '$') return false;
  out.memoryKiB = blockMixKiB(log2N, r);
  out.passes = std::max<uint32_t>(t, 1);
  out.lanes = p;
  return true;
}

// A 30-bit number in five characters, least significant first (scrypt's r and p).
bool readScryptNumber(std::string_view& text, uint32_t& value) {
  if (text.size() < 5) return false;
  value = 0;
  for (int i = 0; i < 5; ++i) {
    uint32_t digit = cryptDigit(text[i]);
    if (digit > 63) return false;
    value |= digit << (6 * i);
  }
  text.remove_prefix(5);
  return true;
}

// "$7$": log2 N in one character, r, p. Its p passes run one after the other over the same
// memory, two passes each.
bool parseScrypt(std::string_view text, Cost& out) {
  if (text.empty()) return false;
  uint32_t log2N = cryptDigit(text[0]), r = 0, p = 0;
  text.remove_prefix(1);
  if (log2N > 63 || !readScryptNumber(text, r) || !readScryptNumber(text, p) || r == 0 || p == 0) return false;
  out.memoryKiB = blockMixKiB(log2N, r);
  out.passes = p > UINT32_MAX / 2 ? UINT32_MAX : 2 * p;
  out.lanes = 1;
  return true;
}

// Decimal digits up to the end mark; at most 10 digits, none is no number.
bool readDecimal(std::string_view& text, char end, uint64_t& value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    if (++digits > 10) return false;
  }
  if (digits == 0 || digits >= text.size() || text[digits] != end) return false;
  text.remove_prefix(digits + 1);
  return true;
}

}  // namespace

bool parseArgon2(std::string_view text, ArgonType type, Cost& out) {
  static constexpr std::string_view kPrefixes[] = {"$argon2d$", "$argon2i$", "$argon2id$"};
  if (text.size() > kLongestStored || !expect(text, kPrefixes[static_cast<int>(type)])) return false;
  uint32_t version = 0, memoryKiB = 0, iterations = 0, parallelism = 0;
  bool whole = readParameter(text, "v", version) && (version == ARGON2_VERSION_13 || version == ARGON2_VERSION_10) &&
               expect(text, "$") && readParameter(text, "m", memoryKiB) && expect(text, ",") &&
               readParameter(text, "t", iterations) && expect(text, ",") && readParameter(text, "p", parallelism) &&
               expect(text, "$") && readBase64(text, out.saltBytes) && expect(text, "$") &&
               readBase64(text, out.hashBytes) && text.empty();
  out.version = version;
  out.memoryKiB = memoryKiB;
  out.passes = iterations;
  out.lanes = parallelism;
  return whole;
}

bool parseCryptCost(std::string_view text, Cost& out) {
  if (text.size() > kLongestStored) return false;
  if (expect(text, "$y$") || expect(text, "$gy$")) return parseYescrypt(text, out);
  if (expect(text, "$7$")) return parseScrypt(text, out);
  if (text.size() >= 7 && text.substr(0, 2) == "$2" && std::strchr("abxy", text[2]) != nullptr && text[3] == '$') {
    if (!std::isdigit(static_cast<unsigned char>(text[4])) || !std::isdigit(static_cast<unsigned char>(text[5])) ||
        text[6] != '$')
      return false;
    out.log2Rounds = static_cast<uint32_t>((text[4] - '0') * 10 + (text[5] - '0'));
    return true;
  }
  if (expect(text, "$6$") || expect(text, "$5$")) {
    out.rounds = 5000;  // the forms' default when the value names none
    return !expect(text, "rounds=") || readDecimal(text, '$', out.rounds);
  }
  if (expect(text, "$sha1$")) return readDecimal(text, '$', out.rounds);
  if (expect(text, "$md5")) {
    out.rounds = 4096;  // Sun md5-crypt's basic rounds; rounds=N adds to them
    uint64_t extra = 0;
    if (expect(text, ",rounds=")) {
      if (!readDecimal(text, '$', extra)) return false;
    } else if (!expect(text, "$")) {
      return false;
    }
    out.rounds += extra;
    return true;
  }
  return true;  // a form of fixed cost
}

bool cryptMatches(const std::string& stored, const std::string& password) {
  if (stored.size() > kLongestStored || password.size() >= CRYPT_MAX_PASSPHRASE_SIZE ||
      password.find('\0') != std::string::npos)
    return false;
  auto data = std::make_unique<crypt_data>();  // zeroed, as libcrypt asks of a first call
  errno = 0;
  const char* computed = crypt_rn(password.c_str(), stored.c_str(), data.get(), sizeof *data);
  if (computed == nullptr) {
    if (errno == ENOMEM) throw AuthBackendError("password verification: out of memory");
    return false;  // a setting libcrypt does not take
  }
  size_t length = std::strlen(computed);
  bool matched = length == stored.size() && CRYPTO_memcmp(computed, stored.data(), length) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return matched;
}

std::string unknownFormName(std::string_view text) {
  if (!text.empty() && text[0] == '$') {
    size_t end = 1;
    while (end < text.size() && end <= 16 &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
      ++end;
    if (end > 1 && end < text.size() && (text[end] == '$' || text[end] == ','))
      return "$" + std::string(text.substr(1, end - 1)) + "$";
  }
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return "hex, " + std::to_string(text.size()) + " characters";
  return "no prefix";
}

}  // namespace ostrel::password_forms
