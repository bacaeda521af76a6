#pragma once
// The domain database as pam_ostrel.so sees it: opened for one PAM call and closed when the call
// ends, so that every call sees the latest changes and no state outlives it. Each call has its
// own front, so any number of PAM handles may run on their own threads at once.
//
// The module never creates a database: a path that does not exist, is not an image or names
// another domain than domain= is "unavailable", with a message that names the file.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend.h"
#include "module_options.h"
#include "uuid.h"

namespace ostrel::pam {

// The database cannot be used; the message names the file and why.
class Unavailable : public std::runtime_error {
 public:
  explicit Unavailable(const std::string& message) : std::runtime_error(message) {}
};

class ModuleDatabase {
 public:
  // Throws Unavailable.
  explicit ModuleDatabase(const ModuleOptions& options);

  AuthBackend& backend() { return *_backend; }
  const std::string& path() const { return _path; }

  // The id of the user of that name, if there is one.
  std::optional<uuid> findUser(const std::string& name);
  // The user's stored password ("pwhash"); empty when none is set.
  std::string storedPassword(const uuid& user);
  // Stores a new value for the user's password in one exclusive section.
  void setStoredPassword(const uuid& user, const std::string& stored);
  // The user's session result for the policy named by name or id, as a login would evaluate it
  // (stored policies, then the built-in ones); none when no such policy exists.
  std::optional<bool> policyResult(const uuid& user, const std::string& policy);

 private:
  std::string _path;
  std::unique_ptr<AuthBackend> _backend;
};

}  // namespace ostrel::pam
