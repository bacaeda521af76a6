#pragma once
// How the command finds, reads and removes entities: by name or by id, with field values read
// straight from the loaded records (the library's getters log a line for every missing field,
// which would break the one-line error rule).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "client.h"
#include "gpo.h"
#include "group.h"
#include "ostrel.h"
#include "output.h"
#include "service.h"
#include "user.h"

namespace ostrel::cli {

// The entity data classes; their DataType enumerators hide the plain names in namespace ostrel.
using UserRecord = class ostrel::UserData;
using GroupRecord = class ostrel::GroupData;
using PolicyRecord = GpoData;
using ClientRecord = class ostrel::ClientData;
using ServiceRecord = class ostrel::ServiceData;

// One kind of entity as the command names it.
struct Kind {
  int type;               // DataType
  const char* nameField;  // the field the index keys by name
  const char* noun;       // in messages: "no user named 'x'"
  const char* plural;
};

inline constexpr Kind kUser{DataType::UserData, "username", "user", "users"};
inline constexpr Kind kGroup{DataType::GroupData, "groupname", "group", "groups"};
inline constexpr Kind kPolicy{PolicyData, "gponame", "policy", "policies"};
inline constexpr Kind kClient{DataType::ClientData, "clientname", "client", "clients"};
inline constexpr Kind kService{DataType::ServiceData, "servicename", "service", "services"};
inline constexpr Kind kDomain{DataType::DomainData, "domainname", "domain", "domains"};
inline constexpr const Kind* kAllKinds[] = {&kUser, &kGroup, &kPolicy, &kClient, &kService, &kDomain};

// The kind of a DataType value, or null for 0 and unknown values.
const Kind* kindOf(int type);

// The entity of the kind that nameOrId names: an id in text form, or a name; with byId (the
// --id option) only an id. Fails with "no <noun> named '<nameOrId>'" when there is none. A
// built-in policy's name finds the built-in even where an older policy took the same name.
uuid findEntity(AuthBackend& db, const Kind& kind, const std::string& nameOrId, bool byId = false);
// The entity of the kind that has the name, if any.
std::optional<uuid> findByName(AuthBackend& db, const Kind& kind, const std::string& name);
// Whether an entity of the kind with this id has a name record (the nil id never does).
bool entityExists(AuthBackend& db, const Kind& kind, const uuid& id);
// Every entity of the kind that has a name, in no order.
std::vector<uuid> listEntities(AuthBackend& db, const Kind& kind);

// The stored records of the entity, or null when none are stored.
std::unique_ptr<AuthData> loadRecords(AuthBackend& db, const Kind& kind, const uuid& id);

// The entity that nameOrId names, loaded, and its id; fails like findEntity.
std::unique_ptr<AuthData> loadNamed(AuthBackend& db, const Kind& kind, const std::string& nameOrId, uuid& id,
                                    bool byId = false);

// Names people type have at most this many bytes (the record index reaches names up to 4094).
inline constexpr size_t kLongestName = 255;

// Refuses a new name for an entity of the kind: empty, longer than kLongestName, the text form
// of an id (it would be taken for another entity's id), or a built-in policy's name.
void checkNewName(const Kind& kind, const std::string& name);

// Stores every built-in policy the database lacks, also where an older policy took its name
// (the built-in is then stored beside it: hosts ask for the built-ins by their fixed ids).
void storeBuiltinPolicies(AuthBackend& db);

// Calls visit with the id and records of every named entity of the kind, in no order.
void forEachEntity(AuthBackend& db, const Kind& kind, const std::function<void(const uuid&, const AuthData&)>& visit);

// Loads a typed data object for edits; fails like findEntity when nothing is stored.
template <class Manager, class Data>
std::unique_ptr<Data> loadEntity(AuthBackend& db, const Kind& kind, const uuid& id) {
  auto data = std::make_unique<Data>(id);
  size_t position = 280;
  Manager::info(db, *data, position);
  if (data->Data.type != kind.type) throw CommandError(std::string("no ") + kind.noun + " with id " + id.c_str());
  return data;
}

// Field values of a loaded chain. A text value ends at its first NUL and never runs past the
// record; an id list holds the whole 16-byte entries.
const AuthData::Record* findField(const AuthData& data, const char* name, int storage);
std::optional<std::string> textField(const AuthData& data, const char* name);
std::string textOr(const AuthData& data, const char* name, const std::string& fallback = "");
std::vector<uuid> idListField(const AuthData& data, const char* name);
std::optional<bool> boolField(const AuthData& data, const char* name);

// The entity's name, or "" when it is not stored (a dangling member id).
std::string nameOf(AuthBackend& db, const Kind& kind, const uuid& id);

// The entities of the ids as {"name", "id"} rows sorted by name; an id that names nothing
// stored (a removed member) shows an empty name.
Json namedRows(AuthBackend& db, const Kind& kind, const std::vector<uuid>& ids);

// Prints what an add command stored: result for programs, a sentence for people.
void emitAdded(Context& ctx, const Kind& kind, const uuid& id, const std::string& name, Json result = nullptr);

// Prints an add whose secret was generated: the only time the secret is shown.
void emitAddedWithSecret(Context& ctx, const Kind& kind, const uuid& id, const std::string& name, const char* label,
                         const std::string& secret);

// Runs body with standard output silenced: deleting records writes each record's size there,
// which would mix with the command's own output.
void withQuietStdout(const std::function<void()>& body);

// Removes the entity that nameOrId names in one exclusive section, after cleanup dropped the
// references other entities hold to it, and prints what was removed.
using Cleanup = std::function<void(AuthBackend& db, const uuid& id)>;
template <class Manager>
void removeEntity(Context& ctx, const Kind& kind, const std::string& nameOrId, const Cleanup& cleanup = nullptr) {
  AuthBackend& db = ctx.db();
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  uuid id = findEntity(db, kind, nameOrId, ctx.options.byId);
  std::string name = nameOf(db, kind, id);
  if (cleanup) cleanup(db, id);
  withQuietStdout([&] { Manager::remove(db, id); });
  Json result = jsonObject();
  put(result.get(), "removed", id.c_str());
  emit(ctx, result.get(), std::string("removed ") + kind.noun + " " + printable(name) + " (" + id.c_str() + ")");
}

}  // namespace ostrel::cli
