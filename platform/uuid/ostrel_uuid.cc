#include "ostrel_uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace ostrel {

uuid::uuid() { clear(); }

uuid::uuid(const unsigned char* bytes16) {
  std::memcpy(_bytes, bytes16, sizeof _bytes);
  refreshText();
}

uuid::uuid(const std::string& text) {
  clear();
  parse(text);
}

bool uuid::parse(const std::string& text) {
  // libuuid would accept a longer string whose first 36 characters parse; an id is exactly 36.
  if (text.size() != 36) return false;
  uuid_t parsed;
  if (uuid_parse(text.c_str(), parsed) != 0) return false;
  std::memcpy(_bytes, parsed, sizeof _bytes);
  refreshText();
  return true;
}

void uuid::generate() {
  uuid_t fresh;
  uuid_generate_random(fresh);
  std::memcpy(_bytes, fresh, sizeof _bytes);
  refreshText();
}

const char* uuid::c_str() const { return _text; }

bool uuid::empty() const { return uuid_is_null(_bytes) != 0; }

void uuid::clear() {
  std::memset(_bytes, 0, sizeof _bytes);
  refreshText();
}

bool uuid::operator==(const uuid& other) const {
  return std::memcmp(_bytes, other._bytes, sizeof _bytes) == 0;
}

bool uuid::operator==(const unsigned char* bytes16) const {
  return bytes16 != nullptr && std::memcmp(_bytes, bytes16, sizeof _bytes) == 0;
}

bool uuid::operator<(const uuid& other) const {
  return std::memcmp(_bytes, other._bytes, sizeof _bytes) < 0;
}

void uuid::refreshText() {
  // Formatted here rather than by uuid_unparse_lower: ids are made in every record scan, and
  // this is several times faster than the library's formatted print.
  static const char digits[] = "0123456789abcdef";
  char* out = _text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = digits[_bytes[i] >> 4];
    *out++ = digits[_bytes[i] & 0x0f];
  }
  *out = '\0';
}

}  // namespace ostrel

size_t std::hash<ostrel::uuid>::operator()(const ostrel::uuid& id) const noexcept {
  // FNV-1a over the 16 bytes: generated ids are random, so any full mix will do.
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < 16; ++i) h = (h ^ id.data()[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}
