#pragma once
// Group policies: named yes/no permissions of a domain. Each policy has a default value for
// every user and an allowed list of group ids whose members get the opposite value.

#include <cstddef>
#include <vector>

#include "backend.h"
#include "entity_manager.h"
#include "ostrel.h"

namespace ostrel {

// One policy's field records (DataType PolicyData, 4). The allowed list ("gpoallowed",
// binary) holds the group ids back to back (see entity_fields.h). The text getters return
// pointers into this object's own buffers, valid until the field is set again or the object
// ends, and throw the reader's message for a missing field. Used by one thread at a time.
class GpoData : public AuthData {
 public:
  explicit GpoData(const uuid& id) : AuthData(id) {}
  GpoData(const GpoData& src) : AuthData(src) {}  // the copy's bindings find the copy's records

  void setName(const char* name);
  void setDesc(const char* desc);
  void setGpoValue(bool value);
  // Replaces the allowed list; an empty vector leaves an empty (0-byte) list, which Gpo::edit
  // removes from storage too.
  void setAllowed(const std::vector<uuid>& groups);

  const char* getName();
  const char* getDesc();
  bool getGpoValue();
  // Appends the allowed group ids in stored order; a policy without a list appends nothing.
  void getAlowed(std::vector<uuid>& out);

  AuthData::Record* _Name = nullptr;        // "gponame", text (name field)
  AuthData::Record* _Desc = nullptr;        // "gpodesc", text
  AuthData::Record* _GpoDefault = nullptr;  // "gpodefault", bool (1 byte)
  AuthData::Record* _Allowed = nullptr;     // "gpoallowed", binary: group ids
};

// Manager of policies: the shared entity pattern with name field "gponame". Its existence check
// is named exists; create refuses the nil id, then a policy without a name (reader's message).
// Stateless and thread-safe.
class Gpo : public EntityManager<Gpo, GpoData> {
 public:
  // A null or empty name is not looked up.
  static bool exists(AuthBackend& backend, const uuid& id, const char* name, int& out) {
    return EntityManager::exits(backend, id, name, out);
  }
  // Writes the policy back; an emptied allowed list reaches storage.
  static void edit(AuthBackend& backend, GpoData& data) { EntityManager::edit(backend, data); }

 private:
  friend EntityManager;
  static constexpr EntityKind kKind = {PolicyData, "gponame", "Create GPO: GPOname already Exists aborting!",
                                       "Create GPO: GPIID already Exists aborting!", "Create GPO: GUID not set !",
                                       "gpo info gpoid required!", "gpoallowed"};
  static std::string nameOf(GpoData& data) { return data.getName(); }
  static AuthData::Record*& nameBinding(GpoData& data) { return data._Name; }
};

}  // namespace ostrel
