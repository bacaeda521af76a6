#pragma once
// Export of a domain database as a json-c object tree: a flat list of the stored field records
// in stream order, exactly as the record stream holds them (not grouped by entity). Turning the
// tree into JSON text is the caller's business (json_object_to_json_string_ext).
//
// Document (keys in the order they are added; the layout is frozen, documents exchanged between
// databases depend on it):
//
//   key         JSON type  content
//   "version"   integer    1
//   "records"   array      one object per live record (blanked records, type 0, are left out)
//
// Record object:
//
//   key          JSON type  content
//   "ruid"       string     the entity id in its 36-character text form
//   "type"       integer    DataType
//   "storage"    integer    StorageType
//   "fieldname"  string     the field name up to its NUL
//   "datasize"   integer    number of value bytes (64-bit)
//   "data"       string     the value bytes unchanged (a text keeps its NUL) as standard padded
//                           base64; "" for a record without value bytes
//
// Thread safety: toJson holds a shared guard on the backend for its whole run, so it sees no
// half-done change of a writer in this process or another.

#include <json-c/json.h>

#include "backend.h"

namespace ostrel {

class Export {
 public:
  // A new root object owned by the caller, who releases it with json_object_put. Read errors of
  // the backend propagate and leave nothing allocated.
  static json_object* toJson(AuthBackend& backend);
};

}  // namespace ostrel
