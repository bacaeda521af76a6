#pragma once
// The users of a system's passwd(5) and shadow(5) files, as `ostrel user import-shadow` takes
// them: which entries become users, with what name, real name and stored password, and which
// are skipped and why. Reading only: nothing here touches a database.
//
// A password field of "x" points into the shadow file. A stored value that is empty or begins
// with "!" or "*" (locked, or no password ever set) gives a user without a password: an empty
// password that logs in is never made. Any other value is kept as it stands; what it is (and
// whether a login can verify it) is PasswordHasher's to say.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::cli {

struct SystemUser {
  std::string name;
  uint32_t uid = 0;
  std::string firstName, lastName;  // from the real name in the GECOS field; empty when none
  std::string stored;               // the value for "pwhash"; empty: no password
  std::string withoutPassword;      // why stored is empty ("locked", ...); empty when it is set
};

struct SkippedEntry {
  std::string name;  // the entry's name, or "line N" when there is none
  std::string reason;
};

struct SystemUsers {
  std::vector<SystemUser> users;
  std::vector<SkippedEntry> skipped;
};

// The entries of passwdText with a uid of at least minUid, each with its password from
// shadowText; the rest, and malformed lines, in skipped with the reason. checkName throws (any
// std::exception, its message the reason) for a name that cannot be a user's.
SystemUsers readSystemUsers(const std::string& passwdText, const std::string& shadowText, uint32_t minUid,
                            const std::function<void(const std::string&)>& checkName);

}  // namespace ostrel::cli
