// Cluster sessions: the node's cache in front of the sessions of the block cluster.

#include "cluster_session.h"
#include "session_registry.h"

#include <algorithm>
#include <memory>

#include "cluster_node.h"

namespace ostrel {

namespace {

// Reads g_Cluster once, so the null check and isRunning test the same pointer; callers take a null
// result as a cluster that cannot be used now.
Cluster* usableCluster() {
  Cluster* c = g_Cluster;
  return c != nullptr && c->isRunning() ? c : nullptr;
}

// Builds a fresh heap record from the set's copy; the caller owns it until it is cached, at which
// point the cache or the retired list owns it.
std::unique_ptr<SessionData> recordOf(const Cluster::SessionInfo& info) {
  auto record = std::make_unique<SessionData>(info.sid, info.uid, info.did, info.members);
  record->_username = info.username;
  record->setGPOResults(info.gpo_results);
  return record;
}

// What the set holds of the session: found (record filled), absent or unreadable.
Cluster::SessionLookup fetchRecord(Cluster& cluster, const uuid& sessionid, std::unique_ptr<SessionData>& record) {
  // The record is filled only on found; on absent or unreadable it is left as the caller passed
  // it, which is null in every caller here.
  Cluster::SessionInfo info;
  const Cluster::SessionLookup found = cluster.lookupSession(sessionid, info);
  if (found == Cluster::SessionLookup::found) record = recordOf(info);
  return found;
}

// The session id is not compared, since both records were looked up by the same id; GPO results
// must match in the order getGPOResults yields them.
bool sameContent(const SessionData& a, const SessionData& b) {
  if (a._uid != b._uid || a._did != b._did || a._members != b._members || a._username != b._username) return false;
  std::vector<std::pair<uuid, bool>> ra, rb;
  a.getGPOResults(ra);
  b.getGPOResults(rb);
  return ra == rb;
}

}  // namespace

ClusterSession::~ClusterSession() {
  // Out of the process's list first: a directory change on another thread must not reach this
  // manager while it is being taken apart.
  sessions::withdraw(this);
  ClusterSession::clear();
}

void ClusterSession::setRecheckInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> hold(_lock);
  // A negative interval clamps to 0, which makes every getSession ask the set.
  _recheck = std::max(interval, std::chrono::milliseconds(0));
}

void ClusterSession::setCacheCapacity(size_t records) {
  std::lock_guard<std::mutex> hold(_lock);
  // Kept at least 1; with 0, the eviction loop in cacheLocal would push out the record it had just
  // added.
  _capacity = std::max<size_t>(records, 1);
}

const SessionData* ClusterSession::addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) throw AuthBackendError("cluster not ready — please try again later");
  if (cluster->isCritical()) throw AuthBackendError("cluster critical — too few nodes online, please try again later");
  std::unique_ptr<SessionData> created(createSessionData(backend, domainid, userid));
  // The raw pointer stays valid after the lock is released, because the cache, or the retired list
  // for kRetiredGrace, owns the record.
  SessionData* record = created.get();
  {
    std::lock_guard<std::mutex> hold(_lock);
    cacheLocal(created.release(), sessionNow());
  }
  cluster->pushSession(*record);
  return record;
}

const SessionData* ClusterSession::getSession(const uuid& sessionid) {
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(_lock);
    const SessionTime now = sessionNow();
    // Expired retired records are also freed on reads, so _retired does not grow while nothing is
    // cached.
    freeExpiredRetired(now);
    if (SessionData* cached = findLocal(sessionid)) {
      const CacheEntry& entry = _entries.at(sessionid);
      // With the default 1000 ms, a record checked 400 ms ago is served from the cache; at 1200 ms
      // the call falls through and asks the set.
      if (now - entry.checked < _recheck) {
        touch(sessionid);
        return cached;
      }
    }
  }
  // Not cached, or its check is due: the set decides. A node that cannot ask it refuses.
  if (cluster->isCritical()) return nullptr;
  std::unique_ptr<SessionData> fetched;
  // The fetch runs without _lock, so cache hits on other threads do not wait on the network.
  const Cluster::SessionLookup found = fetchRecord(*cluster, sessionid, fetched);
  std::lock_guard<std::mutex> hold(_lock);
  const SessionTime now = sessionNow();
  // dropLocal retires the record rather than freeing it, so pointers already handed out stay valid
  // for kRetiredGrace.
  if (found == Cluster::SessionLookup::absent) {
    dropLocal(sessionid, now);  // removed elsewhere, or past its lifetime
    return nullptr;
  }
  // The cached record keeps its old checked time, so the next call asks the set again; until the
  // set answers, the session is refused.
  if (found == Cluster::SessionLookup::unreadable) return nullptr;  // kept for a later check
  SessionData* cached = findLocal(sessionid);
  // When the content is unchanged, the pointer handed out earlier stays current and only its check
  // time moves; the fetched copy is freed when it goes out of scope.
  if (cached != nullptr && sameContent(*cached, *fetched)) {
    _entries.at(sessionid).checked = now;
    touch(sessionid);
    return cached;
  }
  // Otherwise the fetched copy replaces any cached record of this id, including one another thread
  // cached during the fetch; the older record is retired.
  SessionData* record = fetched.release();
  cacheLocal(record, now);
  return record;
}

