#pragma once
// Reading an export document piece by piece, for documents too large to hold whole as a tree
// (a million users are some 5 million record objects): the top-level object's members are
// parsed one at a time, and each element of "records" on its own, as they come from the
// stream. Each piece meets the strict grammar and UTF-8 check of parseJsonDocument; a fault is
// reported with its byte offset in the document. Memory: one piece and the read-ahead.

#include <json-c/json.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace ostrel::cli {

// A piece larger than this is refused (an element of "records" holds one field's value).
inline constexpr size_t kLargestJsonPiece = size_t(512) << 20;

struct DocumentPieces {
  // Every member of the top-level object but "records" when it is an array, in document order.
  std::function<void(const std::string& key, json_object* value)> member;
  // Every element of the "records" array, in order.
  std::function<void(json_object* element)> element;
};

// Reads the document from in (named path in messages). Throws CommandError for malformed JSON
// ("PATH: malformed JSON: ... (at byte N)"), for a top level that is not an object ("import:
// the top level of the document must be a JSON object"), and for a second "records" member.
// Returns whether the document had a "records" array.
bool readDocumentPieces(std::istream& in, const std::string& path, const DocumentPieces& pieces);

}  // namespace ostrel::cli
