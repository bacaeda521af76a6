// Session records, their creation from the directory, and the in-memory session manager.

#include "session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>

#include "clock.h"
#include "gpo.h"
#include "gpo_default.h"
#include "group.h"
#include "index.h"
#include "login_view.h"
#include "session_registry.h"
#include "stream_layout.h"
#include "user.h"

namespace ostrel {

SessionData _Sessionempty;
std::mutex _SessionLock;

namespace {

// The age is truncated to whole hours before this comparison, so a record expires only once it is
// at least 24 full hours old; at 23 h 59 min it stays.
constexpr auto kLifetime = std::chrono::hours(24);
constexpr auto kSweepInterval = std::chrono::seconds(60);

// Null selects the real steady clock; the release store in setSessionClock pairs with the acquire
// load in sessionNow.
std::atomic<SessionClockFn> g_sessionClock{nullptr};

// Loads the user's record from the first record position; the name is copied into a std::string
// before user goes out of scope.
std::string readUsername(AuthBackend& backend, const uuid& userid) {
  class UserData user(userid);
  size_t pos = layout::kFirstRecord;
  User::info(backend, user, pos);
  return user.getUsername();
}

}  // namespace

SessionTime sessionNow() {
  SessionClockFn clock = g_sessionClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Clock::real().steadyNow();
}

void setSessionClock(SessionClockFn clock) { g_sessionClock.store(clock, std::memory_order_release); }

// ---- SessionData ----

SessionData::GPOResult::~GPOResult() { freeRest(); }

void SessionData::GPOResult::freeRest() {
  // Detaching next first makes this node a lone head, and each later node is deleted in this loop
  // rather than by nested destructors.
  GPOResult* rest = next;
  next = nullptr;
  while (rest != nullptr) {
    GPOResult* after = rest->next;
    rest->next = nullptr;  // so that its destructor frees nothing
    delete rest;
    rest = after;
  }
}

SessionData::SessionData() : _created(sessionNow()), _lastClusterSync(_created) {}

SessionData::SessionData(const uuid& sid, const uuid& uid, const uuid& did, const std::vector<uuid>& members)
    : SessionData() {
  _sid = sid;
  _uid = uid;
  _did = did;
  _members = members;
}

SessionData::SessionData(const SessionData& src) : SessionData() { copyFrom(src); }

SessionData::SessionData(const SessionData* src) : SessionData() {
  if (src != nullptr) copyFrom(*src);
}

// The head is embedded in the record, so the source head's values land in this head and a node is
// allocated only for each later source node: a three-node chain costs two allocations. Only
// constructors call this, on a head with no rest; _created and _next are not copied.
void SessionData::copyFrom(const SessionData& src) {
  _members = src._members;
  _sid = src._sid;
  _uid = src._uid;
  _did = src._did;
  _username = src._username;
  _gpoIndex = src._gpoIndex;
  GPOResult* tail = &_GPOResult;
  for (const GPOResult* node = &src._GPOResult; node != nullptr; node = node->next) {
    if (node != &src._GPOResult) {
      tail->next = new GPOResult();
      tail = tail->next;
    }
    tail->GPOId = node->GPOId;
    tail->GPORes = node->GPORes;
  }
}

SessionData::~SessionData() { clear(); }

void SessionData::clear() {
  _sid.clear();
  _uid.clear();
  _did.clear();
  _members.clear();
  _next = nullptr;
}

bool SessionData::empty() const { return _uid.empty() && _sid.empty() && _did.empty() && _members.empty(); }

bool SessionData::isMemberOf(const uuid& gid) const {
  for (const uuid& member : _members)
    if (member == gid) return true;
  return false;
}

bool SessionData::checkGPO(const uuid& gpoid) const {
  auto found = _gpoIndex.find(gpoid);
  return found != _gpoIndex.end() && found->second;
}

void SessionData::getMembers(std::vector<uuid>& out) const { out = _members; }

// Nil ids are skipped, so a head that never received a result gives an empty list.
void SessionData::getGPOResults(std::vector<std::pair<uuid, bool>>& out) const {
  out.clear();
  for (const GPOResult* node = &_GPOResult; node != nullptr; node = node->next)
    if (!node->GPOId.empty()) out.emplace_back(node->GPOId, node->GPORes);
}

// The chain is cut back to its head and rebuilt, and the map is rebuilt from the same input. For
// {(A,true),(B,false),(A,false)} the chain reads A,B,A while the map holds A to false and B to
// false. For an empty input the head stays nil and the map stays empty.
void SessionData::setGPOResults(const std::vector<std::pair<uuid, bool>>& results) {
  _GPOResult.freeRest();
  _GPOResult.GPOId.clear();
  _GPOResult.GPORes = false;
  _gpoIndex.clear();
  GPOResult* tail = &_GPOResult;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) {
      tail->next = new GPOResult();
      tail = tail->next;
    }
    tail->GPOId = results[i].first;
    tail->GPORes = results[i].second;
  }
  for (const auto& [id, value] : results) _gpoIndex[id] = value;
}

