#pragma once
// What a login needs from the directory besides the user's own entity: the groups in the order
// the directory lists them, which of them hold each user, and every stored policy with its
// value and its allowed groups. Loading every group and every policy at each login costs one
// entity read per group and policy; this view is worked out once per image state and kept
// beside the record index (RecordIndex::derive), so that a login looks its user up instead.
//
// The view answers exactly what loading the entities would: the same groups in the same order
// and the same policy values. It is dropped when another writer moves the image on, and when
// this process changes a group or a policy; changes of other kinds through this process's
// record operations keep it.
//
// Thread safety: a view is immutable once made and shared by every thread of the process.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "index.h"
#include "ostrel.h"

namespace ostrel {

class LoginView : public RecordIndex::Derived {
 public:
  struct Policy {
    uuid id;
    bool value;                // the stored "gpodefault"
    std::vector<uuid> allowed;  // the stored "gpoallowed"
  };

  // The view of the image the caller's guard reads; made when the kept one does not match.
  // Errors of loading an entity pass through as they would from the entity's own load.
  static std::shared_ptr<const LoginView> of(AuthBackend& backend);

  // Appends the ids of the groups that list userid as a member, in the directory's list order.
  void memberGroups(const uuid& userid, std::vector<uuid>& out) const;
  // The stored policies in the directory's list order.
  const std::vector<Policy>& policies() const { return _policies; }
  // A stored policy's value for a member of groups: its value, inverted once when its allowed
  // list names any of them.
  static bool evaluate(const Policy& policy, const std::vector<uuid>& groups);

  // Groups and policies, and the blanked records an edit of them leaves.
  bool dependsOn(int type) const override;

 private:
  void load(AuthBackend& backend);

  std::vector<uuid> _groups;
  std::unordered_map<uuid, std::vector<uint32_t>> _groupsOf;  // user: positions in _groups, ascending
  std::vector<Policy> _policies;
};

}  // namespace ostrel
