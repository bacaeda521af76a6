#pragma once
// The body of the JSON text fuzzer, shared with the test that replays its corpus: the command's
// reading of outside text, the strict JSON grammar that import documents pass before json-c
// builds their tree, and the terminal-safe form of names.
//
// Checked on every input: no crash; what the grammar accepts json-c's strict reader accepts
// too (unless it is not UTF-8, which json-c checks); and printable() gives well-formed UTF-8
// without ESC, the 8-bit CSI, C1 controls or direction overrides.

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_syntax.h"
#include "text.h"

namespace json_text_fuzz {

inline void exercise(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string copy(text);

  size_t offset = 0;
  bool grammatical = ostrel::cli::jsonSyntaxFault(text, offset).empty();
  if (offset > size) std::abort();
  if (grammatical && ostrel::cli::isValidUtf8(text)) {
    json_tokener* tokener = json_tokener_new();
    json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object* root = json_tokener_parse_ex(tokener, copy.c_str(), static_cast<int>(copy.size() + 1));
    if (json_tokener_get_error(tokener) != json_tokener_success) std::abort();
    json_object_put(root);
    json_tokener_free(tokener);
  }

  std::string shown = ostrel::cli::printable(text);
  if (!ostrel::cli::isValidUtf8(shown)) std::abort();
  for (size_t i = 0; i < shown.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
    if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9f) std::abort();
    if (shown.compare(i, 3, "\xe2\x80\xae") == 0 || shown.compare(i, 3, "\xe2\x81\xa6") == 0) std::abort();
  }
}

}  // namespace json_text_fuzz
