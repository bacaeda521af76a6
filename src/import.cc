#include "import.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "entity_manager.h"
#include "halvix.h"
#include "index.h"
#include "record_stream.h"

namespace ostrel {

namespace {

// The value under key, or null when the key is missing or holds JSON null.
json_object* member(json_object* object, const char* key) {
  json_object* value = nullptr;
  return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

bool readInt32(json_object* value, int32_t& out) {
  if (!json_object_is_type(value, json_type_int)) return false;
  int64_t wide = json_object_get_int64(value);
  if (wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int32_t>(wide);
  return true;
}

std::string textOf(json_object* value) {
  return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

// The bytes one element of "records" is stored as (record header and value); false when the
// element is to be skipped.
bool storedForm(json_object* element, std::vector<unsigned char>& out) {
  AuthData::Record header;
  std::vector<unsigned char> value;
  if (detail::readImportElement(element, header, value) != nullptr) return false;
  out.resize(layout::kRecordHeaderSize + value.size());
  encodeRecordHeader(header, out.data());
  if (!value.empty()) std::memcpy(out.data() + layout::kRecordHeaderSize, value.data(), value.size());
  return true;
}

// Refuses a document that gives a name to two entities of one kind, or to an entity of a kind
// whose name another stored entity holds, with that kind's create message for a taken name.
// Runs in the import's exclusive section, before anything is written.
void checkNameOwners(AuthBackend& backend, json_object* records) {
  std::map<std::pair<int, std::string>, uuid> claimed;
  RecordIndex& index = backend.getIndex();
  index.refreshIfStale(backend);
  AuthData::Record header;
  std::vector<unsigned char> value;
  const size_t count = json_object_array_length(records);
  for (size_t i = 0; i < count; ++i) {
    if (detail::readImportElement(json_object_array_get_idx(records, i), header, value) != nullptr) continue;
    const EntityKind* kind = entity::kindOf(header.type);
    if (kind == nullptr || !detail::fieldNameIs(header, kind->nameField)) continue;
    const char* text = reinterpret_cast<const char*>(value.data());
    const std::string name(text, strnlen(text, value.size()));
    if (name.empty()) continue;
    const uuid id(header.ruid);
    auto [at, fresh] = claimed.emplace(std::make_pair(header.type, name), id);
    uuid holder;
    if ((!fresh && at->second != id) || (index.findByName(header.type, kind->nameField, name, holder) && holder != id))
      throw AlreadyExistsError(kind->nameTaken);
  }
}

}  // namespace

const char* detail::readImportElement(json_object* element, AuthData::Record& header, std::vector<unsigned char>& value) {
  if (!json_object_is_type(element, json_type_object)) return "not an object";
  json_object* ruid = member(element, "ruid");
  json_object* fieldname = member(element, "fieldname");
  json_object* data = member(element, "data");

  uuid id;
  if (!json_object_is_type(ruid, json_type_string) || !id.parse(textOf(ruid))) return "no entity id in \"ruid\"";
  if (!readInt32(member(element, "type"), header.type)) return "no 32-bit integer in \"type\"";
  if (!readInt32(member(element, "storage"), header.storage)) return "no 32-bit integer in \"storage\"";
  if (header.type == 0) return "a blanked record (type 0)";
  if (!json_object_is_type(fieldname, json_type_string)) return "no text in \"fieldname\"";
  value.clear();
  if (data != nullptr) {
    if (!json_object_is_type(data, json_type_string)) return "no text in \"data\"";
    std::string text = textOf(data);
    if (!text.empty() && !halvix::base64::decode(text, value)) return "\"data\" that is not base64";
  }

  std::memcpy(header.ruid, id.data(), sizeof header.ruid);
  const char* name = json_object_get_string(fieldname);
  std::memcpy(header.fieldname, name, strnlen(name, sizeof header.fieldname - 1));
  header.datasize = value.size();
  return nullptr;
}

int Import::fromJson(AuthBackend& backend, json_object* root) {
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  if (root == nullptr) throw InvalidInputError("import: invalid JSON!");
  json_object* records = member(root, "records");
  if (!json_object_is_type(records, json_type_array))
    throw InvalidInputError("import: missing or invalid 'records' array!");
  checkNameOwners(backend, records);

  // The revision moves first: inside the section the order is not seen, and a header change
  // made before the appends joins them in one pending extent instead of being merged with
  // them (a copy of everything appended) at the end.
  backend.newRevesion();
  int written = 0;
  std::vector<unsigned char> bytes;
  const size_t count = json_object_array_length(records);
  for (size_t i = 0; i < count; ++i) {
    if (!storedForm(json_object_array_get_idx(records, i), bytes)) continue;
    // Header and value in one write, at the end as it is now.
    backend.setPos(backend.end());
    backend.write(bytes.data(), bytes.size());
    ++written;
  }

  // Raw appends are not record operations: the index learns of them by a rebuild.
  backend.getIndex().invalidate();
  backend.flushSync();
  return written;
}

}  // namespace ostrel
