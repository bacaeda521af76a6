/*
 * Builds a json-c tree from the record stream while holding a shared guard on the backend. The
 * root holds a version and an array with one object per live record, giving its header fields and
 * its value bytes as base64. recordObject builds each record object, and addKey adds each key,
 * turning a value json-c could not make into std::bad_alloc. JsonPtr owns the root, the array and
 * each record object until they are handed on, so a throw frees what was built.
 */
#include "export.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "halvix.h"
#include "record_stream.h"

namespace ostrel {

namespace {

struct JsonRelease {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// Adds value under key to object, which takes it over; a value json-c could not make is an
// allocation failure.
void addKey(json_object* object, const char* key, json_object* value) {
  // addKey puts the value itself on any failure, so callers never release a value they passed.
  if (value == nullptr || json_object_object_add(object, key, value) != 0) {
    json_object_put(value);
    throw std::bad_alloc();
  }
}

json_object* recordObject(const AuthData::Record& header, const std::vector<unsigned char>& value) {
  JsonPtr object(json_object_new_object());
  if (!object) throw std::bad_alloc();
  addKey(object.get(), "ruid", json_object_new_string(uuid(header.ruid).c_str()));
  addKey(object.get(), "type", json_object_new_int(header.type));
  addKey(object.get(), "storage", json_object_new_int(header.storage));
  addKey(object.get(), "fieldname",
         json_object_new_string_len(header.fieldname, static_cast<int>(detail::fieldNameLength(header))));
  addKey(object.get(), "datasize", json_object_new_int64(static_cast<int64_t>(header.datasize)));
  std::string data = value.empty() ? std::string() : halvix::base64::encode(value);
  // json-c takes string lengths as int, so a longer encoding is refused rather than truncated.
  if (data.size() > static_cast<size_t>(INT_MAX)) throw AuthBackendError("export: field value too large!");
  addKey(object.get(), "data", json_object_new_string_len(data.data(), static_cast<int>(data.size())));
  return object.release();
}

}  // namespace

json_object* Export::toJson(AuthBackend& backend) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  JsonPtr root(json_object_new_object());
  JsonPtr records(json_object_new_array());
  if (!root || !records) throw std::bad_alloc();

  RecordStream stream(backend);
  std::vector<unsigned char> value;
  while (stream.next()) {
    if (!stream.isLive()) continue;
    stream.readValue(value);
    json_object* object = recordObject(stream.header(), value);
    if (json_object_array_add(records.get(), object) != 0) {
      json_object_put(object);
      throw std::bad_alloc();
    }
  }

  addKey(root.get(), "version", json_object_new_int(1));
  // The array is released from JsonPtr first because addKey owns it from here on, even when adding
  // fails.
  addKey(root.get(), "records", records.release());
  return root.release();
}

}  // namespace ostrel
