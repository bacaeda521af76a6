/*
 * Implements GroupData through the entity_fields.h helpers, with the group type and the member
 * field name fixed once at the top. Each member operation first finds the member-list record,
 * which is null when never set, then tests it or rewrites it in this object only.
 */
#include "group.h"

#include "entity_fields.h"

namespace ostrel {

namespace {
constexpr int kGroup = DataType::GroupData;
constexpr const char* kMembers = "groupmembers";
}  // namespace

void GroupData::setName(const std::string& name) { fields::setText(kGroup, this, &_Name, "groupname", name); }

const std::string GroupData::getName() { return fields::getTextOrLog(kGroup, this, &_Name, "groupname"); }

void GroupData::addMember(const uuid& id) {
  AuthData::Record* list = fields::findIdList(kGroup, this, &_Members, kMembers);
  // The check comes before the write, so a repeated id throws and leaves the list as it was.
  if (fields::holdsId(list, id)) throw AlreadyExistsError("User is already member!");
  fields::writeWithId(kGroup, this, &_Members, kMembers, list, id);
}

void GroupData::remMember(const uuid& id) {
  AuthData::Record* list = fields::findIdList(kGroup, this, &_Members, kMembers);
  // A group that never had a list has nothing to remove, so the call does nothing then.
  if (list != nullptr) fields::writeWithoutId(kGroup, this, &_Members, kMembers, list, id);
}

bool GroupData::isMember(const uuid& id) {
  return fields::holdsId(fields::findIdList(kGroup, this, &_Members, kMembers), id);
}

void GroupData::getMembers(std::vector<uuid>& out) { fields::appendIds(memberBytes(), out); }

const AuthData::Record* GroupData::memberBytes() { return fields::findIdList(kGroup, this, &_Members, kMembers); }

}  // namespace ostrel
