// pam_ostrel.so: the PAM service modules of an ostrel domain.
//
//   auth      the password, asked through the conversation (or taken from an earlier module
//             with use_first_pass / try_first_pass), checked by the library's authenticate: a
//             stored SHA-512 or foreign value moves to argon2id at the first success. An
//             unknown user and a wrong password are both PAM_AUTH_ERR and cost the same (with
//             user_unknown, an unknown user is PAM_USER_UNKNOWN, after the same work).
//   account   the user exists (else PAM_USER_UNKNOWN); with require_policy=, the user's session
//             result for that group policy is true (else PAM_PERM_DENIED).
//   password  only when the user's result for "Ostrel: Can Change Password" is true (else
//             PAM_PERM_DENIED); the current password is checked first unless the caller is
//             root; the new one is stored as argon2id under the default policy.
//   session   open and close succeed; with debug, the login's session id is logged.
//
// A database that is missing, damaged or of another domain gives PAM_AUTHINFO_UNAVAIL and one
// syslog line naming the file. No exception leaves the module, nothing about a password is
// logged, and each call keeps its state to itself (the session id rides on the handle), so
// several handles may work on their own threads at once.

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "authenticate.h"
#include "exception.h"
#include "gpo_default.h"
#include "module_database.h"
#include "module_options.h"
#include "password_hasher.h"
#include "session.h"

using namespace ostrel;
using namespace ostrel::pam;

namespace {

// Where auth leaves the id of the session it opened, for the session module's debug line.
constexpr const char* kSessionIdData = "ostrel_session_id";
// The built-in policy that lets users change their own password.
constexpr int kCanChangePasswordRow = 1;

void freeText(pam_handle_t*, void* data, int) { std::free(data); }

ModuleOptions optionsOf(pam_handle_t* pamh, int argc, const char** argv) {
  ModuleOptions options = parseOptions(argc, argv);
  for (const std::string& arg : options.unknown) pam_syslog(pamh, LOG_ERR, "unknown argument ignored: %s", arg.c_str());
  return options;
}

// The user PAM names; null when there is none.
const char* userOf(pam_handle_t* pamh) {
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') return nullptr;
  return user;
}

// Runs body, keeping every exception inside: an unusable database is PAM_AUTHINFO_UNAVAIL with
// one line naming the file, anything else PAM_SERVICE_ERR with its message.
template <typename Body>
int guarded(pam_handle_t* pamh, Body body) {
  try {
    return body();
  } catch (const Unavailable& e) {
    pam_syslog(pamh, LOG_ERR, "%s", e.what());
    return PAM_AUTHINFO_UNAVAIL;
  } catch (const std::exception& e) {
    pam_syslog(pamh, LOG_ERR, "%s", e.what());
    return PAM_SERVICE_ERR;
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "unexpected failure");
    return PAM_SERVICE_ERR;
  }
}

// What auth answers for a user the domain does not hold.
int unknownUser(const ModuleOptions& options) { return options.userUnknown ? PAM_USER_UNKNOWN : PAM_AUTH_ERR; }

int authenticateUser(pam_handle_t* pamh, const ModuleOptions& options) {
  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
  if (user == nullptr || *user == '\0') return unknownUser(options);  // refused as any unknown name is
  const char* password = nullptr;
  rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
  if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
  if (password == nullptr) return PAM_AUTH_ERR;
  if (*password == '\0' && !options.nullok) return PAM_AUTH_ERR;

  ModuleDatabase db(options);
  PasswordHasher hasher;
  if (options.debug) hasher.setDebugLog([pamh](const std::string& line) { pam_syslog(pamh, LOG_DEBUG, "%s", line.c_str()); });
  LocalSession sessions;
  Authentication login;
  try {
    login = authenticate(db.backend(), uuid(), user, password, sessions, hasher);
  } catch (const AuthBackendError& e) {
    // Asked only once the refusal cost what any refusal costs.
    if (std::strcmp(e.what(), kAuthenticationFailed) == 0)
      return options.userUnknown && !db.findUser(user) ? PAM_USER_UNKNOWN : PAM_AUTH_ERR;
    throw Unavailable("the database " + db.path() + " failed at a login: " + e.what());
  }
  uuid sid;
  login.session->getSid(sid);
  char* copy = strdup(sid.c_str());
  if (copy != nullptr && pam_set_data(pamh, kSessionIdData, copy, freeText) != PAM_SUCCESS) std::free(copy);
  if (login.upgraded && options.debug)
    pam_syslog(pamh, LOG_DEBUG, "the stored password of '%s' was moved to argon2id", user);
  return PAM_SUCCESS;
}

