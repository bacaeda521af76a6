// The PostgreSQL backend: opening a domain, following its change log, sections and commits.

#include "postgres_backend.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "postgres_schema.h"
#include "stored_form_upgrade.h"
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
constexpr const char* kNotifySql = "SELECT pg_notify($1, $2)";

// How often a failing server is asked again by shared sections, and a lost listener reopened.
constexpr std::chrono::seconds kRetryEvery{1};

bool keyFrom(std::string_view ruid, int32_t kind, pg::EntityKey& key) {
  if (ruid.size() != 16) return false;
  std::memcpy(key.ruid.data(), ruid.data(), 16);
  key.type = kind;
  return true;
}

}  // namespace

namespace {
std::atomic<int64_t> g_defaultTimeoutMs{pg::PgConnection::kDefaultStatementTimeout.count()};
}  // namespace

void PostgresBackend::setDefaultStatementTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) throw InvalidInputError("postgres: the statement timeout must be positive");
  g_defaultTimeoutMs = timeout.count();
}

std::chrono::milliseconds PostgresBackend::defaultStatementTimeout() {
  return std::chrono::milliseconds(g_defaultTimeoutMs.load());
}

PostgresBackend::PostgresBackend(const std::string& domain, size_t version, const std::string& conninfo,
                                 std::chrono::milliseconds statementTimeout)
    : _domain(domain),
      _conninfo(conninfo),
      _conn(conninfo, statementTimeout),
      _listen(conninfo, statementTimeout),
      _image(pg::Bytes()),
      identity_(g_nextIdentity.fetch_add(1)),
      serial_(newPositionOwner()) {
  pg::busyOnTimeout([&] { openDomain(version); });
}

bool PostgresBackend::domainExists(const std::string& conninfo, const std::string& domain,
                                   std::chrono::milliseconds statementTimeout) {
  pg::PgConnection conn(conninfo, statementTimeout);
  return pg::busyOnTimeout([&] {
    Result tables = conn.simple("SELECT to_regclass('ostrel_domains') IS NOT NULL");
    if (tables.rows() != 1 || tables.bytes(0, 0) != "t") return false;
    Result row = conn.run(nullptr, "SELECT 1 FROM ostrel_domains WHERE name = $1",
                          {Param::bytes(domain.data(), domain.size())});
    return row.rows() == 1;
  });
}

bool PostgresBackend::removeIfNeverChanged(const std::string& conninfo, const std::string& domain,
                                           std::chrono::milliseconds statementTimeout) {
  pg::PgConnection conn(conninfo, statementTimeout);
  return pg::busyOnTimeout([&] {
    Result gone = conn.run(nullptr, "DELETE FROM ostrel_domains WHERE name = $1 AND change_seq = 0 RETURNING id",
                           {Param::bytes(domain.data(), domain.size())});
    if (gone.rows() == 1)
      conn.run(nullptr, kNotifySql, {Param::text(pg::domainChannel(gone.int64(0, 0))), Param::integer(0)});
    return gone.rows() == 1;
  });
}

std::chrono::milliseconds PostgresBackend::statementTimeout() {
  std::lock_guard<std::mutex> lock(conn_mutex_);
  return _conn.statementTimeout();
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
    for (auto& note : _listen.takeNotifications()) any |= note.first == _channel && !seenAlready(note.second);
    return any;
  } catch (const std::exception& e) {
    lostListener(e.what());
    return true;
  }
}

