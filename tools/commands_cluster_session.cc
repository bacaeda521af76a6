// ostrel session login|show|list|remove: sessions of a running node set. The command is a
// client of the set named by --peer (it serves nothing): login checks the password against
// --db, evaluates the session and writes its block, acknowledged by at least k nodes, before
// it prints the session id; the nodes' cluster sessions then find it by that id. Every wait on
// the set ends with --cluster-wait, as it does for a --cluster command (the same bound when both
// are given): a silent node costs a third of it at most.

#include <CLI/CLI.hpp>

#include "authenticate.h"
#include "cli.h"
#include "entities.h"
#include "node_set.h"
#include "output.h"
#include "secrets.h"

namespace ostrel::cli {

namespace {

struct SessionSetArgs {
  NodeSetOptions set;
  bool insecure = false;
  std::string user;
  std::string sid;
};

// A client of the node set: a node object that is never started, so it serves nothing and
// finds itself nowhere among the peers. Its waits on the set end with the run's --cluster-wait.
std::unique_ptr<Cluster> connect(Context& ctx, const SessionSetArgs& a) {
  ClusterConfig cfg = a.set.config(ctx);
  refuseUnprotectedPeers(cfg, a.insecure);
  cfg.bind_address = "127.0.0.1";
  cfg.port = 0;
  auto cluster = std::make_unique<Cluster>();
  cluster->setLogToStandardError(false);  // a failure is said in the command's one error line
  ctx.boundByWait(*cluster);
  cluster->init(cfg);
  refuseOtherLayout(*cluster);
  return cluster;
}

uuid sessionId(const std::string& text) {
  uuid id;
  if (!id.parse(text)) throw UsageError("\"" + text + "\" is not a session id");
  return id;
}

void login(Context& ctx, const SessionSetArgs& a) {
  // The session is evaluated once, by the login; the manager only holds it until it is written.
  LocalSession sessions;
  Authentication login = loginFromCommandLine(ctx, a.user, sessions);
  const SessionData* record = login.session;
  const uuid& uid = login.userid;
  std::unique_ptr<Cluster> cluster = connect(ctx, a);
  uuid sid;
  record->getSid(sid);
  const std::vector<unsigned char> block = SessionBlock::serialize(*record);
  try {
    cluster->getSessionReadClient()->store(sidGroupId(sid), block.data(), block.size());
  } catch (const std::exception& e) {
    throw CommandError(std::string("the session could not be written: ") + e.what());
  }
  Json obj = jsonObject();
  put(obj.get(), "session", sid.c_str());
  put(obj.get(), "user", record->getUsername());
  put(obj.get(), "user_id", uid.c_str());
  emit(ctx, obj.get());
}

// The live session of that id: a session removed, never written or past its lifetime is "not
// found"; a set that cannot answer fails with its reason.
Cluster::SessionInfo liveSession(Cluster& cluster, const uuid& wanted, const std::string& text) {
  Cluster::SessionInfo info;
  std::string problem;
  switch (cluster.lookupSession(wanted, info, &problem)) {
    case Cluster::SessionLookup::found:
      return info;
    case Cluster::SessionLookup::absent:
      throw CommandError("session " + text + " not found");
    case Cluster::SessionLookup::unreadable:
      break;
  }
  // A read only counts the nodes that did not answer; the status probe says why they did not.
  const std::string cause = whyUnreachable(cluster);
  throw CommandError("the session could not be read: " + problem + (cause.empty() ? "" : " (" + cause + ")"));
}

void show(Context& ctx, const SessionSetArgs& a) {
  const uuid wanted = sessionId(a.sid);
  std::unique_ptr<Cluster> cluster = connect(ctx, a);
  const Cluster::SessionInfo s = liveSession(*cluster, wanted, a.sid);
  Json obj = jsonObject();
  put(obj.get(), "session", s.sid.c_str());
  put(obj.get(), "user", s.username);
  put(obj.get(), "user_id", s.uid.c_str());
  put(obj.get(), "domain_id", s.did.c_str());
  std::vector<std::string> groups;
  for (const uuid& g : s.members) groups.push_back(g.c_str());
  put(obj.get(), "groups", sortedArray(std::move(groups)));
  Json policies = jsonArray();
  for (const auto& [id, value] : s.gpo_results) {
    Json row = jsonObject();
    put(row.get(), "id", id.c_str());
    put(row.get(), "result", value);
    push(policies.get(), std::move(row));
  }
  put(obj.get(), "policies", std::move(policies));
  emit(ctx, obj.get());
}

// Every live session of the set; fails when the set cannot give a whole listing.
std::vector<Cluster::SessionInfo> liveSessions(Cluster& cluster) {
  std::vector<Cluster::SessionInfo> sessions;
  try {
    cluster.listLiveSessions(sessions);
  } catch (const std::exception& e) {
    throw CommandError(std::string("the sessions could not be listed: ") + e.what());
  }
  return sessions;
}

void list(Context& ctx, const SessionSetArgs& a) {
  std::unique_ptr<Cluster> cluster = connect(ctx, a);
  const std::vector<Cluster::SessionInfo> sessions = liveSessions(*cluster);
  Listing listing;
  for (const Cluster::SessionInfo& s : sessions) {
    Json row = jsonObject();
    put(row.get(), "session", s.sid.c_str());
    put(row.get(), "user", s.username);
    put(row.get(), "user_id", s.uid.c_str());
    put(row.get(), "created_at", s.created_at);
    listing.add(s.username + s.sid.c_str(), std::move(row));
  }
  listing.emit(ctx, "no sessions");
}

void removeGroup(Cluster& cluster, const uuid& sid) {
  try {
    cluster.getSessionReadClient()->remove(sidGroupId(sid));
  } catch (const std::exception& e) {
    throw CommandError(std::string("the session could not be removed: ") + e.what());
  }
}

// Every session of the user of --db named (or, with --id, given) by a.user.
void removeUserSessions(Context& ctx, const SessionSetArgs& a) {
  const uuid uid = findEntity(ctx.db(), kUser, a.user, ctx.options.byId);
  std::unique_ptr<Cluster> cluster = connect(ctx, a);
  const std::vector<Cluster::SessionInfo> sessions = liveSessions(*cluster);
  Json removed = jsonArray();
  size_t count = 0;
  for (const Cluster::SessionInfo& s : sessions) {
    if (s.uid != uid) continue;
    removeGroup(*cluster, s.sid);
    push(removed.get(), std::string(s.sid.c_str()));
    ++count;
  }
  Json obj = jsonObject();
  put(obj.get(), "user_id", uid.c_str());
  put(obj.get(), "removed", std::move(removed));
  emit(ctx, obj.get(), std::to_string(count) + " session(s) of " + a.user + " removed");
}

void remove(Context& ctx, const SessionSetArgs& a) {
  if (a.sid.empty() == a.user.empty()) throw UsageError("session remove: give a session id or --user NAME, not both");
  if (!a.user.empty()) return removeUserSessions(ctx, a);
  const uuid sid = sessionId(a.sid);
  std::unique_ptr<Cluster> cluster = connect(ctx, a);
  // Removing what is not there is no success: the id was mistyped, or the session is over.
  liveSession(*cluster, sid, a.sid);
  removeGroup(*cluster, sid);
  Json obj = jsonObject();
  put(obj.get(), "removed", sid.c_str());
  emit(ctx, obj.get(), "session " + a.sid + " removed");
}

}  // namespace

void addClusterSessionCommands(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<SessionSetArgs>();
  CLI::App* group = app.add_subcommand("session", "Sessions of a running node set");
  group->require_subcommand(1);
  a->set.addTo(group);
  group->add_flag("--insecure", a->insecure, "Allow reaching peers of other machines without TLS and a client key");

  CLI::App* cmd = group->add_subcommand("login", "Log a user of --db in (password from standard input) and print the session id");
  cmd->add_option("user", a->user, "Name or id")->required();
  onRun(cmd, action, [&ctx, a] { login(ctx, *a); });

  cmd = group->add_subcommand("show", "Show a session by id");
  cmd->add_option("sid", a->sid, "Session id")->required();
  onRun(cmd, action, [&ctx, a] { show(ctx, *a); });

  cmd = group->add_subcommand("list", "List every session of the node set");
  onRun(cmd, action, [&ctx, a] { list(ctx, *a); });

  cmd = group->add_subcommand("remove", "Remove a session by id, or every session of a user of --db");
  cmd->add_option("sid", a->sid, "Session id");
  cmd->add_option("--user", a->user, "Remove every session of this user (name, or id with --id)");
  onRun(cmd, action, [&ctx, a] { remove(ctx, *a); });
}

}  // namespace ostrel::cli
