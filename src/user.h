#pragma once
// Users of a domain: the data object of one user and its manager.
//
// The DataType enumerator UserData (types.h) hides this class's name in namespace ostrel, so
// outside the class it is named with the class key: `class ostrel::UserData user(id);`.

#include <cstddef>
#include <string>
#include <vector>

#include "backend.h"
#include "entity_manager.h"
#include "ostrel.h"

namespace ostrel {

// One user's field records (DataType UserData, 1). Each binding points at its field's record in
// this object's own chain once a setter or getter found it, and is null before. The text
// getters never throw for a missing field: they write the reader's message to standard error
// and return the empty text. Secrets ("pwhash", "krbkey") are stored as given and never logged.
// Used by one thread at a time.
class UserData : public AuthData {
 public:
  explicit UserData(const uuid& id) : AuthData(id) {}
  UserData(const UserData& src) : AuthData(src) {}  // the copy's bindings find the copy's records

  void setUserName(const std::string& name);
  void setFirstName(const std::string& name);
  void setLastName(const std::string& name);
  void setMail(const std::string& mail);
  void setPwHash(const std::string& hash);  // stored as given; callers hash the password
  void setKrbKey(const std::string& key);
  void setAvatar(const std::vector<char>& picture);

  const std::string getUsername();
  const std::string getFirstname();
  const std::string getLastname();
  const std::string getMail();
  const std::string getPwHash();
  const std::string getKrbKey();
  // Appends the picture bytes to out; throws the reader's message for a missing "avatar".
  void getAvatar(std::vector<char>& out);

  AuthData::Record* username = nullptr;   // "username", text: the login name (name field)
  AuthData::Record* firstname = nullptr;  // "firstname", text
  AuthData::Record* lastname = nullptr;   // "lastname", text
  AuthData::Record* mail = nullptr;       // "mail", text
  AuthData::Record* pwhash = nullptr;     // "pwhash", text: the password hash
  AuthData::Record* krbkey = nullptr;     // "krbkey", text: the Kerberos key
  AuthData::Record* avatar = nullptr;     // "avatar", binary: picture bytes
};

// Manager of users: the shared entity pattern with name field "username". Create and edit
// refuse the nil id and an empty name (such a user could never be found, listed or log in).
// Stateless and thread-safe.
class User : public EntityManager<User, class UserData> {
 public:
  static bool exits(AuthBackend& backend, const uuid& id, const std::string& name, int& out) {
    return EntityManager::exits(backend, id, name.c_str(), out);
  }
  // The position is accepted for callers' sake and unused.
  static void edit(AuthBackend& backend, class UserData& data, size_t& position) {
    (void)position;
    EntityManager::edit(backend, data);
  }

 private:
  friend EntityManager;
  static constexpr EntityKind kKind = {DataType::UserData, "username",
                                       "Create User: Username already Exists aborting!",
                                       "Create User: UUID already Exists aborting!", nullptr,
                                       "user info uid required!", nullptr};
  static std::string nameOf(class UserData& data) { return data.getUsername(); }
  static AuthData::Record*& nameBinding(class UserData& data) { return data.username; }
};

}  // namespace ostrel
