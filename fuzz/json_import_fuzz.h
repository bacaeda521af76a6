#pragma once
// The body of the JSON import fuzzer, shared with the test that replays its corpus: the input is
// the text of an import document. When json-c reads it as JSON, it is imported into a new
// database; the export of that database must list exactly as many records as the import
// reported, and importing that export into another new database must export the same document
// again. A document the import refuses fails with the library's error; any other exception, a
// crash, or a broken round trip aborts.

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend.h"
#include "exception.h"
#include "export.h"
#include "file_test_hooks.h"
#include "fuzz_scratch.h"
#include "import.h"

namespace json_import_fuzz {

// Imports root into a new scratch database; returns its export as text, and what the import
// reported in written.
inline std::string importThenExport(json_object* root, int& written) {
  fuzz_scratch::clear();
  ostrel::AuthBackend front(0, fuzz_scratch::database(), "fuzz.example");
  front.getIndex().forget();  // a database of an earlier input may have had the same identity
  written = ostrel::Import::fromJson(front, root);
  json_object* exported = ostrel::Export::toJson(front);
  json_object* records = nullptr;
  if (!json_object_object_get_ex(exported, "records", &records) ||
      json_object_array_length(records) != static_cast<size_t>(written))
    std::abort();
  std::string text = json_object_to_json_string_ext(exported, JSON_C_TO_STRING_PLAIN);
  json_object_put(exported);
  return text;
}

inline void exercise(const uint8_t* data, size_t size) {
  ostrel::testhooks::fileSyncDisabled = true;  // the scratch database keeps nothing
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return;
  json_object* root = json_tokener_parse_ex(tokener, reinterpret_cast<const char*>(data), static_cast<int>(size));
  const bool whole = json_tokener_get_error(tokener) == json_tokener_success;
  json_tokener_free(tokener);
  if (!whole) {
    json_object_put(root);
    return;
  }
  try {
    int written = 0;
    const std::string first = importThenExport(root, written);
    json_object* again = json_tokener_parse(first.c_str());
    int rewritten = 0;
    const std::string second = importThenExport(again, rewritten);
    json_object_put(again);
    if (rewritten != written || second != first) std::abort();
  } catch (const ostrel::AuthBackendError&) {
  }
  json_object_put(root);
  fuzz_scratch::clear();
}

}  // namespace json_import_fuzz
