#include "login_view.h"

#include <algorithm>
#include <utility>

#include "gpo.h"
#include "group.h"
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
  for (size_t i = 0; i < ids.size(); ++i) placed.emplace_back(index.findOffset(ids[i], type), i);
  std::sort(placed.begin(), placed.end());
  std::vector<size_t> order;
  order.reserve(placed.size());
  for (const auto& entry : placed) order.push_back(entry.second);
  return order;
}

}  // namespace

std::shared_ptr<const LoginView> LoginView::of(AuthBackend& backend) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  std::shared_ptr<const RecordIndex::Derived> view = backend.getIndex().derive(backend, [&backend] {
    auto made = std::make_shared<LoginView>();
    made->load(backend);
    return std::shared_ptr<const RecordIndex::Derived>(std::move(made));
  });
  return std::static_pointer_cast<const LoginView>(view);
}

void LoginView::load(AuthBackend& backend) {
  Group::list(backend, _groups);
  std::vector<uuid> members;
  for (size_t i : streamOrder(backend, DataType::GroupData, _groups)) {
    class GroupData group(_groups[i]);
    size_t pos = layout::kFirstRecord;
    Group::info(backend, group, pos);
    members.clear();
    group.getMembers(members);
    for (const uuid& member : members) _groupsOf[member].push_back(static_cast<uint32_t>(i));
  }
  // A member listed twice in one group is one membership.
  for (auto& [member, positions] : _groupsOf) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  }

  std::vector<uuid> ids;
  Gpo::list(backend, ids);
  _policies.resize(ids.size());
  for (size_t i : streamOrder(backend, DataType::PolicyData, ids)) {
    GpoData policy(ids[i]);
    size_t pos = layout::kFirstRecord;
    Gpo::info(backend, policy, pos);
    _policies[i].id = ids[i];
    _policies[i].value = policy.getGpoValue();
    policy.getAlowed(_policies[i].allowed);
  }
}

void LoginView::memberGroups(const uuid& userid, std::vector<uuid>& out) const {
  auto found = _groupsOf.find(userid);
  if (found == _groupsOf.end()) return;
  for (uint32_t position : found->second) out.push_back(_groups[position]);
}

bool LoginView::dependsOn(int type) const {
  return type == DataType::GroupData || type == DataType::PolicyData || type == DataType::EmptyData;
}

bool LoginView::evaluate(const Policy& policy, const std::vector<uuid>& groups) {
  for (const uuid& id : policy.allowed)
    for (const uuid& gid : groups)
      if (id == gid) return !policy.value;
  return policy.value;
}

}  // namespace ostrel
