#pragma once
// What a login needs from the directory besides the user's own entity: the groups in the order
// the directory lists them, which of them hold each user, and every stored policy with its
// value and its allowed groups. Loading every group and every policy at each login costs one
// entity read per group and policy; this view is worked out once per image state and kept
// beside the record index (RecordIndex::derive), so that a login looks its user up instead.
//
// The view answers exactly what loading the entities would: the same groups in the same order
// and the same policy values. Changes of other kinds through this process's record operations
// keep it; a change of a group or a policy drops it. After a commit of another process it is
// kept when the groups and policies are listed as before and their records are byte for byte
// the ones it was made from (a digest of them, taken when it was made, is compared): a commit
// that changed no group and no policy costs a read of their records, not a new view.
//
// Thread safety: a view is immutable once made and shared by every thread of the process.

#include <cstdint>
#include <memory>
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
  bool holdsNow(AuthBackend& backend) const override;

 private:
  void load(AuthBackend& backend);
  // What the view is made of: the listed ids in order, each entity's records in order.
  struct Sources {
    std::vector<uuid> groups, policies;
    std::vector<std::unique_ptr<AuthData>> groupRecords, policyRecords;  // by list position
  };
  static void read(AuthBackend& backend, Sources& out);
  static void digestOf(const Sources& sources, unsigned char* out);

  unsigned char _digest[32] = {};

  std::vector<uuid> _groups;
  // Who is in which group: a flat table sorted by member id, then position in _groups, each
  // pair once. A login in a new process makes it once and asks it once: ten thousand
  // memberships cost one sort, not an allocation each.
  struct Membership {
    unsigned char member[16];
    uint32_t position;
    bool operator<(const Membership& other) const;
  };
  std::vector<Membership> _memberships;
  std::vector<Policy> _policies;
};

}  // namespace ostrel
