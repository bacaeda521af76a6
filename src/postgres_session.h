#pragma once
// PostgresSession: a session manager whose sessions live in a PostgreSQL database (the table
// ostrel_sessions, backends/postgres_schema.h), so that every process and host using that
// database finds, reloads, lists and removes the same sessions. The LocalSession table is this
// process's cache of records.
//
// - A session lives for a fixed lifetime (24 hours by default) from its creation, measured on
//   the system clock of the Clock seam; its row carries its expiry time. A session past it is
//   refused by every read, cached or not, whether or not a sweep removed its row yet.
//   sweepExpired() deletes such rows; addSession runs it at most once a minute.
// - A removal is a DELETE. Every removal notifies the channel "ostrel_sessions"; the manager's
//   listener thread drops a cached record as soon as the notification reaches it, and the cache
//   is trusted only while the listener listens: without it every read goes to the database,
//   and a read that cannot reach it throws rather than answer from a cache that may hold a
//   removed session.
// - endUserSessions(uid) ends every session of a user. The PostgreSQL backend does the same in
//   the commit that removes a user or changes the user's password ("pwhash"), when the sessions
//   are kept in the domain's database.
// - addSession returns the user's live session in that domain when there is one, as
//   LocalSession does, else stores a new one; the row is committed before it returns.
//
// Threads: every operation may be called from any thread; each serialises on _lock, except
// that addSession reads the directory without it. One listener thread per manager, joined by
// the destructor; it catches everything it meets. Records handed out stay valid until this
// manager's remSession of that id, clear() or destruction: a record dropped because another
// process removed or changed it is kept (retired) rather than freed.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "session.h"

namespace ostrel {

namespace pg {
class PgConnection;
class Result;
struct Param;
}

class PostgresSession : public LocalSession {
 public:
  static constexpr std::chrono::hours kLifetime{24};
  static constexpr std::chrono::seconds kSweepEvery{60};

  // conninfo: a libpq connection string or URI, passed through unchanged. The tables are
  // created when missing. statementTimeout bounds every statement (as the PostgreSQL backend's
  // does, postgres_backend.h: a statement_timeout the string's options give is kept); zero
  // takes PostgresBackend::defaultStatementTimeout() (5 s unless set). A call whose statement
  // ran out of it throws BusyError and may be tried again.
  explicit PostgresSession(const std::string& conninfo, const Clock& clock = Clock::real(),
                           std::chrono::milliseconds lifetime = kLifetime,
                           std::chrono::milliseconds statementTimeout = std::chrono::milliseconds::zero());
  ~PostgresSession() override;

  const SessionData* addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) override;
  // Refreshes name and memberships from the directory and stores them; throws "reload session:
  // sessionid not found !" for a session that is not (or no longer) stored.
  void relSession(AuthBackend& backend, const uuid& sessionid) override;
  // Null when absent, removed or expired; throws when the database cannot be asked.
  const SessionData* getSession(const uuid& sessionid) override;
  void remSession(const uuid& sessionid) override;
  // Every live session in the database.
  void listSessions(std::vector<SessionInfo>& out) override;
  // Empties this process's cache; the stored sessions stay.
  void clear() override;

  void endUserSessions(const uuid& userid);
  // Deletes the rows of expired sessions; returns how many.
  int sweepExpired();

 private:
  int64_t nowMs() const;
  // The listener thread: its own connection LISTENs on the session channel and drops what each
  // notification names from the cache; it reconnects every second while it cannot listen.
  void listenLoop(std::string conninfo, std::chrono::milliseconds timeout);
  void applyNotification(const std::string& payload);  // under _lock
  void drop(const uuid& sid);  // under _lock: out of the cache, retired
  void dropUser(const uuid& uid);
  void dropAll();
  SessionData* cache(std::unique_ptr<SessionData> record, int64_t expiresMs);  // under _lock
  std::unique_ptr<SessionData> decode(const std::string& bytes) const;
  const SessionData* liveSessionOf(const uuid& userid, const uuid& domainid);  // under _lock; null: none
  void notify(const std::string& payload);
  // One statement on _conn (under _lock); a timeout throws BusyError.
  pg::Result run(const char* name, const char* sql, const std::vector<pg::Param>& params);

  const Clock& _clock;
  const std::chrono::milliseconds _lifetime;
  std::unique_ptr<pg::PgConnection> _conn;  // guarded by _lock
  std::atomic<bool> _listening{false};  // the cache can be trusted
  std::atomic<bool> _stop{false};
  int _wake[2] = {-1, -1};  // a byte here wakes the listener to stop
  std::thread _listener;
  std::unordered_map<uuid, int64_t> _expires;  // cached sid -> expiry (Unix ms)
  std::vector<SessionData*> _retired;          // owned
  int64_t _lastSweepMs = 0;
};

}  // namespace ostrel
