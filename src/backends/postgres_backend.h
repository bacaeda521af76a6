#pragma once
// The PostgreSQL backend (backend type 3): one domain kept in a PostgreSQL database, one row
// per entity (postgres_schema.h), and held by every process that opens it as an in-memory
// image (postgres_image.h) that the front reads and writes as it does a file.
//
// The options string is a libpq connection string or URI, handed to libpq unchanged (TLS,
// several hosts with target_session_attrs=read-write for failover, service files ...).
//
// Reading: a shared section reads the in-memory image, which only ever holds whole commits: it
// is one consistent snapshot of the domain. Lookups cost what they cost on a file; no statement
// runs. Before a section the backend follows the domain: a notification on the domain's
// channel (LISTEN, checked without blocking) says a commit happened, and the rows of the change
// log above the last change seen are read with the entity rows they name, in one statement.
// A process that lost its listening connection reads the log before every section until it
// listens again; one whose last change lies below the log's horizon loads the domain again.
// When the server cannot be reached a shared section reads the image it has.
//
// Writing: an exclusive section first reads the log when a notification came (or the process
// does not listen), so that it works on the newest image, then changes the image; at its end
// the entities whose records changed are committed in one transaction, one call of the
// function ostrel_commit (one round trip):
// - each changed entity's row is written only if its version is still the one the image was
//   built from (an UPDATE ... WHERE version = old; a new entity is an INSERT that must not meet
//   a row): of two writers of one entity, the second fails;
// - each entity the section read (its records, as the record operations read an entity) and
//   did not change must still be at the version the image held: its row is locked FOR SHARE
//   and compared, so a section whose changes were based on an entity another writer changed
//   meanwhile fails (section 1 reads user A and writes group G from it while section 2 changes
//   A: they do not both commit). Reads of shared sections and lookups cost nothing more.
//   What counts as a read is an entity's record value read after its header: scans of the
//   whole image (an index build) are not reads of every entity, and what a section learns from
//   the index (a name is free, an id unknown) is not checked here; names are the name claims'
//   to guard, and an entity another writer creates meanwhile is not seen as a conflict;
// - each name the entity gains is claimed in ostrel_names, whose primary key lets one entity of
//   a kind hold a name: of two writers of one name, the second fails;
// - the domain's change number is raised under the domain row's lock (so numbers follow commit
//   order), the change log rows are added and the domain's channel notified.
// The section is reported done only when the COMMIT was acknowledged. A section that fails
// leaves the image as it was before the section and throws AuthBackendError:
// - "postgres backend: another writer changed the same entity first; nothing was stored"
// - "postgres backend: another writer changed an entity this section read first; nothing was
//   stored"
// - "postgres backend: the name is already held by another entity; nothing was stored"
// - "postgres backend: the commit ran out of the statement timeout of N ms (...); nothing was
//   stored" (BusyError), when it waited too long for the server or another connection's lock;
// - an error of the connection or the server ("postgres: ..."), nothing stored;
// - a connection lost while the COMMIT was on its way: the message says "unknown outcome";
//   the change may or may not be stored, and the image is loaded again before the next section.
// A removed entity keeps its row with an empty chain (its version goes on rising), so that a
// process never takes an old row for a newer one.
//
// A section's changed records travel in that one call, so one section carries at most libpq's
// 1 GiB message (an import of some 500,000 users of 2 KB each); a larger import goes through
// PostgresBulkLoad (postgres_bulk.h), as the command's import from a file does.
//
// Statement timeout: every statement of the backend is bounded by it (see pg_client.h), 5 s
// unless set. A statement that waits longer (for a row another connection holds locked, on a
// server too busy to answer) is cancelled: a section ends with BusyError and stores nothing,
// and may be run again. Backends that AuthBackend opens take setDefaultStatementTimeout()'s
// value as it was when they opened. A statement_timeout the connection string's options give
// (options='-c statement_timeout=2s') is kept over the setting, as every option of the string
// is; a 0 there is not (every call is bounded).
//
// Durability is the server's: a section is acknowledged when the server's COMMIT is, so with
// synchronous_commit on (the default) an acknowledged change survives a crash of the server,
// and with a synchronous standby the loss of the primary.
//
// Threads: the front serialises one backend's sections; the backend guards the image with
// image_mutex_ because it follows the domain before the front's lock is taken. The image is
// replaced only while no exclusive section runs, and changeStamp() moves when it is, so that
// readers of the front read again. Positions are per thread. The connections have a mutex
// each. No thread is started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "backend.h"
#include "pg_client.h"
#include "postgres_backend_factory.h"
#include "postgres_image.h"