int checkAccount(pam_handle_t* pamh, const ModuleOptions& options) {
  const char* user = userOf(pamh);
  if (user == nullptr) return PAM_USER_UNKNOWN;
  ModuleDatabase db(options);
  std::optional<uuid> id = db.findUser(user);
  if (!id) return PAM_USER_UNKNOWN;
  if (options.requirePolicy.empty()) return PAM_SUCCESS;
  std::optional<bool> allowed = db.policyResult(*id, options.requirePolicy);
  if (!allowed) {
    pam_syslog(pamh, LOG_ERR, "no policy '%s' in the database %s: access denied", options.requirePolicy.c_str(),
               db.path().c_str());
    return PAM_PERM_DENIED;
  }
  return *allowed ? PAM_SUCCESS : PAM_PERM_DENIED;
}

int changePassword(pam_handle_t* pamh, int flags, const ModuleOptions& options) {
  const char* user = userOf(pamh);
  if (user == nullptr) return PAM_USER_UNKNOWN;
  ModuleDatabase db(options);
  std::optional<uuid> id = db.findUser(user);
  if (!id) return PAM_USER_UNKNOWN;
  std::optional<bool> mayChange = db.policyResult(*id, gpo_default[kCanChangePasswordRow][0]);
  if (!mayChange || !*mayChange) return PAM_PERM_DENIED;
  if (flags & PAM_PRELIM_CHECK) return PAM_SUCCESS;
  if (!(flags & PAM_UPDATE_AUTHTOK)) return PAM_SERVICE_ERR;

  PasswordHasher hasher;
  if (getuid() != 0) {
    const char* old = nullptr;
    int rc = pam_get_authtok(pamh, PAM_OLDAUTHTOK, &old, nullptr);
    if (rc != PAM_SUCCESS) return rc;
    std::string stored = db.storedPassword(*id);
    if (old == nullptr || !PasswordHasher::isVerifiable(PasswordHasher::kindOf(stored)) ||
        !hasher.verify(stored, old).matched)
      return PAM_AUTH_ERR;
  }
  const char* fresh = nullptr;
  int rc = pam_get_authtok(pamh, PAM_AUTHTOK, &fresh, nullptr);
  if (rc != PAM_SUCCESS) return rc;
  if (fresh == nullptr || *fresh == '\0') return PAM_AUTHTOK_ERR;
  db.setStoredPassword(*id, hasher.hash(fresh));
  return PAM_SUCCESS;
}

void logSession(pam_handle_t* pamh, const ModuleOptions& options, const char* what) {
  if (!options.debug) return;
  const void* sid = nullptr;
  const char* user = nullptr;
  pam_get_item(pamh, PAM_USER, reinterpret_cast<const void**>(&user));
  if (pam_get_data(pamh, kSessionIdData, &sid) != PAM_SUCCESS) sid = nullptr;
  pam_syslog(pamh, LOG_DEBUG, "session %s for '%s' (session id %s)", what, user ? user : "",
             sid ? static_cast<const char*>(sid) : "none");
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  return guarded(pamh, [&] { return authenticateUser(pamh, optionsOf(pamh, argc, argv)); });
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
  return guarded(pamh, [&] { return checkAccount(pamh, optionsOf(pamh, argc, argv)); });
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return guarded(pamh, [&] { return changePassword(pamh, flags, optionsOf(pamh, argc, argv)); });
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  return guarded(pamh, [&] {
    logSession(pamh, optionsOf(pamh, argc, argv), "opened");
    return PAM_SUCCESS;
  });
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  return guarded(pamh, [&] {
    logSession(pamh, optionsOf(pamh, argc, argv), "closed");
    return PAM_SUCCESS;
  });
}

}  // extern "C"
