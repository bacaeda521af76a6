#include "entity_manager.h"

#include <cstring>

#include "index.h"

namespace ostrel::entity {

namespace {

// The index keeps names whose stored value is at most this many bytes (text and its NUL).
constexpr size_t kLongestIndexedName = 4095;

bool nameTaken(AuthBackend& backend, RecordIndex& index, const EntityKind& kind, const char* name) {
  uuid holder;
  if (index.findByName(kind.type, kind.nameField, name, holder)) return true;
  // A name too long for the index would otherwise never be seen as taken; such names are rare,
  // so they pay for a scan of the stream.
  if (std::strlen(name) + 1 > kLongestIndexedName)
    return static_cast<size_t>(backend.searchValue(kind.nameField, name)) < backend.end();
  return false;
}

// The first record of the chain with this field name, kind and storage, or null.
AuthData::Record* findField(AuthData& data, int type, int storage, const char* field) {
  for (AuthData* node = &data; node != nullptr; node = node->next())
    if (node->Data.type == type && node->Data.storage == storage && detail::fieldNameIs(node->Data, field))
      return &node->Data;
  return nullptr;
}

}  // namespace

bool exists(AuthBackend& backend, const EntityKind& kind, const uuid& id, const char* name, int& out) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  RecordIndex& index = backend.getIndex();
  index.refreshIfStale(backend);
  if (name != nullptr && name[0] != '\0' && nameTaken(backend, index, kind, name)) {
    out = 1;
    return true;
  }
  if (!id.empty() && index.findByUuid(kind.type, id)) {
    out = 2;
    return true;
  }
  out = -1;
  return false;
}

void createChecked(AuthBackend& backend, const EntityKind& kind, AuthData& data, const std::string& name) {
  // The check and the creation are one section: two writers of one name never both pass it.
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  int taken = -1;
  if (exists(backend, kind, uuid(data.Data.ruid), name.c_str(), taken))
    throw AuthBackendError(taken == 1 ? kind.nameTaken : kind.idTaken);
  backend.createRecord(data, kind.type);
}

AuthData::Record* load(AuthBackend& backend, const EntityKind& kind, AuthData& data) {
  if (uuid(data.Data.ruid).empty()) throw AuthBackendError(kind.infoNeedsId);
  if (backend.getRecord(data, kind.type) && detail::fieldNameIs(data.Data, kind.nameField)) return &data.Data;
  return nullptr;
}

void edit(AuthBackend& backend, const EntityKind& kind, AuthData& data) {
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  backend.editRecord(data, kind.type);
  // The record operations skip 0-byte fields, so an emptied list would keep its stored
  // members; the list is removed instead, which reads back as empty.
  if (kind.listField == nullptr) return;
  AuthData::Record* list = findField(data, kind.type, BinaryStorage, kind.listField);
  if (list != nullptr && list->datasize == 0) backend.removeField(uuid(data.Data.ruid), kind.type, kind.listField);
}

void remove(AuthBackend& backend, const EntityKind& kind, const uuid& id) { backend.delRecord(id, kind.type); }

void list(AuthBackend& backend, const EntityKind& kind, std::vector<uuid>& out) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  RecordIndex& index = backend.getIndex();
  index.refreshIfStale(backend);
  index.listByType(kind.type, out);
}

}  // namespace ostrel::entity