bool PostgresBackend::seenAlready(const std::string& payload) const {
  // A commit announces its change number: one this process has applied (its own commits, most
  // often) needs no look at the log. Anything else (a purge's 0, a text it does not know) does.
  if (payload.empty() || payload.size() > 18 ||
      !std::all_of(payload.begin(), payload.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int64_t seq = std::stoll(payload);
  return seq > 0 && seq <= _seenSeq.load();
}

// ---- Following the domain ----

void PostgresBackend::reload(std::unique_lock<std::mutex>& /*conn*/) {
  _conn.begin("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  try {
    // A large domain takes its time: the server bounds neither the statements nor the pauses
    // between them (the image growing past a gigabyte is copied once or twice, seconds each on
    // a busy machine); the client still bounds each answer.
    _conn.simple("SET LOCAL statement_timeout = 0");
    _conn.simple("SET LOCAL idle_in_transaction_session_timeout = 0");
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
  std::vector<pg::RecordChange> changes;
  size_t revisionBefore = 0, revisionAfter = 0;
  bool compacted = false;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    for (int r = 0; r < rows.rows(); ++r) {
      if (rows.isNull(r, 2) || rows.isNull(r, 5)) continue;
      pg::EntityKey key;
      if (!keyFrom(rows.bytes(r, 3), rows.int32(r, 4), key)) continue;
      const int64_t version = rows.int64(r, 5);
      if (version <= _image.versionOf(key)) continue;  // seen already (or a later change of it)
      if (!_image.replaceEntity(key, version, rows.bytes(r, 6), &changes))
        logLine("domain " + _domain + ": a damaged entity row was left out");
    }
    compacted = _image.compactIfWasteful();
    if (compacted) identity_ = g_nextIdentity.fetch_add(1);
    revisionBefore = _image.revision();
    revisionAfter = revisionBefore + 1;
    _image.setRevision(revisionAfter);
    _seenSeq = latest;
    stamp_ += 2;
  }
  // The index follows the records instead of scanning the whole image again (it takes its own
  // lock, and readers hold it while they read the image: so not under image_mutex_).
  if (compacted) return;
  std::vector<RecordIndex::Change> indexChanges;
  for (pg::RecordChange& change : changes) {
    change.rec.data = change.blanked ? nullptr : change.value.data();
    indexChanges.push_back({change.offset, &change.rec, change.blanked});
  }
  ostrel::getIndex(postgresIndexKey(_domain, _conninfo))
      .followChanges(revisionBefore, revisionAfter, identity_.load(), indexChanges);
}

void PostgresBackend::catchUp() {
  std::unique_lock<std::mutex> conn(conn_mutex_);
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    if (in_section_) return;  // the section's owner follows at its start
  }
  pg::busyOnTimeout([&] { follow(conn); });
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
  // What an exclusive section read is checked at its commit; shared sections skip this.
  if (in_section_ && section_owner_ == std::this_thread::get_id()) _image.noteRead(at, len);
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
    // The front's prefetch() just took the notifications: a process that listens and heard of
    // nothing has every change that was announced.
    if (!_listening || _pending || _reloadNeeded) {
      std::unique_lock<std::mutex> conn(conn_mutex_);
      pg::busyOnTimeout([&] { follow(conn); });
    }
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
  std::vector<pg::EntityRead> reads;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    if (!_image.inSection()) {  // discarded
      in_section_ = false;
      section_owner_ = std::thread::id();
      section_cv_.notify_all();
      return;
    }
    changes = _image.sectionChanges();
    if (!changes.empty()) reads = _image.sectionReads(changes);
  }
  try {
    std::vector<int64_t> versions;
    int64_t seq = 0;
    if (!changes.empty()) pg::busyOnTimeout([&] { commitChanges(changes, reads, versions, seq); });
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

void PostgresBackend::commitChanges(const std::vector<pg::EntityChange>& changes,
                                    const std::vector<pg::EntityRead>& reads, std::vector<int64_t>& versions,
                                    int64_t& seq) {
  // The entities changed and those only read, in one order for every writer's row locks.
  struct Item {
    const pg::EntityKey* key;
    const pg::EntityChange* change;  // null: read only
    int64_t version;
  };
  std::vector<Item> ordered;
  for (const auto& change : changes) ordered.push_back({&change.key, &change, change.version});
  for (const auto& read : reads) ordered.push_back({&read.key, nullptr, read.version});
  std::sort(ordered.begin(), ordered.end(), [](const Item& a, const Item& b) { return *a.key < *b.key; });
  std::string ruids, chains, names, endUsers;
  std::vector<std::string> kinds, olds, lengths, nameEntity, nameClaim, nameLengths;
  struct NameStep {
    int32_t kind;
    const std::string* key;
    bool claim;
    size_t entity;  // 1-based, in ordered
  };
  std::vector<NameStep> steps;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const pg::EntityKey& entity = *ordered[i].key;
    ruids.append(reinterpret_cast<const char*>(entity.ruid.data()), 16);
    kinds.push_back(std::to_string(entity.type));
    olds.push_back(std::to_string(ordered[i].version));
    if (ordered[i].change == nullptr) {
      lengths.push_back("-1");
      continue;
    }
    const pg::EntityChange& change = *ordered[i].change;
    lengths.push_back(std::to_string(change.chain.size()));
    chains.append(change.chain.begin(), change.chain.end());
    for (const std::string& key : change.oldNames)
      if (!std::binary_search(change.newNames.begin(), change.newNames.end(), key))
        steps.push_back({change.key.type, &key, false, i + 1});
    for (const std::string& key : change.newNames)
      if (!std::binary_search(change.oldNames.begin(), change.oldNames.end(), key))
        steps.push_back({change.key.type, &key, true, i + 1});
    // A user removed, or given another password, keeps no session; a login that only moved the
    // password to another stored form keeps them.
    if (change.key.type == 1 && change.version != 0 &&
        (change.chain.empty() ||
         (change.oldSecret != change.newSecret && !StoredFormUpgrade::inProgressFor(uuid(change.key.ruid.data())))))
      endUsers.append(reinterpret_cast<const char*>(change.key.ruid.data()), 16);
  }
  // Names are claimed and released in one order for every writer (kind, name), after the entity
  // rows: two writers of overlapping names then wait for each other instead of deadlocking, and
  // the loser meets the clear "name is already held" error. A name one entity of the section
  // gives up and another takes (two users trading names) is released before it is claimed.
  std::sort(steps.begin(), steps.end(), [](const NameStep& a, const NameStep& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (*a.key != *b.key) return *a.key < *b.key;
    return a.claim < b.claim;
  });
  for (const NameStep& step : steps) {
    nameEntity.push_back(std::to_string(step.entity));
    nameClaim.push_back(step.claim ? "t" : "f");
    nameLengths.push_back(std::to_string(step.key->size()));
    names += *step.key;
  }
  std::unique_lock<std::mutex> conn(conn_mutex_);
  try {
    // A large section (an import) gets time by its size: 2 ms per entity and 1 s per 10 MB. The
    // connection's own bound serves the others: raising it costs two more round trips.
    const std::chrono::milliseconds extra(2 * ordered.size() + chains.size() / 10000);
    const std::chrono::milliseconds bound =
        extra * 4 > _conn.statementTimeout() ? _conn.statementTimeout() + extra : _conn.statementTimeout();
    Result done = _conn.runCommitting(
        "ostrel_commit",
        "SELECT ostrel_commit($1::bigint, $2::bytea, $3::integer[], $4::bigint[], $5::integer[], $6::bytea,"
        " $7::integer[], $8::boolean[], $9::integer[], $10::bytea, $11::bytea, $12::text, $13::bigint, $14::bigint)",
        {Param::integer(_domainId), Param::bytes(ruids.data(), ruids.size()), Param::text(pg::arrayLiteral(kinds)),
         Param::text(pg::arrayLiteral(olds)), Param::text(pg::arrayLiteral(lengths)),
         Param::bytes(chains.data(), chains.size()), Param::text(pg::arrayLiteral(nameEntity)),
         Param::text(pg::arrayLiteral(nameClaim)), Param::text(pg::arrayLiteral(nameLengths)),
         Param::bytes(names.data(), names.size()), Param::bytes(endUsers.data(), endUsers.size()),
         Param::text(_channel), Param::integer(pg::kLogKept), Param::integer(pg::kLogPruneEvery)},
        bound);
    if (done.rows() != 1) throw AuthBackendError("postgres backend: the commit gave no answer");
    seq = done.int64(0, 0);
  } catch (const PgError& e) {
    if (e.sqlstate() == "OS001")
      throw AuthBackendError("postgres backend: another writer changed the same entity first; nothing was stored");
    if (e.sqlstate() == "OS004")
      throw AuthBackendError(
          "postgres backend: another writer changed an entity this section read first; nothing was stored");
    if (e.sqlstate() == "OS002")
      throw AuthBackendError("postgres backend: the name is already held by another entity; nothing was stored");
    if (e.sqlstate() == "OS003")
      throw AuthBackendError("postgres backend: domain " + _domain + " is no longer in the database");
    // The server cancelled the commit's one statement: it is rolled back whole.
    if (e.kind() == PgError::Timeout)
      throw BusyError("postgres backend: the commit ran out of the statement timeout of " +
                      std::to_string(_conn.statementTimeout().count()) + " ms (" + e.what() + "); nothing was stored");
    throw;
  }
  versions.clear();
  for (const auto& change : changes) versions.push_back(change.version + 1);
}

void PostgresBackend::purge() {
  {
    std::unique_lock<std::mutex> conn(conn_mutex_);
    pg::busyOnTimeout([&] {
      _conn.run("ostrel_domain_purge", "DELETE FROM ostrel_domains WHERE id = $1", {Param::integer(_domainId)});
      _conn.run("ostrel_notify", kNotifySql, {Param::text(_channel), Param::integer(0)});
    });
  }
  std::lock_guard<std::mutex> lock(image_mutex_);
  pg::Bytes header(_image.bytes().begin(), _image.bytes().begin() + layout::kHeaderSize);
  _image.reset(header);
  identity_ = g_nextIdentity.fetch_add(1);
  stamp_ += 2;
}

std::string postgresIndexKey(const std::string& domain, const std::string& options) {
  return std::string("\x03" "postgres:", 10) + domain + '\n' + options;
}

AuthBackendApi* createPostgresBackend(const std::string& domain, size_t version, const std::string& options) {
  return new PostgresBackend(domain, version, options);
}

void destroyPostgresBackend(AuthBackendApi* backend) { delete static_cast<PostgresBackend*>(backend); }

}  // namespace ostrel
