// The streamed load of records into a PostgreSQL-backed domain (see the header).

#include "postgres_bulk.h"

#include <algorithm>
#include <cstring>

#include "postgres_schema.h"
#include "record_stream.h"
#include "stream_layout.h"

namespace ostrel {

using pg::Param;
using pg::PgError;
using pg::Result;

namespace {

// Thrown in two cases: two records of this load give the same kind and name for different
// entities, or the claim in flush counts fewer names than it sent because another entity in the
// database already holds one.
constexpr const char* kNameHeld = "postgres backend: the name is already held by another entity; nothing was stored";

// Rows of a batch: the entity's id (16 bytes each in $2), kind, and its chain in $5 at the
// 1-based offset and length given. A row the domain holds keeps its records before the new ones.
constexpr const char* kUpsertSql =
    "INSERT INTO ostrel_entities AS e (domain, ruid, kind, version, chain)"
    " SELECT $1::bigint, substring($2::bytea FROM (g - 1) * 16 + 1 FOR 16), a.k[g], 1,"
    "  substring($5::bytea FROM a.o[g] FOR a.l[g])"
    " FROM (SELECT $3::integer[] AS k, $4::integer[] AS l, $6::integer[] AS o) a,"
    "  generate_series(1, cardinality($3::integer[])) AS g"
    " ON CONFLICT (domain, ruid, kind) DO UPDATE SET chain = e.chain || EXCLUDED.chain, version = e.version + 1";

// Names of a batch, each claimed for its entity; the count of those claimed (or held already by
// the same entity) tells whether another entity held one.
constexpr const char* kClaimSql =
    "WITH claimed AS (INSERT INTO ostrel_names AS n (domain, kind, name, ruid)"
    " SELECT $1::bigint, a.k[g], substring($3::bytea FROM a.o[g] FOR a.l[g]),"
    "  substring($5::bytea FROM (g - 1) * 16 + 1 FOR 16)"
    " FROM (SELECT $2::integer[] AS k, $4::integer[] AS l, $6::integer[] AS o) a,"
    "  generate_series(1, cardinality($2::integer[])) AS g"
    " ON CONFLICT (domain, kind, name) DO UPDATE SET ruid = EXCLUDED.ruid WHERE n.ruid = EXCLUDED.ruid"
    " RETURNING 1) SELECT count(*) FROM claimed";

}  // namespace

// The schema check, the domain lookup and BEGIN all run inside one callable passed to
// pg::busyOnTimeout. _open is set last, so if the domain is missing the destructor has no
// transaction to roll back.
PostgresBulkLoad::PostgresBulkLoad(const std::string& conninfo, const std::string& domain,
                                   std::chrono::milliseconds statementTimeout, size_t batchBytes)
    : _domainName(domain), _batchLimit(batchBytes), _conn(conninfo, statementTimeout) {
  pg::busyOnTimeout([&] {
    pg::ensureSchema(_conn);
    Result row = _conn.run(nullptr, "SELECT id FROM ostrel_domains WHERE name = $1",
                           {Param::bytes(domain.data(), domain.size())});
    // A name that matches no row throws here, before BEGIN, and leaves _open false.
    if (row.rows() != 1) throw AuthBackendError("postgres backend: domain " + domain + " is not in the database");
    _domainId = row.int64(0, 0);
    _conn.begin();
    // This is taken right after BEGIN. flush and commit compare it with the connection's current
    // generation to tell whether the connection was reopened, which would mean a new session
    // without this transaction.
    _generation = _conn.generation();
    _open = true;
  });
}

// The destructor rolls back only a load that is still open. After commit or fail it does nothing.
PostgresBulkLoad::~PostgresBulkLoad() {
  if (_open) _conn.rollback();
}

// _open is cleared before the rollback. Any later add or commit then throws "the load has ended",
// and the destructor does not roll back a second time.
void PostgresBulkLoad::fail() {
  _open = false;
  _conn.rollback();
}

void PostgresBulkLoad::add(const AuthData::Record& header, const unsigned char* value) {
  if (!_open) throw AuthBackendError("postgres backend: the load has ended");
  if (header.type == 0 || uuid(header.ruid).empty())
    throw InvalidInputError("postgres backend: a record of kind 0 or of the nil id cannot be loaded");
  pg::EntityKey key;
  std::memcpy(key.ruid.data(), header.ruid, 16);
  key.type = header.type;
  unsigned char bytes[layout::kRecordHeaderSize];
  encodeRecordHeader(header, bytes);
  // operator[] creates an empty chain the first time the entity appears in this batch. Later
  // records of the same id and kind are appended in the order they arrive.
  pg::Bytes& chain = _batch[key];
  chain.insert(chain.end(), bytes, bytes + sizeof bytes);
  if (header.datasize > 0) chain.insert(chain.end(), value, value + header.datasize);
  // The count covers the header and the value. For example, a 40-byte value adds kRecordHeaderSize
  // + 40.
  _batchBytes += sizeof bytes + header.datasize;
  ++_records;
  std::string name;
  if (pg::nameOfRecord(header.type, bytes, value, header.datasize, name)) {
    // The map key is the kind's 4 raw bytes in host order followed by the name key. The same name
    // under two kinds therefore claims two separate entries.
    std::string kindAndName(reinterpret_cast<const char*>(&key.type), 4);
    kindAndName += name;
    auto [at, fresh] = _names.emplace(std::move(kindAndName), key);
    // The same entity repeating a name is ignored. A different entity with an unclaimed name from
    // this load ends the load at once. Names already claimed by an earlier flush are cleared from
    // _names, so a conflict with them is caught by the database claim instead.
    if (!fresh && !(at->second == key)) {
      fail();
      throw AuthBackendError(kNameHeld);
    }
  }
  // A batch is sent when either limit is reached: the byte size, or kBatchEntities distinct
  // entities.
  if (_batchBytes >= _batchLimit || _batch.size() >= kBatchEntities) flush();
}

// The upsert of chains is sent first, then the claim of every pending name. Any exception,
// including the connection-generation check after the callable, goes through fail, so a failed
// flush ends the whole load.
void PostgresBulkLoad::flush() {
  if (_batch.empty()) return;
  try {
    // One order of rows per batch, as the commits of sections take them.
    std::vector<const std::pair<const pg::EntityKey, pg::Bytes>*> rows;
    rows.reserve(_batch.size());
    for (const auto& entry : _batch) rows.push_back(&entry);
    // Rows are sorted by EntityKey's operator<, so every batch locks its rows in one consistent
    // order.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string ruids, chains;
    std::vector<int32_t> kinds;
    std::vector<size_t> lengths, offsets;
    chains.reserve(_batchBytes);
    for (const auto* row : rows) {
      ruids.append(reinterpret_cast<const char*>(row->first.ruid.data()), 16);
      kinds.push_back(row->first.type);
      // SQL substring positions are 1-based. For example, chains of 300 and 500 bytes get offsets
      // 1 and 301 with lengths 300 and 500.
      offsets.push_back(chains.size() + 1);
      lengths.push_back(row->second.size());
      chains.append(row->second.begin(), row->second.end());
    }
    // The batch is emptied before sending. If sending fails, the load is ended anyway, so nothing
    // is lost that could still be used.
    _batch.clear();
    _batchBytes = 0;
    pg::busyOnTimeout([&] {
      _conn.run("ostrel_bulk_rows", kUpsertSql,
                {Param::integer(_domainId), Param::bytes(ruids.data(), ruids.size()),
                 Param::text(pg::arrayLiteral(kinds)), Param::text(pg::arrayLiteral(lengths)),
                 Param::bytes(chains.data(), chains.size()), Param::text(pg::arrayLiteral(offsets))});
      // This returns only from the callable. Without pending names, no claim is sent.
      if (_names.empty()) return;
      std::string names, holders;
      std::vector<int32_t> nameKinds;
      std::vector<size_t> nameLengths, nameOffsets;
      for (const auto& [kindAndName, holder] : _names) {
        nameKinds.push_back(holder.type);
        nameOffsets.push_back(names.size() + 1);
        // The first 4 bytes are the kind, so the name's length is the key's size minus 4. The
        // append copies from position 4 onward.
        nameLengths.push_back(kindAndName.size() - 4);
        names.append(kindAndName, 4);
        holders.append(reinterpret_cast<const char*>(holder.ruid.data()), 16);
      }
      Result claimed = _conn.run("ostrel_bulk_names", kClaimSql,
                                 {Param::integer(_domainId), Param::text(pg::arrayLiteral(nameKinds)),
                                  Param::bytes(names.data(), names.size()),
                                  Param::text(pg::arrayLiteral(nameLengths)),
                                  Param::bytes(holders.data(), holders.size()),
                                  Param::text(pg::arrayLiteral(nameOffsets))});
      // The claim counts inserted rows plus conflicting rows whose holder equals the claimer; the
      // DO UPDATE's WHERE lets only those return. A name held by another entity returns nothing.
      // For example, 3 names with one held elsewhere give a count of 2, and the load fails.
      if (claimed.rows() != 1 || claimed.int64(0, 0) != static_cast<int64_t>(_names.size()))
        throw AuthBackendError(kNameHeld);
      // Names are cleared only after the full count matches, so the same names are never claimed
      // twice.
      _names.clear();
    });
    // A connection opened again is another session: the transaction is gone with the old one.
    if (_conn.generation() != _generation)
      throw PgError(PgError::Connection, "postgres: the connection was lost during the load: nothing was stored");
  } catch (...) {
    fail();
    throw;
  }
}

// Remaining records are flushed first. The UPDATE's right-hand sides both read the old change_seq,
// so 41 becomes 42 for both change_seq and horizon, and 42 is returned. PostgreSQL delivers the
// NOTIFY only when the transaction commits.
int64_t PostgresBulkLoad::commit() {
  if (!_open) throw AuthBackendError("postgres backend: the load has ended");
  flush();
  try {
    int64_t seq = 0;
    pg::busyOnTimeout([&] {
      Result row = _conn.run("ostrel_bulk_seq",
                             "UPDATE ostrel_domains SET change_seq = change_seq + 1, horizon = change_seq + 1"
                             " WHERE id = $1 RETURNING change_seq",
                             {Param::integer(_domainId)});
      if (row.rows() != 1)
        throw AuthBackendError("postgres backend: domain " + _domainName + " is no longer in the database");
      seq = row.int64(0, 0);
      _conn.run("ostrel_notify", "SELECT pg_notify($1, $2)",
                {Param::text(pg::domainChannel(_domainId)), Param::integer(seq)});
      // The generation is checked before COMMIT, so a reopened session never commits what would be
      // an empty transaction.
      if (_conn.generation() != _generation)
        throw PgError(PgError::Connection, "postgres: the connection was lost during the load: nothing was stored");
      _conn.commit();
    });
    _open = false;
    return seq;
  } catch (...) {
    // A failure anywhere here, including at COMMIT, rolls back and ends the load.
    fail();
    throw;
  }
}

}  // namespace ostrel