// ---- Building records from the directory ----

namespace {

// What a login reads from the directory, in one shared section.
struct DirectoryRead {
  size_t revision = 0;  // the image's revision when the section began: the read is not older
  std::string username;
  std::vector<uuid> members;
  std::vector<std::pair<uuid, bool>> results;  // stored policies, evaluated
};

// Every value is taken inside one shared guard, so the revision, name, memberships and policy
// values all come from the same committed image.
DirectoryRead readDirectory(AuthBackend& backend, const uuid& userid) {
  DirectoryRead read;
  // One shared section: a consistent view of the directory, and one lock instead of one per
  // entity read.
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  read.revision = backend.getRevesion();
  backend.getIndex().refreshIfStale(backend);
  read.username = readUsername(backend, userid);
  std::shared_ptr<const LoginView> view = LoginView::of(backend);
  view->memberGroups(userid, read.members);
  for (const LoginView::Policy& policy : view->policies())
    read.results.emplace_back(policy.id, LoginView::evaluate(policy, read.members));
  return read;
}

// Adds the built-in policies the directory does not store, each with its default; with store,
// each is stored too, in its own exclusive section, so that one that fails to store leaves
// nothing behind. Returns how many were stored.
size_t addBuiltInPolicies(AuthBackend& backend, std::vector<std::pair<uuid, bool>>& results, bool store) {
  size_t stored = 0;
  // Rows are read until one whose first column is null. Column 1 becomes the name, column 2 the
  // description and column 3 the default, which is true only for the exact text "true".
  for (int row = 0; gpo_default[row][0] != nullptr; ++row) {
    const uuid id{std::string(gpo_default[row][0])};
    // An id already present from a stored policy keeps its evaluated value.
    if (std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.first == id; })) continue;
    const bool value = std::strcmp(gpo_default[row][3], "true") == 0;
    results.emplace_back(id, value);
    if (!store) continue;
    try {
      GpoData policy(id);
      policy.setName(gpo_default[row][1]);
      policy.setDesc(gpo_default[row][2]);
      policy.setGpoValue(value);
      Gpo::create(backend, &policy);
      ++stored;
    } catch (...) {
      // The session carries the default whether or not the policy could be stored.
    }
  }
  return stored;
}

// createSessionData, and the revision of the directory the record shows.
SessionData* buildSession(AuthBackend& backend, const uuid& domainid, const uuid& userid, size_t& revision) {
  // revision gets the image revision of the read, raised below when only this login's own stores
  // followed it.
  DirectoryRead read = readDirectory(backend, userid);
  uuid sid;
  sid.generate();
  auto session = std::make_unique<SessionData>(sid, userid, domainid, std::move(read.members));
  session->_username = std::move(read.username);
  revision = read.revision;
  // Example: the read was at revision 40, two policies were stored and the revision is now 42, so
  // the record is stamped 42. At 43 another commit interleaved and 40 is kept. The test assumes
  // each stored policy advanced the revision by exactly one.
  if (size_t stored = addBuiltInPolicies(backend, read.results, true); stored > 0) {
    // The policies this login stored are what the record assumed; when nothing else was
    // committed meanwhile, the record shows the directory as it is after them.
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    const size_t after = backend.getRevesion();
    if (after == revision + stored) revision = after;
  }
  session->setGPOResults(read.results);
  return session.release();
}

// The database a backend opens, as the key of a session's origin.
std::string databaseOf(AuthBackend& backend) {
  // Equal for backends opening the same type, domain and options.
  return std::to_string(backend.getType()) + ':' + backend.getDomain() + '\n' + backend.getOptions();
}

size_t currentRevision(AuthBackend& backend) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  return backend.getRevesion();
}

}  // namespace

SessionData* createSessionData(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  size_t revision = 0;
  return buildSession(backend, domainid, userid, revision);
}

