#pragma once
// Groups of a domain: the data object of one group with its member list, and its manager.
//
// The DataType enumerator GroupData (types.h) hides this class's name in namespace ostrel, so
// outside the class it is named with the class key: `class ostrel::GroupData group(id);`.

#include <cstddef>
#include <string>
#include <vector>

#include "backend.h"
#include "entity_manager.h"
#include "ostrel.h"

namespace ostrel {

// One group's field records (DataType GroupData, 3): its name and its member list. The list
// ("groupmembers", binary) holds the members' 16-byte ids back to back in the order they were
// added (see entity_fields.h); a group that never had a member has no list, which reads as
// empty. Member operations change only this object; Group::edit writes them back. Member ids
// are not checked against the users of the database. Used by one thread at a time.
class GroupData : public AuthData {
 public:
  explicit GroupData(const uuid& id) : AuthData(id) {}
  GroupData(const GroupData& src) : AuthData(src) {}  // the copy's bindings find the copy's records

  void setName(const std::string& name);
  // The name; a missing name writes the reader's message to standard error and yields "".
  const std::string getName();

  // Appends id to the list; throws "User is already member!" and changes nothing when present.
  void addMember(const uuid& id);
  // Removes id from the list, keeping the order of the others; removing the last member leaves
  // an empty (0-byte) list, which Group::edit removes from storage too.
  void remMember(const uuid& id);
  bool isMember(const uuid& id);
  // Appends the members to out in list order.
  void getMembers(std::vector<uuid>& out);
  // The stored list as it lies: 16 bytes per member in list order (null when never set). For
  // readers of many groups, which need no id object per member.
  const AuthData::Record* memberBytes();

  AuthData::Record* _Name = nullptr;     // "groupname", text (name field)
  AuthData::Record* _Members = nullptr;  // "groupmembers", binary: member ids
};

// Manager of groups: the shared entity pattern with name field "groupname". Refuses the nil id
// on create. Stateless and thread-safe.
class Group : public EntityManager<Group, class GroupData> {
 public:
  static bool exits(AuthBackend& backend, const uuid& id, const std::string& name, int& out) {
    return EntityManager::exits(backend, id, name.c_str(), out);
  }
  // Writes the group back; an emptied member list reaches storage. The position is unused.
  static void edit(AuthBackend& backend, class GroupData& data, size_t& position) {
    (void)position;
    EntityManager::edit(backend, data);
  }

 private:
  friend EntityManager;
  static constexpr EntityKind kKind = {DataType::GroupData, "groupname",
                                       "Create Group: Groupname already Exists aborting!",
                                       "Create Group: GUID already Exists aborting!", "Create Group: GUID not set !",
                                       "group info gid required!", "groupmembers"};
  static std::string nameOf(class GroupData& data) { return data.getName(); }
  static AuthData::Record*& nameBinding(class GroupData& data) { return data._Name; }
};

}  // namespace ostrel
