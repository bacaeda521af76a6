// Session records, their creation from the directory, and the in-memory session manager.

#include "session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "clock.h"
#include "gpo.h"
#include "gpo_default.h"
#include "group.h"
#include "index.h"
#include "login_view.h"
#include "stream_layout.h"
#include "user.h"

namespace ostrel {

SessionData _Sessionempty;
std::mutex _SessionLock;

namespace {

constexpr auto kLifetime = std::chrono::hours(24);
constexpr auto kSweepInterval = std::chrono::seconds(60);

std::atomic<SessionClockFn> g_sessionClock{nullptr};

// Appends results after tail, filling the head first while it holds none; returns the new tail.
SessionData::GPOResult* appendResult(SessionData::GPOResult* tail, const uuid& id, bool value) {
  if (!tail->GPOId.empty()) {
    tail->next = new SessionData::GPOResult();
    tail = tail->next;
  }
  tail->GPOId = id;
  tail->GPORes = value;
  return tail;
}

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

void SessionData::getGPOResults(std::vector<std::pair<uuid, bool>>& out) const {
  out.clear();
  for (const GPOResult* node = &_GPOResult; node != nullptr; node = node->next)
    if (!node->GPOId.empty()) out.emplace_back(node->GPOId, node->GPORes);
}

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

SessionData* createSessionData(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  std::unique_ptr<SessionData> session;
  SessionData::GPOResult* tail = nullptr;
  {
    // One shared section: a consistent view of the directory, and one lock instead of one per
    // entity read.
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    backend.getIndex().refreshIfStale(backend);
    std::string username = readUsername(backend, userid);
    std::shared_ptr<const LoginView> view = LoginView::of(backend);
    std::vector<uuid> members;
    view->memberGroups(userid, members);
    uuid sid;
    sid.generate();
    session = std::make_unique<SessionData>(sid, userid, domainid, std::move(members));
    session->_username = std::move(username);

    tail = &session->_GPOResult;
    for (const LoginView::Policy& policy : view->policies()) {
      const bool value = LoginView::evaluate(policy, session->_members);
      tail = appendResult(tail, policy.id, value);
      session->_gpoIndex[policy.id] = value;
    }
  }

  // Built-in policies the database does not store yet take their default and are stored, each
  // in its own exclusive section, so that one that fails to store leaves nothing behind.
  for (int row = 0; gpo_default[row][0] != nullptr; ++row) {
    const uuid id{std::string(gpo_default[row][0])};
    if (session->_gpoIndex.count(id) != 0) continue;
    const bool value = std::strcmp(gpo_default[row][3], "true") == 0;
    tail = appendResult(tail, id, value);
    session->_gpoIndex[id] = value;
    try {
      GpoData policy(id);
      policy.setName(gpo_default[row][1]);
      policy.setDesc(gpo_default[row][2]);
      policy.setGpoValue(value);
      Gpo::create(backend, &policy);
    } catch (...) {
      // The session carries the default whether or not the policy could be stored.
    }
  }
  return session.release();
}

void reloadSessionData(AuthBackend& backend, SessionData* cursess) {
  if (cursess == nullptr) throw AuthBackendError("reload session: no session given!");
  std::string username;
  std::vector<uuid> members;
  {
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    backend.getIndex().refreshIfStale(backend);
    username = readUsername(backend, cursess->_uid);
    LoginView::of(backend)->memberGroups(cursess->_uid, members);
  }
  cursess->_members = std::move(members);
  cursess->_username = std::move(username);
}

// ---- LocalSession ----

LocalSession::~LocalSession() { LocalSession::clear(); }

const SessionData* LocalSession::addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    cleanupExpired();
    for (auto& [sid, record] : _sessions)
      if (record->_uid == userid && record->_did == domainid) return record;
  }
  std::unique_ptr<SessionData> created(createSessionData(backend, domainid, userid));
  std::lock_guard<std::mutex> hold(_lock);
  SessionData* record = created.get();
  appendLocal(record);
  created.release();
  return record;
}

void LocalSession::relSession(AuthBackend& backend, const uuid& sessionid) {
  std::lock_guard<std::mutex> hold(_lock);
  SessionData* record = findLocal(sessionid);
  if (record == nullptr) throw AuthBackendError("reload session: sessionid not found !");
  reloadSessionData(backend, record);
}

const SessionData* LocalSession::getSession(const uuid& sessionid) {
  std::lock_guard<std::mutex> hold(_lock);
  cleanupExpired();
  return findLocal(sessionid);
}

void LocalSession::remSession(const uuid& sessionid) {
  std::lock_guard<std::mutex> hold(_lock);
  removeLocal(sessionid);
}

void LocalSession::listSessions(std::vector<SessionInfo>& out) {
  std::lock_guard<std::mutex> hold(_lock);
  cleanupExpired();
  out.clear();
  out.reserve(_sessions.size());
  for (const auto& [sid, record] : _sessions) out.push_back({record->_sid, record->_uid, record->_did, record->_username});
}

void LocalSession::clear() {
  std::lock_guard<std::mutex> hold(_lock);
  for (auto& [sid, record] : _sessions) delete record;
  _sessions.clear();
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
  auto found = _sessions.find(sid);
  if (found == _sessions.end()) return;
  delete found->second;
  _sessions.erase(found);
}

void LocalSession::cleanupExpired() {
  const SessionTime now = sessionNow();
  if (std::chrono::duration_cast<std::chrono::seconds>(now - _lastCleanup) < kSweepInterval) return;
  _lastCleanup = now;
  for (auto it = _sessions.begin(); it != _sessions.end();) {
    if (std::chrono::duration_cast<std::chrono::hours>(now - it->second->_created) >= kLifetime) {
      delete it->second;
      it = _sessions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ostrel