// Everything is read before any field is assigned, so an exception from the directory leaves
// cursess untouched. The built-in defaults are added without storing, and the policy results are
// replaced by the new evaluation along with the name and members.
void reloadSessionData(AuthBackend& backend, SessionData* cursess) {
  if (cursess == nullptr) throw InvalidInputError("reload session: no session given!");
  DirectoryRead read = readDirectory(backend, cursess->_uid);
  addBuiltInPolicies(backend, read.results, false);
  cursess->_members = std::move(read.members);
  cursess->_username = std::move(read.username);
  cursess->setGPOResults(read.results);
}

// ---- Session ----

size_t Session::remUserSessions(const uuid& userid) {
  std::vector<SessionInfo> all;
  listSessions(all);
  size_t ended = 0;
  for (const SessionInfo& info : all) {
    if (info.uid != userid) continue;
    remSession(info.sid);
    ++ended;
  }
  return ended;
}

namespace sessions {

namespace {
std::mutex g_managersMutex;
std::vector<Session*>& managers() {
  static std::vector<Session*>* all = new std::vector<Session*>();  // outlives static destructors
  return *all;
}
}  // namespace

void enroll(Session* manager) {
  std::lock_guard<std::mutex> hold(g_managersMutex);
  managers().push_back(manager);
}

void withdraw(Session* manager) {
  std::lock_guard<std::mutex> hold(g_managersMutex);
  auto& all = managers();
  all.erase(std::remove(all.begin(), all.end(), manager), all.end());
}

// The registry lock is held across every call, so no manager can withdraw while in use; each
// manager's own lock is taken inside, registry first. A failure for one user is logged and the
// others continue.
void endUserSessions(const std::vector<uuid>& users) {
  if (users.empty()) return;
  std::lock_guard<std::mutex> hold(g_managersMutex);
  for (Session* manager : managers()) {
    for (const uuid& user : users) {
      try {
        manager->remUserSessions(user);
      } catch (const std::exception& e) {
        std::cerr << "sessions: the sessions of user " << user.c_str() << " were not ended: " << e.what() << std::endl;
      }
    }
  }
}

}  // namespace sessions

// ---- LocalSession ----

LocalSession::LocalSession() { sessions::enroll(this); }

// Withdrawal comes first so endUserSessions cannot reach the object while it is being torn down;
// the qualified call avoids virtual dispatch inside a destructor.
LocalSession::~LocalSession() {
  sessions::withdraw(this);
  LocalSession::clear();
}

void LocalSession::setRetireGrace(std::chrono::seconds grace) {
  std::lock_guard<std::mutex> hold(_lock);
  _retireGrace = grace;
}

// A record matches on user, domain and database key, then on revision: exactly equal, or, with
// newer set, any later one. A session without an origin entry never matches.
SessionData* LocalSession::findMadeAt(const uuid& userid, const uuid& domainid, const Origin& origin, bool newer) {
  for (auto& [sid, record] : _sessions) {
    if (record->_uid != userid || record->_did != domainid) continue;
    auto made = _origins.find(sid);
    if (made == _origins.end() || made->second.database != origin.database) continue;
    if (made->second.revision == origin.revision || (newer && made->second.revision > origin.revision)) return record;
  }
  return nullptr;
}

// The origin is taken before the lock, and the first lookup reuses only a session built from
// exactly this revision: origin 42 reuses one made at 42 but not one made at 41.
const SessionData* LocalSession::addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  Origin origin{databaseOf(backend), currentRevision(backend)};
  {
    std::lock_guard<std::mutex> hold(_lock);
    cleanupExpired();
    if (SessionData* kept = findMadeAt(userid, domainid, origin, false)) return kept;
  }
  // Built outside the lock, since the directory reads may be slow; buildSession may raise
  // origin.revision to cover this login's own stores.
  std::unique_ptr<SessionData> created(buildSession(backend, domainid, userid, origin.revision));
  std::lock_guard<std::mutex> hold(_lock);
  // A login of the same user that ran beside this one and read the same directory, or a newer
  // one, has published its session: that one is the user's session.
  if (SessionData* kept = findMadeAt(userid, domainid, origin, true)) return kept;
  SessionData* record = created.get();
  appendLocal(record);
  created.release();
  _origins[record->_sid] = std::move(origin);
  return record;
}

