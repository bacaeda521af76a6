#pragma once
// A streamed load of field records into a domain kept in PostgreSQL (postgres_backend.h), in
// one transaction, for imports too large to pass through a process's image and one commit
// call: records are handed one at a time, gathered per entity into batches of a few megabytes,
// and each batch is sent at once; nothing of the load is visible to others, and nothing is
// kept, unless commit() returns.
//
// Each record is appended to its entity's chain, as an import appends to a file's record
// stream: an entity the domain did not hold gets a row; one it held (or a batch before held)
// keeps its records and gets the new ones behind them (its version rises). Every name a record
// gives is claimed in ostrel_names; a name another entity of the kind holds fails the load
// ("postgres backend: the name is already held by another entity; nothing was stored"). The
// load adds records only: it releases no name and ends no session, so a caller that replaces
// stored fields does so through an exclusive section instead.
//
// At commit the domain's change number rises once for the whole load and its horizon is set to
// it: processes that follow the domain load it again instead of reading a change log row per
// entity, and the notification tells them at once.
//
// Rows are locked as their batch is sent and stay locked until the end: a writer of one of
// them waits (and gives up after its statement timeout with BusyError). Each statement is
// bounded by the statement timeout; the client's pauses between batches must stay below the
// server's idle_in_transaction_session_timeout (four times it, see pg_client.h). A connection
// lost during the load ends it with nothing stored; lost while the COMMIT was on its way, the
// error says "unknown outcome".
//
// Memory: the batch being gathered (about kBatchBytes).
// Threads: one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel.h"
#include "pg_client.h"
#include "postgres_image.h"

namespace ostrel {

class PostgresBulkLoad {
 public:
  static constexpr size_t kBatchBytes = 8 << 20;
  static constexpr size_t kBatchEntities = 20000;

  // Connects and begins the transaction; the domain must exist (PostgresBackend creates it).
  // batchBytes: the size at which a batch is sent.
  PostgresBulkLoad(const std::string& conninfo, const std::string& domain, std::chrono::milliseconds statementTimeout,
                   size_t batchBytes = kBatchBytes);
  // Rolls back unless committed.
  ~PostgresBulkLoad();
  PostgresBulkLoad(const PostgresBulkLoad&) = delete;
  PostgresBulkLoad& operator=(const PostgresBulkLoad&) = delete;

  // Appends one record: header is its record header (type, ruid, field name, datasize as the
  // value's size), value its datasize bytes. A record of kind 0 or of the nil id is refused
  // (InvalidInputError).
  void add(const AuthData::Record& header, const unsigned char* value);
  // Sends the rest, raises the change number and commits; returns the change number.
  int64_t commit();
  uint64_t recordsAdded() const { return _records; }

 private:
  void flush();
  void fail();

  const std::string _domainName;
  const size_t _batchLimit;
  pg::PgConnection _conn;
  int64_t _domainId = 0;
  uint64_t _generation = 0;
  bool _open = false;
  uint64_t _records = 0;

  // The batch being gathered: chains per entity, and the names they claim.
  std::unordered_map<pg::EntityKey, pg::Bytes, pg::EntityKeyHash> _batch;
  size_t _batchBytes = 0;
  std::unordered_map<std::string, pg::EntityKey> _names;  // kind (4 bytes) + name key -> holder
};

}  // namespace ostrel
