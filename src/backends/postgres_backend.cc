// The PostgreSQL backend: opening a domain, following its change log, sections and commits.

#include "postgres_backend.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "postgres_schema.h"
#include "stream_layout.h"
#include "thread_position.h"

namespace ostrel {

using pg::Param;
using pg::PgError;
using pg::Result;

namespace {

std::atomic<uint64_t> g_nextIdentity{1};

// Statements, prepared once per connection under these names.
constexpr const char* kFollowSql =
    "SELECT d.change_seq, d.horizon, c.seq, c.ruid, c.kind, e.version, e.chain"
    " FROM ostrel_domains d"
    " LEFT JOIN ostrel_changes c ON c.domain = d.id AND c.seq > $2"
    " LEFT JOIN ostrel_entities e ON e.domain = c.domain AND e.ruid = c.ruid AND e.kind = c.kind"
    " WHERE d.id = $1 ORDER BY c.seq";
constexpr const char* kInsertSql =
    "INSERT INTO ostrel_entities (domain, ruid, kind, version, chain) VALUES ($1, $2, $3, 1, $4)"
    " ON CONFLICT DO NOTHING";
constexpr const char* kUpdateSql =
    "UPDATE ostrel_entities SET chain = $4, version = version + 1"
    " WHERE domain = $1 AND ruid = $2 AND kind = $3 AND version = $5";
constexpr const char* kReleaseNameSql =
    "DELETE FROM ostrel_names WHERE domain = $1 AND kind = $2 AND name = $3 AND ruid = $4";
constexpr const char* kClaimNameSql =
    "INSERT INTO ostrel_names (domain, kind, name, ruid) VALUES ($1, $2, $3, $4)"
    " ON CONFLICT (domain, kind, name) DO UPDATE SET ruid = EXCLUDED.ruid WHERE ostrel_names.ruid = EXCLUDED.ruid";
constexpr const char* kRaiseSeqSql =
    "UPDATE ostrel_domains SET change_seq = change_seq + 1 WHERE id = $1 RETURNING change_seq";
constexpr const char* kLogSql = "INSERT INTO ostrel_changes (domain, seq, ruid, kind) VALUES ($1, $2, $3, $4)";
constexpr const char* kPruneSql = "DELETE FROM ostrel_changes WHERE domain = $1 AND seq <= $2";
constexpr const char* kHorizonSql = "UPDATE ostrel_domains SET horizon = $2 WHERE id = $1 AND horizon < $2";
constexpr const char* kNotifySql = "SELECT pg_notify($1, $2)";

// How often a failing server is asked again by shared sections, and a lost listener reopened.
constexpr std::chrono::seconds kRetryEvery{1};

Param keyRuid(const pg::EntityKey& key) { return Param::bytes(key.ruid.data(), key.ruid.size()); }

bool keyFrom(std::string_view ruid, int32_t kind, pg::EntityKey& key) {
  if (ruid.size() != 16) return false;
  std::memcpy(key.ruid.data(), ruid.data(), 16);
  key.type = kind;
  return true;
}

}  // namespace

PostgresBackend::PostgresBackend(const std::string& domain, size_t version, const std::string& conninfo)
    : _domain(domain),
      _conninfo(conninfo),
      _conn(conninfo),
      _listen(conninfo),
      _image(pg::Bytes()),
      identity_(g_nextIdentity.fetch_add(1)),
      serial_(newPositionOwner()) {
  openDomain(version);
}

PostgresBackend::~PostgresBackend() = default;

void PostgresBackend::logLine(const std::string& line) {
  static std::mutex log_mutex;
  std::lock_guard<std::mutex> lock(log_mutex);
  std::cerr << "[PG-BE] " << line << '\n';
}

void PostgresBackend::openDomain(size_t version) {
  std::unique_lock<std::mutex> conn(conn_mutex_);
  pg::ensureSchema(_conn);
  AuthHeader header;
  std::strncpy(header.domain, _domain.c_str(), sizeof header.domain - 1);
  header.Version = version;
  Param name = Param::bytes(_domain.data(), _domain.size());
  _conn.run("ostrel_domain_add",
            "INSERT INTO ostrel_domains (name, header) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
            {name, Param::bytes(&header, sizeof header)});
  Result row = _conn.run("ostrel_domain_id", "SELECT id FROM ostrel_domains WHERE name = $1", {name});
  if (row.rows() != 1) throw AuthBackendError("postgres backend: the domain could not be created");
  _domainId = row.int64(0, 0);
  _channel = pg::domainChannel(_domainId);
  {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    listen();  // before the load: no commit after it goes unnoticed
  }
  reload(conn);
}

void PostgresBackend::listen() {
  try {
    _listen.ensure();
    _listen.simple("LISTEN " + _channel);
    _listening = true;
    _listenFailing = false;
  } catch (const std::exception& e) {
    _listen.close();
    lostListener(e.what());
  }
}

void PostgresBackend::lostListener(const std::string& why) {
  // One line per outage, not one per retry.
  if (_listening || !_listenFailing) logLine("listening for changes of domain " + _domain + " failed: " + why);
  _listening = false;
  _listenFailing = true;
  _listenRetry = std::chrono::steady_clock::now() + kRetryEvery;
}

bool PostgresBackend::notified() {
  std::unique_lock<std::mutex> lock(listen_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is looking
  if (!_listening) {
    if (std::chrono::steady_clock::now() < _listenRetry) return true;
    listen();
    return true;  // whatever came while not listening is in the log
  }
  try {
    bool any = false;
    for (auto& note : _listen.takeNotifications()) any |= note.first == _channel;
    return any;
  } catch (const std::exception& e) {
    lostListener(e.what());
    return true;
  }
}

// ---- Following the domain ----

void PostgresBackend::reload(std::unique_lock<std::mutex>& /*conn*/) {
  _conn.begin("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  try {
    _conn.simple("SET LOCAL statement_timeout = 0");  // a large domain takes its time
    Result head = _conn.run("ostrel_domain_head", "SELECT header, change_seq FROM ostrel_domains WHERE id = $1",
                            {Param::integer(_domainId)});
    if (head.rows() != 1) throw AuthBackendError("postgres backend: domain " + _domain + " is no longer in the database");
    std::string_view header = head.bytes(0, 0);
    pg::DomainImage image(pg::Bytes(header.begin(), header.end()));
    const int64_t seq = head.int64(0, 1);
    _conn.run("ostrel_load_open",
              "DECLARE ostrel_load NO SCROLL CURSOR FOR SELECT ruid, kind, version, chain FROM ostrel_entities"
              " WHERE domain = $1",
              {Param::integer(_domainId)});
    for (;;) {
      Result rows = _conn.run("ostrel_load_fetch", "FETCH 2000 FROM ostrel_load");
      if (rows.rows() == 0) break;
      for (int r = 0; r < rows.rows(); ++r) {
        pg::EntityKey key;
        std::string_view chain = rows.bytes(r, 3);
        if (!keyFrom(rows.bytes(r, 0), rows.int32(r, 1), key) || !image.replaceEntity(key, rows.int64(r, 2), chain))
          logLine("domain " + _domain + ": a damaged entity row was left out");
      }
    }
    _conn.commit();
    std::lock_guard<std::mutex> lock(image_mutex_);
    image.setRevision(_image.revision() + 1);
    _image = std::move(image);
    _seenSeq = seq;
    identity_ = g_nextIdentity.fetch_add(1);
    stamp_ += 2;
    _reloadNeeded = false;
  } catch (...) {
    _conn.rollback();
    throw;
  }
}

void PostgresBackend::follow(std::unique_lock<std::mutex>& conn) {
  _pending = false;  // a notification after this point asks again
  if (_reloadNeeded) return reload(conn);
  Result rows = _conn.run("ostrel_follow", kFollowSql, {Param::integer(_domainId), Param::integer(_seenSeq.load())});
  if (rows.rows() == 0) throw AuthBackendError("postgres backend: domain " + _domain + " is no longer in the database");
  const int64_t latest = rows.int64(0, 0);
  const int64_t horizon = rows.int64(0, 1);
  if (latest == _seenSeq) return;
  if (horizon > _seenSeq) return reload(conn);
  std::lock_guard<std::mutex> lock(image_mutex_);
  for (int r = 0; r < rows.rows(); ++r) {
    if (rows.isNull(r, 2) || rows.isNull(r, 5)) continue;
    pg::EntityKey key;
    if (!keyFrom(rows.bytes(r, 3), rows.int32(r, 4), key)) continue;
    const int64_t version = rows.int64(r, 5);
    if (version <= _image.versionOf(key)) continue;  // seen already (or a later change of it)
    if (!_image.replaceEntity(key, version, rows.bytes(r, 6)))
      logLine("domain " + _domain + ": a damaged entity row was left out");
  }
  if (_image.compactIfWasteful()) identity_ = g_nextIdentity.fetch_add(1);
  _image.setRevision(_image.revision() + 1);
  _seenSeq = latest;
  stamp_ += 2;
}

void PostgresBackend::catchUp() {
  std::unique_lock<std::mutex> conn(conn_mutex_);
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    if (in_section_) return;  // the section's owner follows at its start
  }
  follow(conn);
}

void PostgresBackend::prefetch() {
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    if (in_section_) return;  // the image stays as the section has it
  }
  if (notified()) _pending = true;
  if (!_pending && _listening && !_reloadNeeded) return;
  std::unique_lock<std::mutex> conn(conn_mutex_);
  if (_followFailing && std::chrono::steady_clock::now() < _followRetry) return;
  try {
    {
      std::lock_guard<std::mutex> lock(image_mutex_);
      if (in_section_) return;
    }
    follow(conn);
    if (_followFailing) logLine("following domain " + _domain + " works again");
    _followFailing = false;
  } catch (const std::exception& e) {
    // Readers go on with the image they have; writers meet the error at their lock().
    _pending = true;
    if (!_followFailing) logLine("following domain " + _domain + " failed: " + e.what());
    _followFailing = true;
    _followRetry = std::chrono::steady_clock::now() + kRetryEvery;
  }
}

