// The stored-form upgrade a thread declares while it writes it.

#include "stored_form_upgrade.h"

namespace ostrel {

namespace {

thread_local const StoredFormUpgrade* t_upgrade = nullptr;

}  // namespace

StoredFormUpgrade::StoredFormUpgrade(const uuid& user) : _user(user), _outer(t_upgrade) { t_upgrade = this; }

StoredFormUpgrade::~StoredFormUpgrade() { t_upgrade = _outer; }

bool StoredFormUpgrade::inProgressFor(const uuid& user) {
  for (const StoredFormUpgrade* u = t_upgrade; u != nullptr; u = u->_outer)
    if (u->_user == user) return true;
  return false;
}

}  // namespace ostrel
