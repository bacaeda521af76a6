/*
 * Every UserData setter and text getter hands the user kind, the object, the address of the
 * field's binding and the field name to the shared field helpers. Those helpers find or create the
 * record in the object's chain and fill the binding. The avatar is the one binary field and calls
 * setAuthData and getAuthData itself.
 */
#include "user.h"

#include "entity_fields.h"

namespace ostrel {

namespace {
// The user DataType as a plain int, passed as the first argument of every helper call below.
constexpr int kUser = DataType::UserData;
}

void UserData::setUserName(const std::string& name) { fields::setText(kUser, this, &username, "username", name); }
void UserData::setFirstName(const std::string& name) { fields::setText(kUser, this, &firstname, "firstname", name); }
void UserData::setLastName(const std::string& name) { fields::setText(kUser, this, &lastname, "lastname", name); }
void UserData::setMail(const std::string& value) { fields::setText(kUser, this, &mail, "mail", value); }
void UserData::setPwHash(const std::string& hash) { fields::setText(kUser, this, &pwhash, "pwhash", hash); }
void UserData::setKrbKey(const std::string& key) { fields::setText(kUser, this, &krbkey, "krbkey", key); }

void UserData::setAvatar(const std::vector<char>& picture) {
  setAuthData<char>(kUser, BinaryStorage, this, &avatar, "avatar", picture.data(), picture.size());
}

const std::string UserData::getUsername() { return fields::getTextOrLog(kUser, this, &username, "username"); }
const std::string UserData::getFirstname() { return fields::getTextOrLog(kUser, this, &firstname, "firstname"); }
const std::string UserData::getLastname() { return fields::getTextOrLog(kUser, this, &lastname, "lastname"); }
const std::string UserData::getMail() { return fields::getTextOrLog(kUser, this, &mail, "mail"); }
const std::string UserData::getPwHash() { return fields::getTextOrLog(kUser, this, &pwhash, "pwhash"); }
const std::string UserData::getKrbKey() { return fields::getTextOrLog(kUser, this, &krbkey, "krbkey"); }

void UserData::getAvatar(std::vector<char>& out) {
  // getAuthData runs only when detail::bindingHolds rejects the current avatar binding for this
  // kind and name; otherwise the record found earlier is read again.
  if (!detail::bindingHolds(avatar, kUser, "avatar")) getAuthData<char>(kUser, BinaryStorage, this, &avatar, "avatar");
  // A record that was found but has no data pointer is reported as NotFoundError rather than read.
  if (avatar->data == nullptr) throw NotFoundError("Avatar data nout found !");
  const char* bytes = reinterpret_cast<const char*>(avatar->data);
  // The bytes are appended, not assigned, so whatever out held before stays in front of the
  // picture.
  out.insert(out.end(), bytes, bytes + avatar->datasize);
}

}  // namespace ostrel
