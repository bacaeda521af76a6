#pragma once
// Import of a json-c object tree in the layout Export writes (export.h) into a database: every
// usable element of "records" is appended at the end of the record stream as one field record,
// in array order. Entity rules (unique names, required fields) play no part, and the same
// document imported twice is stored twice.
//
// The document is hostile input. An element is skipped, and nothing of it written, when it is
// not an object; when "ruid" is not a string holding a 36-character id; when "type" or
// "storage" is not a JSON integer within 32 bits; when "type" is 0; when "fieldname" is not a
// string; or when "data" is present but not a string of canonical padded base64. "datasize" is
// not read at all (whatever it holds): a record's size is the number of bytes "data" decodes
// to. A key holding JSON null counts as absent. A field name is cut to 254 bytes.
//
// The import is one exclusive section on the backend: other writers of this and other
// processes wait, readers see all of it or none of it, and a failure part-way (a write or
// commit error) leaves nothing of the import stored. Only when the caller already holds an
// exclusive section does the caller's section decide what a failure keeps.

#include <json-c/json.h>

#include <vector>

#include "backend.h"

namespace ostrel {

class Import {
 public:
  // Appends the records of root; returns how many were written. Throws "import: invalid JSON!"
  // for a null root and "import: missing or invalid 'records' array!" when root has no array
  // under "records", both before anything is written; backend errors propagate.
  static int fromJson(AuthBackend& backend, json_object* root);
};

namespace detail {

// Reads one element of "records" by the rules above into a record header (start 254, the
// field name cut to 254 bytes, datasize the value's size, all else zero) and its value bytes.
// Returns null when the element is stored, else why it is skipped (a fixed English phrase
// for people: "not an object", "a blanked record (type 0)", ...). header is a fresh record.
const char* readImportElement(json_object* element, AuthData::Record& header, std::vector<unsigned char>& value);

}  // namespace detail

}  // namespace ostrel
