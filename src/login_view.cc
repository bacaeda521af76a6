/*
 * Builds, for one image state, the answers a login needs about groups and policies. of() asks the
 * record index for its kept view under a shared guard and has load() build a new one when needed.
 * load() reads every group and policy through read(), stores a SHA-256 digest of their ids and
 * records, and flattens group member lists into a sorted membership table. holdsNow() repeats
 * read() and digestOf() to test whether the stored digest still matches the image. memberGroups()
 * and evaluate() then answer lookups from that table and the policy list alone.
 */
#include "login_view.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "gpo.h"
#include "group.h"
#include "sha256.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

// Positions in ids, ordered by where each entity's name record lies in the image. Entities
// read in that order walk the stream forwards, which the backend serves from large read
// windows instead of one read per entity.
std::vector<size_t> streamOrder(AuthBackend& backend, int type, const std::vector<uuid>& ids) {
  RecordIndex& index = backend.getIndex();
  std::vector<std::pair<size_t, size_t>> placed;
  placed.reserve(ids.size());
  // Pairs sort by offset first and by list position on ties. For example, offsets 900, 300, 300
  // give the order 1, 2, 0.
  for (size_t i = 0; i < ids.size(); ++i) placed.emplace_back(index.findOffset(ids[i], type), i);
  std::sort(placed.begin(), placed.end());
  std::vector<size_t> order;
  order.reserve(placed.size());
  for (const auto& entry : placed) order.push_back(entry.second);
  return order;
}

}  // namespace

std::shared_ptr<const LoginView> LoginView::of(AuthBackend& backend) {
  // The shared guard spans both the index lookup and any load, so the view is built from the same
  // image state the caller reads.
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  std::shared_ptr<const RecordIndex::Derived> view = backend.getIndex().derive(backend, [&backend] {
    auto made = std::make_shared<LoginView>();
    made->load(backend);
    return std::shared_ptr<const RecordIndex::Derived>(std::move(made));
  });
  return std::static_pointer_cast<const LoginView>(view);
}

void LoginView::read(AuthBackend& backend, Sources& out) {
  Group::list(backend, out.groups);
  out.groupRecords.resize(out.groups.size());
  // Entities are read in stream order but stored at their list position i, so groupRecords[i]
  // always belongs to groups[i].
  for (size_t i : streamOrder(backend, DataType::GroupData, out.groups)) {
    auto group = std::make_unique<class GroupData>(out.groups[i]);
    size_t pos = layout::kFirstRecord;
    Group::info(backend, *group, pos);
    out.groupRecords[i] = std::move(group);
  }
  Gpo::list(backend, out.policies);
  out.policyRecords.resize(out.policies.size());
  for (size_t i : streamOrder(backend, DataType::PolicyData, out.policies)) {
    auto policy = std::make_unique<GpoData>(out.policies[i]);
    size_t pos = layout::kFirstRecord;
    Gpo::info(backend, *policy, pos);
    out.policyRecords[i] = std::move(policy);
  }
}

void LoginView::digestOf(const Sources& sources, unsigned char* out) {
  Sha256 digest;
  auto add = [&digest](const std::vector<uuid>& ids, const std::vector<std::unique_ptr<AuthData>>& records) {
    // The count prefix and the end marker after each entity keep boundaries in the hash. Moving a
    // record from one entity to its neighbour, or a group into the policy list, changes the
    // digest.
    const uint64_t count = ids.size();
    digest.add(&count, sizeof count);
    for (size_t i = 0; i < ids.size(); ++i) {
      digest.add(ids[i].data(), 16);
      for (const AuthData* node = records[i].get(); node != nullptr; node = node->next()) {
        const AuthData::Record& rec = node->Data;
        digest.add(&rec.type, sizeof rec.type);
        digest.add(&rec.storage, sizeof rec.storage);
        digest.add(rec.fieldname, sizeof rec.fieldname);
        digest.add(&rec.datasize, sizeof rec.datasize);
        // A record without a buffer contributes only its header fields and datasize.
        if (rec.data != nullptr) digest.add(rec.data, rec.datasize);
      }
      const uint64_t end = ~uint64_t(0);  // one entity's records end here
      digest.add(&end, sizeof end);
    }
  };
  add(sources.groups, sources.groupRecords);
  add(sources.policies, sources.policyRecords);
  digest.finish(out);
}