void ClusterSession::remSession(const uuid& sessionid) {
  if (Cluster* cluster = usableCluster()) {
    try {
      // Removal from the set is best effort; the local drop goes ahead even if it fails.
      cluster->removeSessionBySid(sessionid);
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> hold(_lock);
  dropLocal(sessionid, sessionNow());
  // Frees every retired copy of this id at once, the one just dropped included, so the caller's
  // pointers to this session end here.
  freeRetired(&sessionid);
}

void ClusterSession::relSession(AuthBackend& backend, const uuid& sessionid) {
  Cluster* cluster = usableCluster();
  if (cluster == nullptr) throw AuthBackendError("reload session: cluster not available");
  std::unique_ptr<SessionData> fetched;
  // Absent and unreadable both throw; only a confirmed record is reloaded.
  if (fetchRecord(*cluster, sessionid, fetched) != Cluster::SessionLookup::found)
    throw AuthBackendError("reload session: sessionid not found !");
  reloadSessionData(backend, fetched.get());
  try {
    // A failed push is swallowed; the reloaded record is still cached here.
    cluster->pushSession(*fetched);
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(_lock);
  cacheLocal(fetched.release(), sessionNow());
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

size_t ClusterSession::remUserSessions(const uuid& userid) {
  std::vector<uuid> ended;
  if (Cluster* cluster = usableCluster()) {
    std::vector<Cluster::SessionInfo> found;
    try {
      cluster->listLiveSessions(found);
    } catch (const std::exception& e) {
      // Thrown before any remSession runs, so a listing that is not whole removes nothing on any
      // node.
      throw AuthBackendError(std::string("the sessions of the node set cannot be listed: ") + e.what());
    }
    for (const Cluster::SessionInfo& s : found)
      if (s.uid == userid) ended.push_back(s.sid);
  }
  {
    // Sessions cached here but not (yet) written to the set end as well.
    std::lock_guard<std::mutex> hold(_lock);
    for (const auto& [sid, record] : _sessions)
      if (record->_uid == userid && std::find(ended.begin(), ended.end(), sid) == ended.end()) ended.push_back(sid);
  }
  // remSession takes _lock itself, so it is called only after the block above has released the
  // mutex. The count includes ids whose removal from the set failed.
  for (const uuid& sid : ended) remSession(sid);
  return ended.size();
}

void ClusterSession::clear() {
  std::lock_guard<std::mutex> hold(_lock);
  // Cached records are deleted outright, not retired, so every pointer handed out becomes invalid.
  for (auto& [sid, record] : _sessions) delete record;
  _sessions.clear();
  _entries.clear();
  _lru.clear();
  freeRetired(nullptr);
}

size_t ClusterSession::cachedRecords() {
  std::lock_guard<std::mutex> hold(_lock);
  return _sessions.size();
}

size_t ClusterSession::retiredRecords() {
  std::lock_guard<std::mutex> hold(_lock);
  return _retired.size();
}

void ClusterSession::cacheLocal(SessionData* record, SessionTime now) {
  freeExpiredRetired(now);
  // Any older record of the same id is retired before the new one is added, so the id has only one
  // cached record.
  dropLocal(record->_sid, now);
  appendLocal(record);
  _lru.push_front(record->_sid);
  // The stored list iterator stays valid while other nodes are spliced or erased. For example,
  // with capacity 2 a third record pushes out the least recently used one.
  _entries[record->_sid] = CacheEntry{now, _lru.begin()};
  while (_sessions.size() > _capacity) dropLocal(_lru.back(), now);
}

void ClusterSession::dropLocal(const uuid& sid, SessionTime now) {
  auto found = _sessions.find(sid);
  if (found == _sessions.end()) return;
  // Appended at the back, which keeps _retired oldest first as long as now never goes backward;
  // freeExpiredRetired depends on that order.
  _retired.push_back(Retired{now, sid, found->second});
  _sessions.erase(found);
  auto entry = _entries.find(sid);
  if (entry != _entries.end()) {
    _lru.erase(entry->second.use);
    _entries.erase(entry);
  }
}

void ClusterSession::touch(const uuid& sid) {
  auto entry = _entries.find(sid);
  if (entry == _entries.end()) return;
  // splice moves the node to the front without invalidating the iterator stored in the entry.
  _lru.splice(_lru.begin(), _lru, entry->second.use);
}

void ClusterSession::freeRetired(const uuid* sid) {
  std::deque<Retired> kept;
  for (Retired& r : _retired) {
    if (sid == nullptr || r.sid == *sid) delete r.record;
    else kept.push_back(r);
  }
  _retired.swap(kept);
}

void ClusterSession::freeExpiredRetired(SessionTime now) {
  // Stops at the first entry younger than the grace period. For example, a record retired at t=10
  // s is freed once now reaches 70 s.
  while (!_retired.empty() && now - _retired.front().at >= kRetiredGrace) {
    delete _retired.front().record;
    _retired.pop_front();
  }
}

}  // namespace ostrel