// ---- Positions and the image ----

size_t& PostgresBackend::pos() { return threadPosition(serial_); }

void PostgresBackend::write(const unsigned char* bytes, size_t len) {
  std::lock_guard<std::mutex> lock(image_mutex_);
  size_t& at = pos();
  _image.write(at, bytes, len);
  at += len;
}

void PostgresBackend::read(unsigned char* bytes, size_t len) {
  std::lock_guard<std::mutex> lock(image_mutex_);
  size_t& at = pos();
  const pg::Bytes& image = _image.bytes();
  if (len > image.size() || at > image.size() - len) throw AuthBackendError("postgres backend: read past end of data!");
  if (len > 0) std::memcpy(bytes, image.data() + at, len);
  at += len;
}

void PostgresBackend::setPos(size_t position) { pos() = position; }
size_t PostgresBackend::getPos() { return pos(); }

size_t PostgresBackend::end() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  return _image.bytes().size();
}

size_t PostgresBackend::getRevesion() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  return _image.revision();
}

void PostgresBackend::newRevesion() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  _image.setRevision(_image.revision() + 1);
}

uint64_t PostgresBackend::imageIdentity() { return identity_.load(); }
uint64_t PostgresBackend::changeStamp() { return stamp_.load(); }

void PostgresBackend::vacuum() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  _image.vacuum();
}

