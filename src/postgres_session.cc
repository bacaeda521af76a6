// Sessions kept in PostgreSQL, cached per process and dropped on notification.

#include "postgres_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pg_client.h"
#include "postgres_backend.h"
#include "postgres_schema.h"
#include "session_block.h"

namespace ostrel {

using pg::Param;
using pg::Result;

namespace {

// Binds an id as its 16 raw bytes, the form in which the sid, uid and did columns are queried.
Param idParam(const uuid& id) { return Param::bytes(id.data(), 16); }

// The hex text of an id, used in notification payloads; idFromHex reads it back.
std::string hexOf(const uuid& id) { return pg::hexId(id.data()); }

// Accepts exactly 32 lowercase hex digits; any other length, or an uppercase or non-hex digit,
// returns false. applyNotification relies on that false to tell one session's payload from other
// payloads.
bool idFromHex(const std::string& hex, uuid& out) {
  if (hex.size() != 32) return false;
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    // Digit 2i is the high nibble of byte i: "a7" gives 10*16+7 = 167.
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  out = uuid(bytes);
  return true;
}

// The caller's current time filters out expired rows that no sweep has removed yet, so a read
// never returns them.
constexpr const char* kSelectSql = "SELECT record, expires_ms FROM ostrel_sessions WHERE sid = $1 AND expires_ms > $2";
// The newest live session of a user in a domain; addSession falls back to it when evaluating a new
// session throws.
constexpr const char* kUserSql =
    "SELECT record, expires_ms FROM ostrel_sessions WHERE uid = $1 AND did = $2 AND expires_ms > $3"
    " ORDER BY expires_ms DESC LIMIT 1";
// A login's one statement: the user's live session when there is one, else the new one stored.
constexpr const char* kInsertSql =
    "WITH live AS (SELECT record, expires_ms FROM ostrel_sessions WHERE uid = $2 AND did = $3 AND expires_ms > $7"
    " ORDER BY expires_ms DESC LIMIT 1),"
    " made AS (INSERT INTO ostrel_sessions (sid, uid, did, domain, record, expires_ms)"
    " SELECT $1, $2, $3, $4, $5, $6 WHERE NOT EXISTS (SELECT 1 FROM live) RETURNING expires_ms)"
    " SELECT record, expires_ms FROM live UNION ALL SELECT NULL, expires_ms FROM made";
// A notice sent outside a removal: after a reload (the session's hex id) or after ending a user's
// sessions ("u:" and the user's hex id).
constexpr const char* kNotifySql = "SELECT pg_notify($1, $2)";
// A removal and its notice in one transaction: others hear of it when it is committed.
constexpr const char* kRemoveSql =
    "WITH gone AS (DELETE FROM ostrel_sessions WHERE sid = $1) SELECT pg_notify($2, $3)";

}  // namespace

PostgresSession::PostgresSession(const std::string& conninfo, const Clock& clock, std::chrono::milliseconds lifetime,
                                 std::chrono::milliseconds statementTimeout)
    : _clock(clock),
      _lifetime(lifetime),
      _conn(std::make_unique<pg::PgConnection>(
          conninfo, statementTimeout.count() > 0 ? statementTimeout : PostgresBackend::defaultStatementTimeout())) {
  {
    std::lock_guard<std::mutex> lock(_lock);
    // _conn is used only under _lock; busyOnTimeout turns a statement timeout into BusyError.
    pg::busyOnTimeout([&] { pg::ensureSchema(*_conn); });
  }
  // The pipe must exist before the listener starts, since the listener polls its read end.
  if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw AuthBackendError("postgres session: no pipe for the listener");
  // The listener opens its own connection from the same string, with the timeout _conn actually
  // uses. Notifications are therefore never read on the connection that runs statements.
  _listener = std::thread(&PostgresSession::listenLoop, this, conninfo, _conn->statementTimeout());
  // A new manager starts with a cache it can trust, unless the listener cannot connect.
  for (int i = 0; i < 200 && !_listening; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// _stop is set before the byte is written, so the listener sees it when poll wakes. The join must
// come before the pipe ends it polls are closed.
PostgresSession::~PostgresSession() {
  _stop = true;
  (void)!::write(_wake[1], "x", 1);
  _listener.join();
  ::close(_wake[0]);
  ::close(_wake[1]);
  // LocalSession's destructor frees the cached records.
  for (SessionData* record : _retired) delete record;
}

// Milliseconds since the Unix epoch on the Clock's system time, the unit of expires_ms and
// _expires.
int64_t PostgresSession::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(_clock.systemNow().time_since_epoch()).count();
}

// Takes a record out of the cache without freeing it, because callers may still hold the pointer;
// it moves to _retired. An id that is not cached is ignored.
void PostgresSession::drop(const uuid& sid) {
  auto it = _sessions.find(sid);
  if (it == _sessions.end()) return;
  _retired.push_back(it->second);
  _sessions.erase(it);
  _expires.erase(sid);
}

// Ids are gathered first because drop erases from _sessions, the map being walked.
void PostgresSession::dropUser(const uuid& uid) {
  std::vector<uuid> gone;
  for (const auto& [sid, record] : _sessions)
    if (record->_uid == uid) gone.push_back(sid);
  for (const uuid& sid : gone) drop(sid);
}

void PostgresSession::dropAll() {
  std::vector<uuid> gone;
  for (const auto& entry : _sessions) gone.push_back(entry.first);
  for (const uuid& sid : gone) drop(sid);
}

// "u:" and 32 hex digits drops every cached session of that user, and 32 hex digits alone drop one
// session. Anything else empties the whole cache, so an unreadable notice sends reads to the
// database.
void PostgresSession::applyNotification(const std::string& payload) {
  uuid id;
  if (payload.rfind("u:", 0) == 0 && idFromHex(payload.substr(2), id)) dropUser(id);
  else if (idFromHex(payload, id)) drop(id);
  else dropAll();
}

// Runs until _stop. The cache is emptied and _listening set only after LISTEN succeeds, because
// removals made while nobody listened were never heard. Each poll waits at most 1 s on the socket
// and on the wake pipe.
void PostgresSession::listenLoop(std::string conninfo, std::chrono::milliseconds timeout) {
  pg::PgConnection conn(conninfo, timeout);
  while (!_stop) {
    try {
      if (!conn.connected()) {
        conn.ensure();
        conn.simple(std::string("LISTEN ") + pg::kSessionChannel);
        std::lock_guard<std::mutex> lock(_lock);
        dropAll();  // what was removed while nobody listened is unknown
        _listening = true;
      }
      pollfd fds[2] = {{conn.socket(), POLLIN, 0}, {_wake[0], POLLIN, 0}};
      // A timeout, a poll error or a stop goes back to the loop test; notifications are taken only
      // when something arrived.
      if (::poll(fds, 2, 1000) <= 0 || _stop) continue;
      auto notes = conn.takeNotifications();
      // Notifications are read before the lock is taken; only applying them to the cache needs it.
      std::lock_guard<std::mutex> lock(_lock);
      for (const auto& [channel, payload] : notes)
        if (channel == pg::kSessionChannel) applyNotification(payload);
    } catch (const std::exception&) {
      // Until it listens again, every read asks the database.
      _listening = false;
      // Closing makes the next round reconnect. The one-second wait on the wake pipe paces
      // reconnects and still ends early on stop.
      conn.close();
      pollfd wake{_wake[0], POLLIN, 0};
      ::poll(&wake, 1, 1000);
    }
  }
}

// A block SessionBlock cannot parse yields null; callers decide whether that is damage or a row to
// skip.
std::unique_ptr<SessionData> PostgresSession::decode(const std::string& bytes) const {
  uuid sid, uid, did;
  std::vector<uuid> members;
  std::string username;
  std::vector<std::pair<uuid, bool>> results;
  int64_t createdAt = 0;
  std::vector<unsigned char> block(bytes.begin(), bytes.end());
  if (!SessionBlock::deserialize(block, sid, uid, did, members, username, results, createdAt)) return nullptr;
  auto record = std::make_unique<SessionData>(sid, uid, did, members);
  record->_username = username;
  record->setGPOResults(results);
  return record;
}

// Any record already cached under the id is retired first, so the table holds one record per id.
SessionData* PostgresSession::cache(std::unique_ptr<SessionData> record, int64_t expiresMs) {
  drop(record->_sid);
  SessionData* raw = record.release();
  appendLocal(raw);
  _expires[raw->_sid] = expiresMs;
  return raw;
}

pg::Result PostgresSession::run(const char* name, const char* sql, const std::vector<pg::Param>& params) {
  return pg::busyOnTimeout([&] { return _conn->run(name, sql, params); });
}

void PostgresSession::notify(const std::string& payload) {
  run("ostrel_session_notify", kNotifySql, {Param::text(pg::kSessionChannel), Param::text(payload)});
}

// A cached record past its expiry yields null even if its row still exists. Otherwise the cache
// answers only while the listener listens. Example: the listener is down and the sid is cached
// with an hour left; the SELECT runs, and if no row comes back the copy is retired and null
// returned.
const SessionData* PostgresSession::getSession(const uuid& sessionid) {
  std::lock_guard<std::mutex> lock(_lock);
  const bool trusted = _listening;
  const int64_t now = nowMs();
  if (SessionData* cached = findLocal(sessionid)) {
    if (_expires[sessionid] <= now) {
      drop(sessionid);
      return nullptr;
    }
    if (trusted) return cached;
  }
  Result row = run("ostrel_session_get", kSelectSql, {idParam(sessionid), Param::integer(now)});
  if (row.rows() == 0) {
    drop(sessionid);
    return nullptr;
  }
  auto record = decode(std::string(row.bytes(0, 0)));
  // The row was found by its sid, so a block that fails to decode or names another sid is damage,
  // not an absent session.
  if (!record || !(record->_sid == sessionid)) throw AuthBackendError("postgres session: a stored session is damaged");
  return cache(std::move(record), row.int64(0, 1));
}

const SessionData* PostgresSession::addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) {
  {
    std::lock_guard<std::mutex> lock(_lock);
    const bool trusted = _listening;
    const int64_t now = nowMs();
    // Only a trusted cache may answer; otherwise the INSERT statement checks the database for a
    // live session.
    if (trusted)
      for (const auto& [sid, record] : _sessions)
        if (record->_uid == userid && record->_did == domainid && _expires[sid] > now) return record;
    // Sweeps at most once per kSweepEvery: if the last sweep was at t, a call at t+59 999 ms skips
    // it and one at t+60 000 runs it.
    if (now - _lastSweepMs >= std::chrono::duration_cast<std::chrono::milliseconds>(kSweepEvery).count()) {
      _lastSweepMs = now;
      run("ostrel_session_sweep", "DELETE FROM ostrel_sessions WHERE expires_ms <= $1", {Param::integer(now)});
    }
  }
  // The session is evaluated before the server is asked whether the user has one already, so
  // that one statement answers both; a user whose evaluation fails still gets the live one.
  std::unique_ptr<SessionData> record;
  // createSessionData runs without _lock, so other session calls can proceed meanwhile. If it
  // throws, the user's live session in the database is returned when there is one, and the error
  // is dropped.
  try {
    record.reset(createSessionData(backend, domainid, userid));
  } catch (...) {
    std::lock_guard<std::mutex> lock(_lock);
    if (const SessionData* live = liveSessionOf(userid, domainid)) return live;
    throw;
  }
  std::lock_guard<std::mutex> lock(_lock);
  const int64_t now = nowMs();
  const int64_t expires = now + _lifetime.count();
  const std::vector<unsigned char> block = SessionBlock::serialize(*record, _clock.unixSeconds());
  const std::string& domain = backend.getDomain();
  // The INSERT runs only when the live subquery is empty. The single row is either the live
  // record, or NULL with the new row's expiry.
  Result row = run("ostrel_session_add", kInsertSql,
                   {idParam(record->_sid), idParam(userid), idParam(domainid),
                    Param::bytes(domain.data(), domain.size()), Param::bytes(block), Param::integer(expires),
                    Param::integer(now)});
  if (row.rows() != 1) throw AuthBackendError("postgres session: the session could not be stored");
  // Another session for this user was already live, so it is cached and returned, and the record
  // just evaluated is freed.
  if (!row.isNull(0, 0)) {
    auto live = decode(std::string(row.bytes(0, 0)));
    if (!live) throw AuthBackendError("postgres session: a stored session is damaged");
    return cache(std::move(live), row.int64(0, 1));
  }
  // Expiry is now plus the lifetime: with the 24 h default, a session made at now = 1 000 ms
  // expires at 86 401 000.
  return cache(std::move(record), expires);
}

// Null when the user has no live row or its block does not decode.
const SessionData* PostgresSession::liveSessionOf(const uuid& userid, const uuid& domainid) {
  Result row = run("ostrel_session_of_user", kUserSql, {idParam(userid), idParam(domainid), Param::integer(nowMs())});
  if (row.rows() != 1) return nullptr;
  auto record = decode(std::string(row.bytes(0, 0)));
  return record ? cache(std::move(record), row.int64(0, 1)) : nullptr;
}

// Starts from the stored record rather than the cached one. The UPDATE repeats the expiry test, so
// a session that expires in between fails the same way. The expiry itself is kept: a reload does
// not extend a session.
void PostgresSession::relSession(AuthBackend& backend, const uuid& sessionid) {
  std::lock_guard<std::mutex> lock(_lock);
  const int64_t now = nowMs();
  Result row = run("ostrel_session_get", kSelectSql, {idParam(sessionid), Param::integer(now)});
  std::unique_ptr<SessionData> record = row.rows() == 1 ? decode(std::string(row.bytes(0, 0))) : nullptr;
  if (!record) throw AuthBackendError("reload session: sessionid not found !");
  const int64_t expires = row.int64(0, 1);
  reloadSessionData(backend, record.get());
  Result done = run("ostrel_session_set",
                           "UPDATE ostrel_sessions SET record = $2 WHERE sid = $1 AND expires_ms > $3",
                           {idParam(sessionid), Param::bytes(SessionBlock::serialize(*record, _clock.unixSeconds())),
                            Param::integer(now)});
  if (done.affected() != 1) throw AuthBackendError("reload session: sessionid not found !");
  // Other processes drop their copy and reread it on their next get; this process caches the new
  // record under the old expiry.
  notify(hexOf(sessionid));  // others read the new record
  cache(std::move(record), expires);
}

// The DELETE and its notice commit together. Unlike drop, this removes the record from the table
// and frees retired copies with the same sid, so pointers handed out for that id end here.
void PostgresSession::remSession(const uuid& sessionid) {
  std::lock_guard<std::mutex> lock(_lock);
  run("ostrel_session_rem", kRemoveSql,
      {idParam(sessionid), Param::text(pg::kSessionChannel), Param::text(hexOf(sessionid))});
  removeLocal(sessionid);
  _expires.erase(sessionid);
  auto gone = std::remove_if(_retired.begin(), _retired.end(), [&](SessionData* r) {
    if (!(r->_sid == sessionid)) return false;
    delete r;
    return true;
  });
  _retired.erase(gone, _retired.end());
}

void PostgresSession::endUserSessions(const uuid& userid) {
  std::lock_guard<std::mutex> lock(_lock);
  run("ostrel_session_end_user", "DELETE FROM ostrel_sessions WHERE uid = $1", {idParam(userid)});
  // The DELETE and the notice are two statements; if the DELETE throws, no notice is sent and
  // nothing is dropped locally.
  notify("u:" + hexOf(userid));
  dropUser(userid);
}

// Only the database rows are deleted; cached expired records are still refused, because reads
// check _expires.
int PostgresSession::sweepExpired() {
  std::lock_guard<std::mutex> lock(_lock);
  Result done = run("ostrel_session_sweep", "DELETE FROM ostrel_sessions WHERE expires_ms <= $1",
                           {Param::integer(nowMs())});
  return static_cast<int>(done.affected());
}

// The list comes from the database, not the cache, and skips blocks that fail to decode; out is
// cleared even if the query then throws.
void PostgresSession::listSessions(std::vector<SessionInfo>& out) {
  std::lock_guard<std::mutex> lock(_lock);
  out.clear();
  Result rows = run("ostrel_session_list", "SELECT record FROM ostrel_sessions WHERE expires_ms > $1",
                           {Param::integer(nowMs())});
  for (int r = 0; r < rows.rows(); ++r) {
    auto record = decode(std::string(rows.bytes(r, 0)));
    if (!record) continue;
    out.push_back(SessionInfo{record->_sid, record->_uid, record->_did, record->_username});
  }
}

// The base table is emptied before _lock is taken; then the expiries and the retired records,
// owned only by this class, go.
void PostgresSession::clear() {
  LocalSession::clear();
  std::lock_guard<std::mutex> lock(_lock);
  _expires.clear();
  for (SessionData* record : _retired) delete record;
  _retired.clear();
}

}  // namespace ostrel
