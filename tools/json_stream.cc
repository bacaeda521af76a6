#include "json_stream.h"

#include <cstring>
#include <string_view>

#include "cli.h"
#include "json_syntax.h"
#include "transfer.h"

namespace ostrel::cli {

namespace {

constexpr size_t kReadAhead = 1 << 20;

// The document's bytes from the current piece on; what lies before it is dropped.
class PieceReader {
 public:
  PieceReader(std::istream& in, const std::string& path) : _in(in), _path(path) {}

  // The next byte after white space, or -1 at the end of the document.
  int next() {
    for (;;) {
      while (_at < _buf.size()) {
        const char c = _buf[_at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++_at;
      }
      if (!more()) return -1;
    }
  }

  void skip() { ++_at; }

  // Everything from here to the end of the stream.
  std::string rest() {
    while (more()) {
    }
    return _buf.substr(_at);
  }

  // The text of the value that starts here (after next()), parsed.
  Json value() {
    const size_t end = valueEnd();
    std::string_view text(_buf.data() + _at, end - _at);
    size_t offset = 0;
    std::string fault = jsonSyntaxFault(text, offset);
    if (!fault.empty() && offset == text.size() && end < _buf.size()) {
      // A number or literal cut short by the delimiter behind it ("nul}"): with that byte the
      // grammar names the fault as it would in the whole document.
      size_t within = 0;
      std::string named = jsonSyntaxFault(std::string_view(text.data(), text.size() + 1), within);
      if (within <= text.size()) fault = named;
    }
    if (!fault.empty()) malformed(fault, _at + offset);
    Json parsed = parseCheckedJson(text, _path);
    _at = end;
    drop();
    return parsed;
  }

  [[noreturn]] void malformed(const std::string& fault, size_t at) const {
    throw CommandError(_path + ": malformed JSON: " + fault + " (at byte " + std::to_string(_dropped + at) + ")");
  }
  [[noreturn]] void unexpected(const char* what) {
    malformed(next() < 0 ? "unexpected end of the document" : what, _at);
  }

 private:
  bool more() {
    const size_t had = _buf.size();
    _buf.resize(had + kReadAhead);
    _in.read(_buf.data() + had, static_cast<std::streamsize>(kReadAhead));
    const size_t got = static_cast<size_t>(_in.gcount());
    _buf.resize(had + got);
    if (_in.bad()) throw CommandError(_path + ": cannot be read");
    return got > 0;
  }

  void drop() {
    if (_at < kReadAhead) return;
    _buf.erase(0, _at);
    _dropped += _at;
    _at = 0;
  }

  // Where the value starting at _at ends: a container at its closing bracket, a string at its
  // closing quote, anything else at the next delimiter. The grammar is checked afterwards.
  size_t valueEnd() {
    int depth = 0;
    bool inString = false, escaped = false;
    const char first = _buf[_at];
    const bool scalar = first != '{' && first != '[' && first != '"';
    for (size_t i = _at;; ++i) {
      if (i - _at > kLargestJsonPiece) malformed("a value larger than " + std::to_string(kLargestJsonPiece >> 20) + " MB", _at);
      if (i >= _buf.size() && !more()) return i;  // the grammar check names the fault
      const char c = _buf[i];
      if (scalar) {
        if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return i;
        continue;
      }
      if (inString) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    }
  }

  std::istream& _in;
  const std::string& _path;
  std::string _buf;
  size_t _at = 0;
  uint64_t _dropped = 0;
};

}  // namespace

bool readDocumentPieces(std::istream& in, const std::string& path, const DocumentPieces& pieces) {
  PieceReader reader(in, path);
  if (reader.next() != '{') {
    // Not an export document: the whole text names its first fault, as a document read whole
    // would, or else its kind.
    std::string text = reader.rest();
    parseJsonDocument(text, path);
    throw CommandError("import: the top level of the document must be a JSON object");
  }
  reader.skip();
  bool records = false;
  for (bool first = true;; first = false) {
    int c = reader.next();
    if (first && c == '}') {
      reader.skip();
      break;
    }
    if (c == '}') reader.unexpected("a trailing comma");
    if (c != '"') reader.unexpected("a member name must be a string in double quotes");
    Json key = reader.value();
    const std::string name = json_object_get_string(key.get());
    if (reader.next() != ':') reader.unexpected("expected ':'");
    reader.skip();
    c = reader.next();
    if (name == "records" && c == '[') {
      if (records) throw CommandError("import: " + path + " holds two \"records\" arrays; nothing was imported");
      records = true;
      reader.skip();
      if (reader.next() == ']') {
        reader.skip();
      } else {
        for (bool firstElement = true;; firstElement = false) {
          c = reader.next();
          if (c < 0) reader.unexpected("");
          if (c == ']' && !firstElement) reader.unexpected("a trailing comma");
          Json element = reader.value();
          pieces.element(element.get());
          c = reader.next();
          if (c != ',' && c != ']') reader.unexpected("expected ',' or ']'");
          reader.skip();
          if (c == ']') break;
        }
      }
    } else {
      if (c < 0) reader.unexpected("");
      Json value = reader.value();
      pieces.member(name, value.get());
    }
    c = reader.next();
    if (c == '}') {
      reader.skip();
      break;
    }
    if (c != ',') reader.unexpected("expected ',' or '}'");
    reader.skip();
  }
  if (reader.next() >= 0) reader.unexpected("unexpected text after the document");
  return records;
}

}  // namespace ostrel::cli
