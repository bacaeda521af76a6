#include "authenticate.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "entity_fields.h"
#include "exception.h"
#include "index.h"
#include "password_forms.h"
#include "stored_form_upgrade.h"
#include "user.h"

namespace ostrel {

namespace {

constexpr int kUser = DataType::UserData;

// The stored "pwhash" text of a loaded user; empty when the field is missing.
std::string storedPassword(class UserData& user) {
  try {
    return fields::getText(kUser, &user, &user.pwhash, "pwhash");
  } catch (const AuthBackendError&) {
    return "";  // no password set
  }
}

// Runs a read of the directory again when it failed to read the image: another process may have
// been compacting it, moving every record under the read. The next try reads the new image (the
// index follows the revision); damage that stays fails after the last try, as before.
template <class Read>
auto readAcrossCompactions(Read read) -> decltype(read()) {
  constexpr int kTries = 6;
  for (int attempt = 1;; ++attempt) {
    try {
      return read();
    } catch (const StorageError&) {
      if (attempt == kTries) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
    }
  }
}

// The user's id and stored password, read in one shared section; false for an unknown name.
bool findUser(AuthBackend& backend, const std::string& username, uuid& id, std::string& stored) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  bool named = false;
  if (!username.empty())
    backend.lookUp([&](RecordIndex& index) { named = index.findByName(kUser, "username", username, id); });
  if (!named) return false;
  class UserData user(id);
  size_t position = 280;
  User::info(backend, user, position);
  if (user.Data.type != kUser) return false;
  stored = storedPassword(user);
  return true;
}

// Whether checking a password against stored costs less than a verification under the policy
// (what the dummy value costs): any form other than argon2id, and argon2id with less memory or
// fewer iterations than the policy asks.
bool cheaperThanPolicy(const std::string& stored, StoredPasswordKind kind, const PasswordPolicy& policy) {
  if (kind != StoredPasswordKind::Argon2id) return true;
  password_forms::Cost cost;
  if (!password_forms::parseArgon2(stored, password_forms::ArgonType::Id, cost)) return true;
  return cost.memoryKiB < policy.memoryKiB || cost.passes < policy.iterations;
}

// Replaces the stored value by replacement when it still is verified; whether it did. The
// password stays what it was, only its stored form changes: written by the record operation,
// not as an edit of the user, and declared as an upgrade to the backend that commits it, so the
// user's live sessions are not ended as a change of password ends them.
bool upgradeStored(AuthBackend& backend, const uuid& id, const std::string& verified, const std::string& replacement) {
  const StoredFormUpgrade upgrade(id);  // outlives the guard, whose end commits the section
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  class UserData user(id);
  size_t position = 280;
  User::info(backend, user, position);
  if (user.Data.type != kUser || storedPassword(user) != verified) return false;  // removed or changed meanwhile
  user.setPwHash(replacement);
  backend.editRecord(user, kUser);
  return true;
}

}  // namespace

Authentication authenticate(AuthBackend& backend, const uuid& domainid, const std::string& username,
                            const std::string& password, Session& sessions, const PasswordHasher& hasher) {
  Authentication result;
  std::string stored;
  bool known = readAcrossCompactions([&] { return findUser(backend, username, result.userid, stored); });
  StoredPasswordKind kind = PasswordHasher::kindOf(stored);
  bool verifiable = known && PasswordHasher::isVerifiable(kind);
  if (known && !verifiable && kind != StoredPasswordKind::None)
    hasher.debug("login of '" + username + "' refused: its stored password is of " +
                 (PasswordHasher::isTooWeak(kind) ? "a form refused as too weak (" : "no form that can be verified (") +
                 PasswordHasher::formName(stored) + ")");
  PasswordCheck check = hasher.verify(verifiable ? stored : hasher.dummyHash(), password);
  if (!verifiable || !check.matched) {
    // A refusal costs what one under the policy costs, whatever form was stored: a cheaper form
    // is followed by the dummy verification, so the time does not tell which users exist or
    // how their passwords are kept.
    if (verifiable && cheaperThanPolicy(stored, kind, hasher.policy())) hasher.verify(hasher.dummyHash(), password);
    throw AuthenticationError(kAuthenticationFailed);
  }

  if (check.needsUpgrade) {
    try {
      result.upgraded = upgradeStored(backend, result.userid, stored, hasher.upgrade(stored, password));
    } catch (const AuthBackendError& e) {
      std::cerr << "authenticate: the stored password was not upgraded: " << e.what() << std::endl;
    }
  }
  result.session = readAcrossCompactions([&] { return sessions.addSession(backend, domainid, result.userid); });
  return result;
}

}  // namespace ostrel
