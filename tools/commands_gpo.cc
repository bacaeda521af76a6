// ostrel gpo add|list|show|allow|disallow|rm

#include <CLI/CLI.hpp>
#include <algorithm>

#include "cli.h"
#include "entities.h"
#include "output.h"

namespace ostrel::cli {

namespace {

// Holds the arguments for every gpo subcommand. A single instance is shared by all of them, and
// each subcommand fills only the fields it binds, so a field left unbound keeps its initial value.
struct GpoArgs {
  std::string gpo;  // name or id
  std::string name;
  std::string desc;
  // Stays "false" unless --default is given. gpoAdd stores true only for the exact string "true",
  // and the IsMember check below refuses anything other than "true" or "false".
  std::string defaultValue = "false";
  std::vector<std::string> groups;
};

// Builds the id/name/default object that add, list, show, allow and disallow all start from. When
// the record has no gpodefault field, boolField yields nothing and "default" becomes a null Json
// rather than false.
Json policySummary(const AuthData& rec, const uuid& id) {
  Json obj = jsonObject();
  put(obj.get(), "id", id.c_str());
  put(obj.get(), "name", textOr(rec, "gponame"));
  std::optional<bool> value = boolField(rec, "gpodefault");
  // For example, gpodefault true gives "default": true, and a missing field gives "default": null.
  put(obj.get(), "default", value ? Json(json_object_new_boolean(*value)) : Json());
  return obj;
}

void gpoAdd(Context& ctx, const GpoArgs& a) {
  checkNewName(kPolicy, a.name);
  AuthBackend& db = ctx.creatingDb();
  uuid id;
  id.generate();
  PolicyRecord policy(id);
  policy.setName(a.name.c_str());
  policy.setDesc(a.desc.c_str());
  policy.setGpoValue(a.defaultValue == "true");
  // The output comes from the in-memory record just built, so nothing is read back after the
  // create.
  Gpo::create(db, &policy);
  emitAdded(ctx, kPolicy, id, a.name, policySummary(policy, id));
}

void gpoList(Context& ctx) {
  AuthBackend& db = ctx.db();
  Listing listing;
  forEachEntity(db, kPolicy, [&](const uuid& id, const AuthData& rec) {
    Json row = policySummary(rec, id);
    // Gives only the number of allowed groups; gpoShow resolves their names.
    put(row.get(), "allowed_groups", static_cast<int64_t>(idListField(rec, "gpoallowed").size()));
    put(row.get(), "description", textOr(rec, "gpodesc"));
    listing.add(textOr(rec, "gponame"), std::move(row));
  });
  listing.emit(ctx, "no policies");
}

void gpoShow(Context& ctx, const GpoArgs& a) {
  AuthBackend& db = ctx.db();
  uuid id;
  std::unique_ptr<AuthData> rec = loadNamed(db, kPolicy, a.gpo, id, ctx.options.byId);
  Json obj = policySummary(*rec, id);
  put(obj.get(), "description", textOr(*rec, "gpodesc"));
  // namedRows turns each stored group id into a row for that group.
  put(obj.get(), "allowed_groups", namedRows(db, kGroup, idListField(*rec, "gpoallowed")));
  emit(ctx, obj.get());
}

// Adds (or removes) every group named to the policy's allowed list; one write, all or nothing.
void gpoChangeAllowed(Context& ctx, const GpoArgs& a, bool allow) {
  AuthBackend& db = ctx.db();
  // The exclusive hold covers the whole sequence of reading the allowed list, checking it and
  // writing it back.
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  storeBuiltinPolicies(db);  // so that a built-in's id names it before the first login
  uuid pid = findEntity(db, kPolicy, a.gpo, ctx.options.byId);
  auto policy = loadEntity<Gpo, PolicyRecord>(db, kPolicy, pid);
  std::string policyName = textOr(*policy, "gponame");
  // This is a local copy. Every CommandError below is thrown before setAllowed and edit run, so a
  // bad group anywhere in the list leaves the stored policy as it was.
  std::vector<uuid> allowed = idListField(*policy, "gpoallowed");
  std::string which;
  // A group named twice also fails. On allow, the first pass pushes its id and the second pass
  // finds it and throws. On disallow, the first pass erases it and the second pass does not find
  // it.
  for (const std::string& group : a.groups) {
    uuid gid = findEntity(db, kGroup, group, ctx.options.byId);
    std::string name = printable(nameOf(db, kGroup, gid));
    auto at = std::find(allowed.begin(), allowed.end(), gid);
    if (allow && at != allowed.end())
      throw CommandError("group '" + name + "' is already in the allowed list of policy '" + printable(policyName) + "'");
    if (!allow && at == allowed.end())
      throw CommandError("group '" + name + "' is not in the allowed list of policy '" + printable(policyName) + "'");
    if (allow)
      allowed.push_back(gid);
    else
      allowed.erase(at);
    // Joins the printable names for the message, for example "a" then "a, b".
    which += (which.empty() ? "" : ", ") + name;
  }
  policy->setAllowed(allowed);
  Gpo::edit(db, *policy);
  // Built from the edited in-memory policy, so the output shows the new allowed list without
  // reloading it.
  Json obj = policySummary(*policy, pid);
  put(obj.get(), "allowed_groups", namedRows(db, kGroup, allowed));
  emit(ctx, obj.get(),
       (allow ? "policy " + printable(policyName) + " now allowed for members of " + which
              : "policy " + printable(policyName) + " no longer allowed for members of " + which));
}

}  // namespace

void addGpoCommands(CLI::App& app, Context& ctx, Action& action) {
  // require_subcommand(1) makes a bare "gpo" a usage error.
  CLI::App* gpo = app.add_subcommand("gpo", "Manage group policies")->require_subcommand(1);
  // Each lambda captures the shared pointer by value, so the arguments outlive this function until
  // the subcommand runs.
  auto a = std::make_shared<GpoArgs>();

  CLI::App* add = gpo->add_subcommand("add", "Add a policy: its default holds for every user");
  add->add_option("name", a->name, "Policy name")->required();
  add->add_option("--desc", a->desc, "Description");
  // With capture_default_str, the initial "false" appears as the default in the help.
  add->add_option("--default", a->defaultValue, "Value for users in no allowed group")
      ->check(CLI::IsMember({"true", "false"}))
      ->capture_default_str();
  onRun(add, action, [&ctx, a] { gpoAdd(ctx, *a); });

  CLI::App* list = gpo->add_subcommand("list", "List policies");
  onRun(list, action, [&ctx] { gpoList(ctx); });

  CLI::App* show = gpo->add_subcommand("show", "Show a policy and its allowed groups");
  show->add_option("gpo", a->gpo, "Name or id")->required();
  onRun(show, action, [&ctx, a] { gpoShow(ctx, *a); });

  // The allow and disallow subcommands both run gpoChangeAllowed and differ only in its flag.
  CLI::App* allow = gpo->add_subcommand("allow", "Give members of groups the opposite of the default");
  allow->add_option("gpo", a->gpo, "Name or id")->required();
  allow->add_option("groups", a->groups, "Group names or ids")->required();
  onRun(allow, action, [&ctx, a] { gpoChangeAllowed(ctx, *a, true); });

  CLI::App* disallow = gpo->add_subcommand("disallow", "Take groups off a policy's allowed list");
  disallow->add_option("gpo", a->gpo, "Name or id")->required();
  disallow->add_option("groups", a->groups, "Group names or ids")->required();
  onRun(disallow, action, [&ctx, a] { gpoChangeAllowed(ctx, *a, false); });

  CLI::App* rm = gpo->add_subcommand("rm", "Remove a policy");
  rm->add_option("gpo", a->gpo, "Name or id")->required();
  // No cleanup hook is passed here, unlike group rm.
  onRun(rm, action, [&ctx, a] { removeEntity<Gpo>(ctx, kPolicy, a->gpo); });
}

}  // namespace ostrel::cli
