#pragma once
// The arguments of pam_ostrel.so on its line in /etc/pam.d/:
//
//   db=PATH               the domain database (required)
//   domain=NAME           refuse a database whose header names another domain
//   use_first_pass        take the password an earlier module read; never ask
//   try_first_pass        take it when there is one, else ask
//   nullok                let an empty password be checked (refused unchecked by default); a
//                         user without a stored password never logs in either way
//   user_unknown          auth: an unknown user is PAM_USER_UNKNOWN, for a stack that branches
//                         on it (user_unknown=ignore); without it, PAM_AUTH_ERR as a wrong
//                         password is. The answer comes after the same work either way.
//   debug                 log, at LOG_DEBUG, the session id and why a stored value cannot be
//                         verified (never a password or a stored value)
//   require_policy=X      account: the user's session result for the group policy named X
//                         (a name, or an id in its text form) must be true; a name with spaces
//                         is written [require_policy=Ostrel: Can Login Admin Interface]
//
// use_first_pass and try_first_pass are read by libpam's pam_get_authtok as well.

#include <string>
#include <vector>

namespace ostrel::pam {

struct ModuleOptions {
  std::string db;
  std::string domain;
  std::string requirePolicy;
  bool useFirstPass = false;
  bool tryFirstPass = false;
  bool nullok = false;
  bool userUnknown = false;
  bool debug = false;
  std::vector<std::string> unknown;  // arguments not understood: logged, then ignored
};

ModuleOptions parseOptions(int argc, const char** argv);

}  // namespace ostrel::pam