bool LoginView::holdsNow(AuthBackend& backend) const {
  Sources now;
  read(backend, now);
  unsigned char digest[Sha256::kSize];
  digestOf(now, digest);
  return std::memcmp(digest, _digest, sizeof digest) == 0;
}

void LoginView::load(AuthBackend& backend) {
  Sources sources;
  read(backend, sources);
  digestOf(sources, _digest);
  _groups = sources.groups;
  // The first pass counts ids so that the reserve below allocates once. datasize / 16 drops a
  // trailing partial id, just as the loop at 109 stops when fewer than 16 bytes remain.
  size_t listed = 0;
  for (const auto& group : sources.groupRecords) {
    const AuthData::Record* list = static_cast<class GroupData&>(*group).memberBytes();
    if (list != nullptr && list->data != nullptr) listed += list->datasize / 16;
  }
  _memberships.reserve(listed);
  for (size_t i = 0; i < _groups.size(); ++i) {
    const AuthData::Record* list = static_cast<class GroupData&>(*sources.groupRecords[i]).memberBytes();
    if (list == nullptr || list->data == nullptr) continue;
    for (size_t at = 0; at + 16 <= list->datasize; at += 16) {
      Membership entry;
      std::memcpy(entry.member, list->data + at, 16);
      // position indexes _groups, which memberGroups uses to turn a table entry back into a group
      // id.
      entry.position = static_cast<uint32_t>(i);
      _memberships.push_back(entry);
    }
  }
  // A member listed twice in one group is one membership.
  std::sort(_memberships.begin(), _memberships.end());
  // Entries neither less nor greater than each other have the same member bytes and the same
  // position. Only exact duplicates within one group are removed.
  _memberships.erase(std::unique(_memberships.begin(), _memberships.end(),
                                 [](const Membership& a, const Membership& b) { return !(a < b) && !(b < a); }),
                     _memberships.end());

  _policies.resize(sources.policies.size());
  for (size_t i = 0; i < _policies.size(); ++i) {
    auto& policy = static_cast<GpoData&>(*sources.policyRecords[i]);
    _policies[i].id = sources.policies[i];
    _policies[i].value = policy.getGpoValue();
    policy.getAlowed(_policies[i].allowed);
  }
}

bool LoginView::Membership::operator<(const Membership& other) const {
  const int c = std::memcmp(member, other.member, 16);
  // Comparing member bytes before position keeps each member's entries contiguous and in the
  // directory's group order.
  return c != 0 ? c < 0 : position < other.position;
}

void LoginView::memberGroups(const uuid& userid, std::vector<uuid>& out) const {
  Membership first;
  std::memcpy(first.member, userid.data(), 16);
  // Position 0 is the smallest possible, so lower_bound lands on the member's first entry. A user
  // with no memberships leaves out unchanged.
  first.position = 0;
  for (auto at = std::lower_bound(_memberships.begin(), _memberships.end(), first);
       at != _memberships.end() && std::memcmp(at->member, first.member, 16) == 0; ++at)
    out.push_back(_groups[at->position]);
}

bool LoginView::dependsOn(int type) const {
  return type == DataType::GroupData || type == DataType::PolicyData || type == DataType::EmptyData;
}

bool LoginView::evaluate(const Policy& policy, const std::vector<uuid>& groups) {
  // The first match returns at once. For example, value true, allowed {A} and groups {B, A} give
  // false. Empty groups give the stored value.
  for (const uuid& id : policy.allowed)
    for (const uuid& gid : groups)
      if (id == gid) return !policy.value;
  return policy.value;
}

}  // namespace ostrel
