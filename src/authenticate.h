#pragma once
// The login of a host program in one call: find the user by name, check the password against
// the stored "pwhash" value, move a weak stored value forward to the current policy, and open
// a session through the host's session manager.
//
// An unknown user, a user without a usable password and a wrong password fail alike, with the
// one message kAuthenticationFailed (AuthenticationError), and take about the same time: an
// unknown user is verified against the hasher's dummy value, which costs what a verification
// under the policy does, and a wrong password checked against a cheaper stored form (SHA-512,
// argon2id weaker than the policy) is followed by the dummy verification too.
//
// Thread safety: authenticate keeps no state; it may run on any number of threads at once as
// far as the backend and the session manager allow (both serialise themselves).

#include <string>

#include "backend.h"
#include "ostrel.h"
#include "password_hasher.h"
#include "session.h"

namespace ostrel {

// The message of every refused login.
inline constexpr const char* kAuthenticationFailed = "login failed: unknown user or wrong password";

// A successful login.
struct Authentication {
  const SessionData* session = nullptr;  // owned by the session manager (see Session)
  uuid userid;
  bool upgraded = false;  // the stored value was replaced by one under the hasher's policy
};

// Logs username in: throws AuthenticationError(kAuthenticationFailed) when the user is unknown,
// has no password or the password does not match; errors of the store and of the session
// manager pass through.
//
// The password is verified outside any lock: an argon2id verification takes tens of
// milliseconds and must not hold back other logins or writers. When the verification asks for
// an upgrade, the new value is made outside the lock too and then written in one exclusive
// section that first checks that the stored value is still the one verified, so a password
// changed meanwhile is never overwritten. A failed upgrade write is reported on standard error
// and does not refuse the login.
Authentication authenticate(AuthBackend& backend, const uuid& domainid, const std::string& username,
                            const std::string& password, Session& sessions,
                            const PasswordHasher& hasher = PasswordHasher());

}  // namespace ostrel
