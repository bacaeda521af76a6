/*
 * Decodes UTF-8 one sequence at a time with decodeOne, which both functions share. isValidUtf8
 * stops at the first bad sequence. printable escapes a bad sequence one byte at a time and goes
 * on.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace ostrel::cli {

namespace {

// Length of the well-formed UTF-8 sequence at text[at] and its code point; 0 when the bytes
// there are not one.
size_t decodeOne(std::string_view text, size_t at, uint32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t length;
  uint32_t lowest;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0xF4 is the
  // last lead that can reach U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, lowest = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, lowest = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lowest = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  // This is checked before any continuation byte is read, so a sequence cut off by the end is
  // refused without reading past text.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // lowest refuses overlong forms: E0 80 80 decodes to 0 but a three-byte form needs at least
  // 0x800.
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Code points a terminal acts on or that reorder what is shown around them.
bool isHidden(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  uint32_t cp;
  for (size_t at = 0; at < text.size();) {
    size_t length = decodeOne(text, at, cp);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escaped[16];
  uint32_t cp;
  for (size_t at = 0; at < text.size();) {
    size_t length = decodeOne(text, at, cp);
    // An invalid sequence gives up only its lead byte, so the bytes after it are decoded afresh.
    // NUL, the other C0 controls and DEL are escaped as \xNN too.
    if (length == 0 || cp < 0x20 || cp == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
      out += escaped;
      ++at;
    } else if (isHidden(cp)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
      out += escaped;
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace ostrel::cli
