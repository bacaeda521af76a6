#pragma once
// The pattern every entity manager follows (User, Group, Domain, Gpo, Client, ServiceManager):
// create with its name and id checks, the existence check, info, edit, remove and list. It is
// written once here; a manager derives from EntityManager<Manager, Data> and states only what
// sets its kind apart (an EntityKind: DataType, name field, messages, nil-id rule, id list),
// how its name is read, and the signatures of its existence check and edit, which differ
// between kinds.
//
// Managers keep no state: every operation works on the backend it is given and may be called
// from any thread. Existence checks, lists and loads hold a shared guard; create and edit hold
// an exclusive guard across their checks and writes, so a refused create writes nothing and an
// edit is applied whole or not at all. A data object is used by one thread at a time.
//
// One owner per name: create, edit (a rename included) and import refuse a name that another
// entity of the same kind holds, with the kind's create message for a taken name
// (AlreadyExistsError), checked in the same exclusive section as the write. Create and edit
// refuse what the index could not find again (InvalidInputError): the nil id, an empty or
// missing name, a name longer than 4094 bytes. An edit of an id that holds no entity of the kind
// is refused (NotFoundError), never turned into a create.
//
// Live sessions follow the directory: removing a user, changing a user's password or name, and
// changing a group's members (or removing the group) end the sessions of the users concerned in
// every session manager of the process (Session::remUserSessions), once the change is written.

#include <cstddef>
#include <string>
#include <vector>

#include "backend.h"
#include "ostrel.h"

namespace ostrel {

// What sets one kind of entity apart in the shared pattern.
struct EntityKind {
  int type;                   // DataType of the kind's records
  const char* nameField;      // the field whose value names the entity; the index keys by it
  const char* nameTaken;      // create: another entity of this kind has the name
  const char* idTaken;        // create: an entity of this kind has the id
  const char* createNeedsId;  // create refuses the nil id with this; null: the nil id is accepted
  const char* infoNeedsId;    // info refuses the nil id with this
  const char* listField;      // an id list field that an edit may empty; null when the kind has none
};

namespace entity {

// The kind of entity stored under a DataType, or null for a type that is no entity kind.
const EntityKind* kindOf(int type);

// Conflict check: 1 and true when an entity of the kind has the name (null or empty: not
// looked up), else 2 and true when one has the id (nil: not looked up), else -1 and false.
bool exists(AuthBackend& backend, const EntityKind& kind, const uuid& id, const char* name, int& out);
// The checks and the write of create, under the caller's exclusive guard.
void createChecked(AuthBackend& backend, const EntityKind& kind, AuthData& data, const std::string& name);
// Loads the stored records of data's id into data; returns the record of the name field when
// it came first, for the manager to bind.
AuthData::Record* load(AuthBackend& backend, const EntityKind& kind, AuthData& data);
void edit(AuthBackend& backend, const EntityKind& kind, AuthData& data);
void remove(AuthBackend& backend, const EntityKind& kind, const uuid& id);
void list(AuthBackend& backend, const EntityKind& kind, std::vector<uuid>& out);

}  // namespace entity

// Manager must provide, private or public (EntityManager is its friend):
//   static constexpr EntityKind kKind;
//   static std::string nameOf(Data&);             the entity's name as its name getter reads it
//   static AuthData::Record*& nameBinding(Data&); the data object's binding of the name field
template <class Manager, class Data>
class EntityManager {
 public:
  // Stores a new entity: refuses the nil id, an invalid name, a taken name (checked first) or a
  // taken id with the kind's messages; writes nothing when it refuses.
  static void create(AuthBackend& backend, Data* data) {
    if (data == nullptr) throw InvalidInputError("create: no entity data given!");
    AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
    const EntityKind& kind = Manager::kKind;
    if (kind.createNeedsId != nullptr && uuid(data->Data.ruid).empty()) throw InvalidInputError(kind.createNeedsId);
    entity::createChecked(backend, kind, *data, Manager::nameOf(*data));
  }

  // Appends the stored records of data's id to data (meant for a fresh object); an id that is
  // not stored leaves it as it was. The position is accepted for callers' sake and unused.
  static void info(AuthBackend& backend, Data& data, size_t& position) {
    (void)position;
    if (AuthData::Record* name = entity::load(backend, Manager::kKind, data)) Manager::nameBinding(data) = name;
  }

  // Deletes every record of the id and kind; the nil id is refused by the record store.
  static void remove(AuthBackend& backend, const uuid& id) { entity::remove(backend, Manager::kKind, id); }

  // Appends the id of every named entity of the kind, in no defined order.
  static void list(AuthBackend& backend, std::vector<uuid>& out) { entity::list(backend, Manager::kKind, out); }

  // What sets the kind apart (entity::kindOf finds it by DataType).
  static constexpr const EntityKind& kind() { return Manager::kKind; }

 protected:
  static bool exits(AuthBackend& backend, const uuid& id, const char* name, int& out) {
    return entity::exists(backend, Manager::kKind, id, name, out);
  }
  // Writes changed and new fields back. Fields missing from data keep their stored value; an id
  // list that data holds emptied is removed from storage too. Refuses an id that is not stored
  // and a new name that is invalid or held by another entity of the kind.
  static void edit(AuthBackend& backend, Data& data) { entity::edit(backend, Manager::kKind, data); }
};

}  // namespace ostrel
