// Cluster sessions: the node's cache in front of the sessions of the block cluster.

#include "cluster_session.h"

#include <memory>

#include "cluster_node.h"

namespace ostrel {

namespace {

Cluster* usableCluster() {
  Cluster* c = g_Cluster;
  return c != nullptr && c->isRunning() ? c : nullptr;
}

// A record rebuilt from a fetched block, created now.
std::unique_ptr<SessionData> fetchRecord(Cluster& cluster, const uuid& sessionid) {
  uuid sid, uid, did;
  std::vector<uuid> members;
  std::string username;
  std::vector<std::pair<uuid, bool>> results;
  if (!cluster.fetchSessionBySid(sessionid, sid, uid, did, members, username, results)) return nullptr;
  // The cache is keyed by the id asked for; a block that names another session is not it.
  if (sid != sessionid) return nullptr;
  auto record = std::make_unique<SessionData>(sid, uid, did, members);
  record->_username = username;
  record->setGPOResults(results);
  return record;
}

}  // namespace

ClusterSession::~ClusterSession() { ClusterSession::clear(); }

const SessionData* ClusterSession::addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) throw AuthBackendError("cluster not ready — please try again later");
  if (cluster->isCritical()) throw AuthBackendError("cluster critical — too few nodes online, please try again later");
  std::unique_ptr<SessionData> created(createSessionData(backend, domainid, userid));
  SessionData* record = created.get();
  {
    std::lock_guard<std::mutex> hold(_lock);
    replaceLocal(created.release());
  }
  cluster->pushSession(*record);
  return record;
}

const SessionData* ClusterSession::getSession(const uuid& sessionid) {
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (SessionData* cached = findLocal(sessionid)) return cached;
  }
  if (cluster->isCritical()) return nullptr;
  std::unique_ptr<SessionData> fetched = fetchRecord(*cluster, sessionid);
  if (!fetched) return nullptr;
  std::lock_guard<std::mutex> hold(_lock);
  SessionData* record = fetched.release();
  replaceLocal(record);
  return record;
}

void ClusterSession::remSession(const uuid& sessionid) {
  if (Cluster* cluster = usableCluster()) {
    try {
      cluster->removeSessionBySid(sessionid);
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> hold(_lock);
  removeLocal(sessionid);
  freeRetired(&sessionid);
}

void ClusterSession::relSession(AuthBackend& backend, const uuid& sessionid) {
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) throw AuthBackendError("reload session: cluster not available");
  std::unique_ptr<SessionData> fetched = fetchRecord(*cluster, sessionid);
  if (!fetched) throw AuthBackendError("reload session: sessionid not found !");
  reloadSessionData(backend, fetched.get());
  try {
    cluster->pushSession(*fetched);
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(_lock);
  replaceLocal(fetched.release());
}

void ClusterSession::listSessions(std::vector<SessionInfo>& out) {
  out.clear();
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) return;
  std::vector<Cluster::SessionInfo> found;
  cluster->listAllSessions(found);
  out.reserve(found.size());
  for (Cluster::SessionInfo& s : found) out.push_back({s.sid, s.uid, s.did, std::move(s.username)});
}

void ClusterSession::clear() {
  LocalSession::clear();
  std::lock_guard<std::mutex> hold(_lock);
  freeRetired(nullptr);
}

void ClusterSession::replaceLocal(SessionData* record) {
  auto found = _sessions.find(record->_sid);
  if (found != _sessions.end() && found->second != record) {
    _retired.emplace(found->first, found->second);
    found->second = record;
    return;
  }
  appendLocal(record);
}

void ClusterSession::freeRetired(const uuid* sid) {
  if (sid == nullptr) {
    for (auto& [id, record] : _retired) delete record;
    _retired.clear();
    return;
  }
  auto [first, last] = _retired.equal_range(*sid);
  for (auto it = first; it != last; ++it) delete it->second;
  _retired.erase(first, last);
}

}  // namespace ostrel