// ---- Sections ----

bool PostgresBackend::takeSection(bool wait) {
  std::unique_lock<std::mutex> lock(image_mutex_);
  if (wait) section_cv_.wait(lock, [this] { return !in_section_; });
  else if (in_section_) return false;
  in_section_ = true;
  section_owner_ = std::this_thread::get_id();
  return true;
}

void PostgresBackend::releaseSection() {
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    if (_image.inSection()) _image.abortSection();
    in_section_ = false;
    section_owner_ = std::thread::id();
  }
  section_cv_.notify_all();
}

void PostgresBackend::lock() {
  takeSection(true);
  try {
    // The section works on the newest image, so that it meets other writers' changes rather
    // than failing on them at its commit.
    std::unique_lock<std::mutex> conn(conn_mutex_);
    follow(conn);
  } catch (...) {
    releaseSection();
    throw;
  }
  std::lock_guard<std::mutex> lock(image_mutex_);
  _image.beginSection();
}

void PostgresBackend::discardChanges() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  _image.abortSection();
}

void PostgresBackend::unlock() {
  std::vector<pg::EntityChange> changes;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    if (!_image.inSection()) {  // discarded
      in_section_ = false;
      section_owner_ = std::thread::id();
      section_cv_.notify_all();
      return;
    }
    changes = _image.sectionChanges();
  }
  try {
    std::vector<int64_t> versions;
    int64_t seq = 0;
    if (!changes.empty()) commitChanges(changes, versions, seq);
    {
      std::lock_guard<std::mutex> lock(image_mutex_);
      _image.commitSection(changes, versions);
      if (seq == _seenSeq + 1) _seenSeq = seq;
      else if (seq != 0) _pending = true;  // others committed in between: read the log
    }
  } catch (const PgError& e) {
    if (e.kind() == PgError::UnknownOutcome) _reloadNeeded = true;
    _pending = true;
    releaseSection();
    throw;
  } catch (...) {
    _pending = true;
    releaseSection();
    throw;
  }
  releaseSection();
}

