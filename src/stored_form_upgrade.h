#pragma once
// A login that moves a user's stored password to the policy's form changes how the password is
// kept, not the password: the user's live sessions stay. The file and cluster backends end
// sessions only when the entity layer says so (an edit of the user), which such an upgrade
// does not go through. A backend that itself ends a user's sessions when it commits another
// stored password (the PostgreSQL backend, in the commit's own transaction) asks
// StoredFormUpgrade whether the commit its thread is making is such an upgrade.
//
// The upgrade is declared on the thread that writes it, around the exclusive section it is
// written in. Only a commit made while the declaration lives counts: a section nested in an
// outer one commits after it ended, and then ends the user's sessions as any change does (the
// outer section may have changed the password for real).

#include "ostrel_uuid.h"

namespace ostrel {

class StoredFormUpgrade {
 public:
  explicit StoredFormUpgrade(const uuid& user);
  ~StoredFormUpgrade();
  StoredFormUpgrade(const StoredFormUpgrade&) = delete;
  StoredFormUpgrade& operator=(const StoredFormUpgrade&) = delete;

  // Whether the calling thread is writing an upgrade of that user's stored form now.
  static bool inProgressFor(const uuid& user);

 private:
  uuid _user;
  const StoredFormUpgrade* _outer;
};

}  // namespace ostrel