namespace ostrel {

class PostgresBackend : public AuthBackendApi {
 public:
  static constexpr int kBackendType = 3;

  // The statement timeout of the backends opened from now on through AuthBackend (type 3) and
  // of PostgresSession managers constructed without one; positive (InvalidInputError
  // otherwise). Process-wide; 5 s until set.
  static void setDefaultStatementTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds defaultStatementTimeout();

  // Opens the domain, creating the tables and the domain (empty) when they are missing, as the
  // file backend creates a missing file.
  PostgresBackend(const std::string& domain, size_t version, const std::string& conninfo,
                  std::chrono::milliseconds statementTimeout = defaultStatementTimeout());
  // Whether the database holds the domain, without creating anything (a database without the
  // tables holds none); throws when the server cannot be asked.
  static bool domainExists(const std::string& conninfo, const std::string& domain,
                           std::chrono::milliseconds statementTimeout = defaultStatementTimeout());
  // Removes the domain when no change was ever committed to it (a domain an open created for a
  // command that then failed); true when it did. A domain that holds anything is kept.
  static bool removeIfNeverChanged(const std::string& conninfo, const std::string& domain,
                                   std::chrono::milliseconds statementTimeout = defaultStatementTimeout());
  virtual ~PostgresBackend();
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  void write(const unsigned char* bytes, size_t len) override;
  void read(unsigned char* bytes, size_t len) override;
  void prefetch() override;
  void lock() override;
  void unlock() override;
  void setPos(size_t pos) override;
  size_t getPos() override;
  size_t end() override;
  size_t getRevesion() override;
  void newRevesion() override;
  void vacuum() override;
  void purge() override;
  void discardChanges() override;
  uint64_t imageIdentity() override;
  uint64_t changeStamp() override;

  // Reads the change log now and applies what it holds (outside exclusive sections); throws
  // when the server cannot be reached.
  void catchUp();
  // The number of the last change of the domain this image holds.
  int64_t seenChange() const { return _seenSeq.load(); }
  const std::string& where() const { return _conn.where(); }
  // The statement timeout in force: the setting, or the one the connection string gave.
  std::chrono::milliseconds statementTimeout();

 private:
  size_t& pos();
  bool takeSection(bool wait);
  void releaseSection();
  void openDomain(size_t version);
  void listen();
  bool notified();
  // Whether a notification's payload names a change this process has applied already.
  bool seenAlready(const std::string& payload) const;
  void lostListener(const std::string& why);  // under listen_mutex_
  // Reads the log and applies it; the caller holds conn_mutex_ and is the section's owner or
  // made sure no section runs.
  void follow(std::unique_lock<std::mutex>& conn);
  void reload(std::unique_lock<std::mutex>& conn);
  void commitChanges(const std::vector<pg::EntityChange>& changes, const std::vector<pg::EntityRead>& reads,
                     std::vector<int64_t>& versions, int64_t& seq);
  void logLine(const std::string& line);

  const std::string _domain;
  const std::string _conninfo;
  int64_t _domainId = 0;
  std::string _channel;

  std::mutex conn_mutex_;  // guards _conn
  pg::PgConnection _conn;
  std::mutex listen_mutex_;  // guards _listen and _listenRetry
  pg::PgConnection _listen;
  std::chrono::steady_clock::time_point _listenRetry{};
  std::atomic<bool> _listening{false};
  bool _listenFailing = false;  // guarded by listen_mutex_
  std::atomic<bool> _pending{true};        // a notification came, or following failed: read the log
  std::atomic<bool> _reloadNeeded{false};  // the image may miss a commit: load it again
  std::chrono::steady_clock::time_point _followRetry{};  // guarded by conn_mutex_
  bool _followFailing = false;                           // guarded by conn_mutex_

  std::mutex image_mutex_;  // guards _image, the section and _Pos
  std::condition_variable section_cv_;
  pg::DomainImage _image;
  bool in_section_ = false;
  std::thread::id section_owner_;
  std::atomic<int64_t> _seenSeq{0};
  std::atomic<uint64_t> stamp_{0};
  std::atomic<uint64_t> identity_;
  const uint64_t serial_;
};

}  // namespace ostrel
