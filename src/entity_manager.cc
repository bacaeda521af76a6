#include "entity_manager.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "entity_fields.h"
#include "index.h"
#include "name_fields.h"
#include "session_registry.h"

namespace ostrel::entity {

namespace {

bool nameTaken(AuthBackend& backend, RecordIndex& index, const EntityKind& kind, const char* name) {
  uuid holder;
  if (index.findByName(kind.type, kind.nameField, name, holder)) return true;
  // A name too long for the index would otherwise never be seen as taken; such names are
  // refused now, but older images may hold them, so they pay for a scan of the stream.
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

// The text a value holds, up to its first NUL.
std::string textOf(const AuthData::Record* rec) {
  if (rec == nullptr || rec->data == nullptr) return "";
  const char* text = reinterpret_cast<const char*>(rec->data);
  return std::string(text, strnlen(text, rec->datasize));
}

// "Create User", "Edit GPO": the operation and the kind as the kind's messages name it.
std::string operation(const EntityKind& kind, const char* verb) {
  std::string taken = kind.nameTaken;  // "Create <Kind>: ..."
  const size_t colon = taken.find(':');
  const size_t space = taken.find(' ');
  return std::string(verb) + ' ' + taken.substr(space + 1, colon - space - 1);
}

[[noreturn]] void refuse(const EntityKind& kind, const char* verb, const char* what) {
  throw InvalidInputError(operation(kind, verb) + ": " + what + " is refused!");
}

// Refuses what the index could not find again: an empty or missing name, or one longer than
// it keeps.
void checkName(const EntityKind& kind, const char* verb, const std::string& name, size_t storedBytes) {
  if (name.empty()) refuse(kind, verb, "an empty name");
  if (storedBytes > kLongestIndexedName) refuse(kind, verb, "a name longer than 4094 bytes");
}

// "Edit User: UUID not found aborting!": the kind's message for a taken id, turned around.
std::string notFound(const EntityKind& kind) {
  std::string message = kind.idTaken;
  const size_t already = message.find("already Exists");
  if (already != std::string::npos) message.replace(already, 14, "not found");
  return "Edit" + message.substr(message.find(' '));
}

std::vector<uuid> idsOf(const AuthData::Record* list) {
  std::vector<uuid> ids;
  fields::appendIds(list, ids);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool sameValue(const AuthData::Record* a, const AuthData::Record* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->datasize == b->datasize && (a->datasize == 0 || std::memcmp(a->data, b->data, a->datasize) == 0);
}

// The users whose sessions no longer hold after edit was written over stored.
std::vector<uuid> usersConcerned(const EntityKind& kind, AuthData& stored, AuthData& edit) {
  const uuid id(edit.Data.ruid);
  if (kind.type == DataType::UserData) {
    for (const char* field : {"pwhash", "username"}) {
      const AuthData::Record* changed = findField(edit, kind.type, TextStorage, field);
      if (changed != nullptr && changed->datasize > 0 && !sameValue(changed, findField(stored, kind.type, TextStorage, field)))
        return {id};
    }
    return {};
  }
  if (kind.type != DataType::GroupData || kind.listField == nullptr) return {};
  const AuthData::Record* list = findField(edit, kind.type, BinaryStorage, kind.listField);
  if (list == nullptr) return {};
  const std::vector<uuid> before = idsOf(findField(stored, kind.type, BinaryStorage, kind.listField));
  const std::vector<uuid> after = idsOf(list);
  std::vector<uuid> differ;
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(differ));
  return differ;
}

}  // namespace

bool exists(AuthBackend& backend, const EntityKind& kind, const uuid& id, const char* name, int& out) {
  backend.lookUp([&](RecordIndex& index) {
    if (name != nullptr && name[0] != '\0' && nameTaken(backend, index, kind, name)) out = 1;
    else if (!id.empty() && index.findByUuid(kind.type, id)) out = 2;
    else out = -1;
  });
  return out != -1;
}

void createChecked(AuthBackend& backend, const EntityKind& kind, AuthData& data, const std::string& name) {
  if (uuid(data.Data.ruid).empty()) refuse(kind, "Create", "the nil entity id");
  const AuthData::Record* stored = findField(data, kind.type, TextStorage, kind.nameField);
  checkName(kind, "Create", name, stored != nullptr ? stored->datasize : name.size() + 1);
  // The check and the creation are one section: two writers of one name never both pass it.
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  int taken = -1;
  if (exists(backend, kind, uuid(data.Data.ruid), name.c_str(), taken))
    throw AlreadyExistsError(taken == 1 ? kind.nameTaken : kind.idTaken);
  backend.createRecord(data, kind.type);
}

AuthData::Record* load(AuthBackend& backend, const EntityKind& kind, AuthData& data) {
  if (uuid(data.Data.ruid).empty()) throw InvalidInputError(kind.infoNeedsId);
  if (backend.getRecord(data, kind.type) && detail::fieldNameIs(data.Data, kind.nameField)) return &data.Data;
  return nullptr;
}

void edit(AuthBackend& backend, const EntityKind& kind, AuthData& data) {
  std::vector<uuid> concerned;
  {
    AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
    const uuid id(data.Data.ruid);
    if (id.empty()) refuse(kind, "Edit", "the nil entity id");
    AuthData stored(id);
    if (!backend.getRecord(stored, kind.type)) throw NotFoundError(notFound(kind));
    const AuthData::Record* name = findField(data, kind.type, TextStorage, kind.nameField);
    if (name != nullptr && name->datasize > 0) {
      checkName(kind, "Edit", textOf(name), name->datasize);
      RecordIndex& index = backend.getIndex();
      index.refreshIfStale(backend);
      uuid holder;
      if (index.findByName(kind.type, kind.nameField, textOf(name), holder) && holder != id)
        throw AlreadyExistsError(kind.nameTaken);
    }
    backend.editRecord(data, kind.type);
    // The record operations skip 0-byte fields, so an emptied list would keep its stored
    // members; the list is removed instead, which reads back as empty.
    if (kind.listField != nullptr) {
      AuthData::Record* list = findField(data, kind.type, BinaryStorage, kind.listField);
      if (list != nullptr && list->datasize == 0) backend.removeField(id, kind.type, kind.listField);
    }
    concerned = usersConcerned(kind, stored, data);
  }
  sessions::endUserSessions(concerned);
}

void remove(AuthBackend& backend, const EntityKind& kind, const uuid& id) {
  std::vector<uuid> concerned;
  {
    AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
    if (!id.empty() && kind.type == DataType::UserData) {
      concerned.push_back(id);
    } else if (!id.empty() && kind.type == DataType::GroupData && kind.listField != nullptr) {
      AuthData stored(id);
      backend.getRecord(stored, kind.type);
      concerned = idsOf(findField(stored, kind.type, BinaryStorage, kind.listField));
    }
    backend.delRecord(id, kind.type);
  }
  sessions::endUserSessions(concerned);
}

void list(AuthBackend& backend, const EntityKind& kind, std::vector<uuid>& out) {
  const size_t had = out.size();
  backend.lookUp([&](RecordIndex& index) {
    out.resize(had);
    index.listByType(kind.type, out);
  });
}

}  // namespace ostrel::entity
