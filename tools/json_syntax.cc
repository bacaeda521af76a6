/*
 * Checks by recursive descent that a text is one JSON value with only white space around it, and
 * finds a reason and a byte offset for the first fault. A Scanner keeps a single cursor into the
 * text, and every grammar method advances it. value() dispatches on the first character to
 * container, string, literal or number, and container calls value() again one level deeper. The
 * first failing method records its reason through fail(), and every caller returns false at once,
 * so the cursor stays where the fault was found. jsonSyntaxFault runs one scan and hands out the
 * reason and that cursor.
 */
#include "json_syntax.h"

#include <cstdint>
#include <cstring>

namespace ostrel::cli {

namespace {

// A recursive-descent walk over the text; each method leaves _at after what it read, or sets
// _fault and returns false.
class Scanner {
 public:
  // The view does not own the text, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : _text(text) {}

  // The top-level value starts at depth 0. Any text after it, such as the second value in "1 2",
  // is a fault.
  bool document() {
    space();
    if (!value(0)) return false;
    space();
    if (_at != _text.size()) return fail("unexpected text after the document");
    return true;
  }

  std::string fault() const { return _fault; }
  size_t offset() const { return _at; }

 private:
  bool atEnd() const { return _at >= _text.size(); }
  char peek() const { return _text[_at]; }

  // A fault at the end of the text is always reported as an unexpected end, whatever reason the
  // caller passed; the empty reasons given elsewhere are passed only where the cursor is already
  // at the end.
  bool fail(const char* why) {
    _fault = atEnd() ? "unexpected end of the document" : why;
    return false;
  }

  void space() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++_at;
  }

  bool value(int depth) {
    if (atEnd()) return fail("");
    switch (peek()) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(const char* word) {
    size_t length = std::strlen(word);
    if (_text.substr(_at, length) != word) {
      // A text that stops partway through the word, such as "tr" at the very end, moves the cursor
      // to the end so that it reads as an unexpected end rather than an unknown literal.
      if (_text.size() - _at < length && std::string_view(word).substr(0, _text.size() - _at) == _text.substr(_at)) {
        _at = _text.size();
        return fail("");
      }
      return fail("unknown literal (true, false and null are the only ones)");
    }
    _at += length;
    return true;
  }

  // Serves both objects and arrays: object adds the name-and-colon step before each value, and
  // close is the bracket that ends the container. With kDeepestJson at 32, containers at depths 0
  // to 31 pass and the thirty-third nested one fails.
  bool container(int depth, char close, bool object) {
    if (depth >= kDeepestJson) return fail("nested too deeply");
    ++_at;
    space();
    if (!atEnd() && peek() == close) {
      ++_at;
      return true;
    }
    for (;;) {
      space();
      if (object) {
        if (atEnd() || peek() != '"') return fail("a member name must be a string in double quotes");
        if (!string()) return false;
        space();
        if (atEnd() || peek() != ':') return fail("':' expected after a member name");
        ++_at;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
      if (atEnd()) return fail("");
      if (peek() == close) {
        ++_at;
        return true;
      }
      if (peek() != ',') return fail(object ? "',' or '}' expected" : "',' or ']' expected");
      ++_at;
      space();
      // A close right after a comma, as in [1,], is refused here rather than being read as a
      // missing value.
      if (!atEnd() && peek() == close) return fail("a trailing comma");
    }
  }

  bool hex4(uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++_at) {
      if (atEnd()) return fail("");
      char c = peek();
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return fail("\\u needs four hexadecimal digits");
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  bool string() {
    ++_at;  // the opening quote
    for (;;) {
      if (atEnd()) return fail("");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++_at;
        return true;
      }
      if (c < 0x20) return fail("a raw control character inside a string");
      if (c != '\\') {
        ++_at;
        continue;
      }
      ++_at;
      if (atEnd()) return fail("");
      char e = peek();
      ++_at;
      // strchr also matches the terminating zero, so without the second test a NUL byte after a
      // backslash would count as a known escape.
      if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') continue;
      if (e != 'u') {
        // Steps back so that the offset points at the escape letter rather than past it.
        --_at;
        return fail("an unknown escape in a string");
      }
      uint32_t unit;
      if (!hex4(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("a lone low surrogate escape");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (_text.substr(_at, 2) != "\\u") return fail("a high surrogate escape without its low half");
        _at += 2;
        if (!hex4(unit)) return false;
        if (unit < 0xDC00 || unit > 0xDFFF) return fail("a high surrogate escape without its low half");
      }
    }
  }

  bool digits() {
    size_t from = _at;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++_at;
    return _at > from;
  }

  bool number() {
    size_t from = _at;
    if (!atEnd() && peek() == '-') ++_at;
    if (atEnd()) return fail("");
    if (peek() == '0') {
      ++_at;
      // "0" and "-0" are whole integer parts, while "01" and "-01" fail at their second digit.
      if (!atEnd() && peek() >= '0' && peek() <= '9') return fail("a number with a leading zero");
    } else if (!digits()) {
      // Nothing here looked like a number, so the cursor returns to the token's start; with "-x"
      // the offset points at the minus sign.
      _at = from;
      return fail("a value expected (NaN, Infinity and the like are not JSON)");
    }
    if (!atEnd() && peek() == '.') {
      ++_at;
      if (!digits()) return fail("digits expected after a decimal point");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++_at;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++_at;
      if (!digits()) return fail("digits expected in an exponent");
    }
    return true;
  }

  std::string_view _text;
  size_t _at = 0;
  std::string _fault;
};

}  // namespace

// On success the offset is the text's length; otherwise it is where the scan stopped.
std::string jsonSyntaxFault(std::string_view text, size_t& offset) {
  Scanner scanner(text);
  bool ok = scanner.document();
  offset = scanner.offset();
  return ok ? std::string() : scanner.fault();
}

}  // namespace ostrel::cli