// The copy is taken under the lock, the directory is read without it, and the new record is
// swapped in under the lock again. The old record is retired, not deleted, so pointers already
// handed out stay usable for the grace period.
void LocalSession::relSession(AuthBackend& backend, const uuid& sessionid) {
  std::unique_ptr<SessionData> fresh;
  const SessionData* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(_lock);
    old = findLocal(sessionid);
    if (old == nullptr) throw NotFoundError("reload session: sessionid not found !");
    fresh = std::make_unique<SessionData>(*old);
    fresh->_created = old->_created;  // a refresh does not extend the lifetime
    fresh->_lastClusterSync = old->_lastClusterSync;
  }
  Origin origin{databaseOf(backend), currentRevision(backend)};
  reloadSessionData(backend, fresh.get());
  std::lock_guard<std::mutex> hold(_lock);
  if (findLocal(sessionid) == nullptr) return;  // ended meanwhile: nothing to refresh
  retireLocal(sessionid);
  SessionData* record = fresh.release();
  appendLocal(record);
  _origins[sessionid] = std::move(origin);
}

const SessionData* LocalSession::getSession(const uuid& sessionid) {
  std::lock_guard<std::mutex> hold(_lock);
  cleanupExpired();
  return findLocal(sessionid);
}

void LocalSession::remSession(const uuid& sessionid) {
  std::lock_guard<std::mutex> hold(_lock);
  // Retired rather than deleted, so a pointer obtained from getSession stays valid for the grace
  // period.
  retireLocal(sessionid);
}

void LocalSession::listSessions(std::vector<SessionInfo>& out) {
  std::lock_guard<std::mutex> hold(_lock);
  cleanupExpired();
  out.clear();
  out.reserve(_sessions.size());
  for (const auto& [sid, record] : _sessions) out.push_back({record->_sid, record->_uid, record->_did, record->_username});
}

// Live and retired records are deleted at once with the grace ignored, so every pointer handed out
// becomes invalid.
void LocalSession::clear() {
  std::lock_guard<std::mutex> hold(_lock);
  for (auto& [sid, record] : _sessions) delete record;
  _sessions.clear();
  _origins.clear();
  freeRetired(true);
}

SessionData* LocalSession::findLocal(const uuid& sid) {
  auto found = _sessions.find(sid);
  return found == _sessions.end() ? nullptr : found->second;
}

void LocalSession::appendLocal(SessionData* record) {
  if (record == nullptr) return;
  // Callers remove an entry before they append one for the same id; should one remain, the
  // newer record replaces it rather than leaking it.
  SessionData*& slot = _sessions[record->_sid];
  if (slot != nullptr && slot != record) delete slot;
  slot = record;
}

void LocalSession::removeLocal(const uuid& sid) {
  _origins.erase(sid);
  auto found = _sessions.find(sid);
  if (found == _sessions.end()) return;
  delete found->second;
  _sessions.erase(found);
}

// The origin is erased too, so findMadeAt can no longer hand the retired record to a new login;
// the time stamp starts its grace.
void LocalSession::retireLocal(const uuid& sid) {
  _origins.erase(sid);
  auto found = _sessions.find(sid);
  if (found == _sessions.end()) return;
  _retiredRecords.push_back({found->second, sessionNow()});
  _sessions.erase(found);
}

// One predicate serves both the delete loop and remove_if, and now is fixed beforehand so both
// passes decide alike. With a 30-second grace, a record retired at t=100 s survives a call at 125
// s and is freed at 130 s.
void LocalSession::freeRetired(bool all) {
  const SessionTime now = sessionNow();
  auto expired = [&](const Retired& r) { return all || now - r.at >= _retireGrace; };
  for (Retired& r : _retiredRecords)
    if (expired(r)) delete r.record;
  _retiredRecords.erase(std::remove_if(_retiredRecords.begin(), _retiredRecords.end(), expired), _retiredRecords.end());
}

void LocalSession::cleanupExpired() {
  const SessionTime now = sessionNow();
  if (std::chrono::duration_cast<std::chrono::seconds>(now - _lastCleanup) < kSweepInterval) return;
  _lastCleanup = now;
  freeRetired(false);
  // Ids are collected first because retireLocal erases from _sessions, which would invalidate the
  // loop's iterators.
  std::vector<uuid> expired;
  for (const auto& [sid, record] : _sessions)
    if (std::chrono::duration_cast<std::chrono::hours>(now - record->_created) >= kLifetime) expired.push_back(sid);
  for (const uuid& sid : expired) retireLocal(sid);
}

}  // namespace ostrel
