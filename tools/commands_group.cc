// ostrel group add|list|show|add-member|rm-member|rm

#include <CLI/CLI.hpp>
#include <algorithm>

#include "cli.h"
#include "entities.h"
#include "output.h"

namespace ostrel::cli {

namespace {

// Holds the arguments for every group subcommand. One instance is shared by all of them through
// the pointer made in addGroupCommands.
struct GroupArgs {
  std::string group;  // name or id
  std::string name;
  std::vector<std::string> users;
};

void groupAdd(Context& ctx, const GroupArgs& a) {
  // The name is checked before creatingDb opens the backend.
  checkNewName(kGroup, a.name);
  AuthBackend& db = ctx.creatingDb();
  uuid id;
  id.generate();
  GroupRecord group(id);
  group.setName(a.name);
  Group::create(db, &group);
  emitAdded(ctx, kGroup, id, a.name);
}

void groupList(Context& ctx) {
  AuthBackend& db = ctx.db();
  Listing listing;
  forEachEntity(db, kGroup, [&](const uuid& id, const AuthData& rec) {
    Json row = jsonObject();
    put(row.get(), "id", id.c_str());
    put(row.get(), "name", textOr(rec, "groupname"));
    // Gives only the member count; groupShow resolves the members' names.
    put(row.get(), "members", static_cast<int64_t>(idListField(rec, "groupmembers").size()));
    listing.add(textOr(rec, "groupname"), std::move(row));
  });
  listing.emit(ctx, "no groups");
}

void groupShow(Context& ctx, const GroupArgs& a) {
  AuthBackend& db = ctx.db();
  uuid id;
  std::unique_ptr<AuthData> rec = loadNamed(db, kGroup, a.group, id, ctx.options.byId);
  std::vector<std::string> policies;
  // Groups store no list of policies, so this scans every policy and keeps those whose allowed
  // list holds this group's id. The cost grows with the number of policies.
  forEachEntity(db, kPolicy, [&](const uuid&, const AuthData& policy) {
    std::vector<uuid> allowed = idListField(policy, "gpoallowed");
    // For example, a policy whose gpoallowed is [g1, id] adds its name, while one with [g1] adds
    // nothing.
    if (std::find(allowed.begin(), allowed.end(), id) != allowed.end()) policies.push_back(textOr(policy, "gponame"));
  });
  Json obj = jsonObject();
  put(obj.get(), "id", id.c_str());
  put(obj.get(), "name", textOr(*rec, "groupname"));
  // sortedArray orders the names, so the output does not depend on the order of the scan.
  put(obj.get(), "policies", sortedArray(std::move(policies)));
  put(obj.get(), "members", namedRows(db, kUser, idListField(*rec, "groupmembers")));
  emit(ctx, obj.get());
}

// Adds (or removes) every user named to the group's list; one write, all or nothing.
void groupChangeMembers(Context& ctx, const GroupArgs& a, bool add) {
  AuthBackend& db = ctx.db();
  // The exclusive hold spans the membership checks and the single Group::edit. A CommandError
  // thrown inside the loop ends the call before anything is written.
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  uuid gid = findEntity(db, kGroup, a.group, ctx.options.byId);
  auto group = loadEntity<Group, GroupRecord>(db, kGroup, gid);
  std::string groupName = textOr(*group, "groupname");
  std::vector<std::string> names;
  // Naming the same user twice fails. After add-member puts the user in, the second pass sees
  // isMember true and throws. After rm-member takes the user out, the second pass sees false and
  // throws.
  for (const std::string& user : a.users) {
    uuid uid = findEntity(db, kUser, user, ctx.options.byId);
    // The raw name is kept here, and printable is applied where it is printed.
    std::string name = nameOf(db, kUser, uid);
    if (add && group->isMember(uid))
      throw CommandError("user '" + printable(name) + "' is already a member of group '" + printable(groupName) + "'");
    if (!add && !group->isMember(uid))
      throw CommandError("user '" + printable(name) + "' is not a member of group '" + printable(groupName) + "'");
    if (add)
      group->addMember(uid);
    else
      group->remMember(uid);
    names.push_back(printable(name));
  }
  size_t position = 280;
  Group::edit(db, *group, position);
  Json obj = jsonObject();
  put(obj.get(), "id", gid.c_str());
  put(obj.get(), "name", groupName);
  // The members are read from the edited in-memory group, so the output shows the list as written.
  put(obj.get(), "members", namedRows(db, kUser, idListField(*group, "groupmembers")));
  std::string who;
  // Joins the names with ", " for the message.
  for (const std::string& n : names) who += (who.empty() ? "" : ", ") + n;
  emit(ctx, obj.get(), (add ? "added " + who + " to group " : "removed " + who + " from group ") + printable(groupName));
}

// Drops the group from every policy's allowed list before the group goes.
void dropFromPolicies(AuthBackend& db, const uuid& id) {
  for (const uuid& pid : listEntities(db, kPolicy)) {
    auto policy = loadEntity<Gpo, PolicyRecord>(db, kPolicy, pid);
    std::vector<uuid> allowed = idListField(*policy, "gpoallowed");
    auto kept = std::remove(allowed.begin(), allowed.end(), id);
    // When no policy lists the group, kept equals end and that policy is not rewritten.
    if (kept == allowed.end()) continue;
    allowed.erase(kept, allowed.end());
    policy->setAllowed(allowed);
    Gpo::edit(db, *policy);
  }
}

}  // namespace

void addGroupCommands(CLI::App& app, Context& ctx, Action& action) {
  CLI::App* group = app.add_subcommand("group", "Manage groups and their members")->require_subcommand(1);
  // The pointer is shared by value with each lambda, so the arguments live until the chosen
  // subcommand runs.
  auto a = std::make_shared<GroupArgs>();

  CLI::App* add = group->add_subcommand("add", "Add a group");
  add->add_option("name", a->name, "Group name")->required();
  onRun(add, action, [&ctx, a] { groupAdd(ctx, *a); });

  CLI::App* list = group->add_subcommand("list", "List groups");
  onRun(list, action, [&ctx] { groupList(ctx); });

  CLI::App* show = group->add_subcommand("show", "Show a group, its members and the policies it turns");
  show->add_option("group", a->group, "Name or id")->required();
  onRun(show, action, [&ctx, a] { groupShow(ctx, *a); });

  CLI::App* addMember = group->add_subcommand("add-member", "Add users to a group");
  addMember->add_option("group", a->group, "Name or id")->required();
  addMember->add_option("users", a->users, "User names or ids")->required();
  onRun(addMember, action, [&ctx, a] { groupChangeMembers(ctx, *a, true); });

  CLI::App* rmMember = group->add_subcommand("rm-member", "Remove users from a group");
  rmMember->add_option("group", a->group, "Name or id")->required();
  rmMember->add_option("users", a->users, "User names or ids")->required();
  onRun(rmMember, action, [&ctx, a] { groupChangeMembers(ctx, *a, false); });

  CLI::App* rm = group->add_subcommand("rm", "Remove a group and its place in policies' allowed lists");
  rm->add_option("group", a->group, "Name or id")->required();
  // The removal is given dropFromPolicies, so no policy's allowed list keeps the removed group's
  // id. Gpo rm and service rm pass no such hook.
  onRun(rm, action, [&ctx, a] { removeEntity<Group>(ctx, kGroup, a->group, dropFromPolicies); });
}

}  // namespace ostrel::cli