void PostgresBackend::commitChanges(const std::vector<pg::EntityChange>& changes, std::vector<int64_t>& versions,
                                    int64_t& seq) {
  std::unique_lock<std::mutex> conn(conn_mutex_);
  const Param domain = Param::integer(_domainId);
  _conn.begin();
  try {
    std::vector<const pg::EntityChange*> ordered;
    for (const auto& change : changes) ordered.push_back(&change);
    // One order for every writer's row locks.
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->key < b->key; });
    for (const pg::EntityChange* change : ordered) {
      const Param ruid = keyRuid(change->key);
      const Param kind = Param::integer(change->key.type);
      Result done = change->version == 0
                        ? _conn.run("ostrel_entity_add", kInsertSql, {domain, ruid, kind, Param::bytes(change->chain)})
                        : _conn.run("ostrel_entity_set", kUpdateSql,
                                    {domain, ruid, kind, Param::bytes(change->chain), Param::integer(change->version)});
      if (done.affected() != 1)
        throw AuthBackendError("postgres backend: another writer changed the same entity first; nothing was stored");
      for (const std::string& name : change->oldNames)
        if (!std::binary_search(change->newNames.begin(), change->newNames.end(), name))
          _conn.run("ostrel_name_release", kReleaseNameSql, {domain, kind, Param::bytes(name.data(), name.size()), ruid});
      for (const std::string& name : change->newNames) {
        if (std::binary_search(change->oldNames.begin(), change->oldNames.end(), name)) continue;
        Result claimed =
            _conn.run("ostrel_name_claim", kClaimNameSql, {domain, kind, Param::bytes(name.data(), name.size()), ruid});
        if (claimed.affected() != 1)
          throw AuthBackendError("postgres backend: the name is already held by another entity; nothing was stored");
      }
    }
    for (const pg::EntityChange* change : ordered) {
      // A user removed, or given another password, keeps no session.
      if (change->key.type != 1 || change->version == 0) continue;
      if (!change->chain.empty() && change->oldSecret == change->newSecret) continue;
      _conn.run("ostrel_end_sessions", "DELETE FROM ostrel_sessions WHERE uid = $1", {keyRuid(change->key)});
      _conn.run("ostrel_notify", kNotifySql,
                {Param::text(pg::kSessionChannel), Param::text("u:" + pg::hexId(change->key.ruid.data()))});
    }
    Result raised = _conn.run("ostrel_raise_seq", kRaiseSeqSql, {domain});
    if (raised.rows() != 1) throw AuthBackendError("postgres backend: domain " + _domain + " is no longer in the database");
    seq = raised.int64(0, 0);
    const Param seqParam = Param::integer(seq);
    for (const pg::EntityChange* change : ordered)
      _conn.run("ostrel_log", kLogSql, {domain, seqParam, keyRuid(change->key), Param::integer(change->key.type)});
    if (seq % pg::kLogPruneEvery == 0 && seq > pg::kLogKept) {
      const Param horizon = Param::integer(seq - pg::kLogKept);
      _conn.run("ostrel_prune", kPruneSql, {domain, horizon});
      _conn.run("ostrel_horizon", kHorizonSql, {domain, horizon});
    }
    _conn.run("ostrel_notify", kNotifySql, {Param::text(_channel), Param::integer(seq)});
    _conn.commit();
  } catch (const PgError& e) {
    if (e.kind() != PgError::UnknownOutcome) _conn.rollback();
    throw;
  } catch (...) {
    _conn.rollback();
    throw;
  }
  versions.clear();
  for (const auto& change : changes) versions.push_back(change.version + 1);
}

void PostgresBackend::purge() {
  {
    std::unique_lock<std::mutex> conn(conn_mutex_);
    _conn.run("ostrel_domain_purge", "DELETE FROM ostrel_domains WHERE id = $1", {Param::integer(_domainId)});
    _conn.run("ostrel_notify", kNotifySql, {Param::text(_channel), Param::integer(0)});
  }
  std::lock_guard<std::mutex> lock(image_mutex_);
  pg::Bytes header(_image.bytes().begin(), _image.bytes().begin() + layout::kHeaderSize);
  _image.reset(header);
  identity_ = g_nextIdentity.fetch_add(1);
  stamp_ += 2;
}

AuthBackendApi* createPostgresBackend(const std::string& domain, size_t version, const std::string& options) {
  return new PostgresBackend(domain, version, options);
}

void destroyPostgresBackend(AuthBackendApi* backend) { delete static_cast<PostgresBackend*>(backend); }

}  // namespace ostrel
