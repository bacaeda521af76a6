#pragma once
// A connection to a PostgreSQL server over libpq, as the PostgreSQL backend and session
// manager use it.
//
// - The connection string (key=value conninfo or a postgresql:// URI) is handed to libpq
//   unchanged: TLS settings, several hosts with target_session_attrs, service files and every
//   other libpq option work as libpq documents them. The library adds only defaults the string
//   does not set itself (connect_timeout, application name).
// - Every call is bounded: the server cancels a statement after the statement timeout, and the
//   client gives up on an answer that has not come a grace period later (a server that stopped
//   answering, a cut network). A connection that timed out or broke is closed and opened again
//   on the next call.
// - The statement timeout is the owner's setting (5 s unless set), applied when the connection
//   opens as the session's statement_timeout, lock_timeout (a statement waiting for another
//   connection's lock gives up as soon) and idle_in_transaction_session_timeout (four times it).
//   Like the other defaults, it does not override the caller: a value the connection's options
//   give (options='-c statement_timeout=2s' in the string, a service file, libpq's PGOPTIONS)
//   is kept, and a statement_timeout given there becomes the connection's timeout, the client's
//   bound included. A statement_timeout of 0 (no limit) given there is not kept: every call is
//   bounded, so the owner's setting applies instead.
// - A statement cancelled by the statement or lock timeout throws PgError(Timeout); the
//   library's callers see it as BusyError (busyOnTimeout).
// - Statements are prepared once per connection under the name the caller gives.
// - commit() reports success only when the server acknowledged the COMMIT; a connection lost
//   while the COMMIT was on its way throws PgError with kind UnknownOutcome, because the
//   transaction may or may not have committed.
// - Texts of errors and log lines never carry the connection string: describe() names the
//   server by host, port and database only, and errors carry the server's message.
//
// Threads: a PgConnection is used by one thread at a time (the owner serialises).

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "exception.h"

namespace ostrel::pg {

// A one-dimensional array literal ("{1,2,3}") of numbers, or of texts that need no quoting.
template <class T>
std::string arrayLiteral(const std::vector<T>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    if constexpr (std::is_arithmetic_v<T>) out += std::to_string(items[i]);
    else out += items[i];
  }
  out += '}';
  return out;
}

class PgError : public AuthBackendError {
 public:
  enum Kind {
    Connection,      // no connection, or it broke outside a commit: nothing was committed
    Timeout,         // no answer within the bound; the statement was abandoned
    UniqueViolation, // SQLSTATE 23505
    Conflict,        // serialization failure or deadlock (40001, 40P01)
    UnknownOutcome,  // the connection broke while a COMMIT was on its way
    Server,          // any other error the server reported
  };
  PgError(Kind kind, const std::string& message, std::string sqlstate = {})
      : AuthBackendError(message), _kind(kind), _sqlstate(std::move(sqlstate)) {}
  Kind kind() const { return _kind; }
  const std::string& sqlstate() const { return _sqlstate; }

 private:
  Kind _kind;
  std::string _sqlstate;
};

// One parameter of a statement: text, or bytes sent in binary (bytea).
struct Param {
  std::string value;
  bool binary = false;
  bool null = false;
  static Param text(std::string v) { return Param{std::move(v), false, false}; }
  static Param bytes(const void* data, size_t size) {
    return Param{std::string(static_cast<const char*>(data), size), true, false};
  }
  static Param bytes(const std::vector<unsigned char>& v) { return bytes(v.data(), v.size()); }
  static Param integer(int64_t v) { return text(std::to_string(v)); }
  static Param none() { return Param{{}, false, true}; }
};

// The rows of one statement's answer. Columns come back in binary when the statement asked for
// binary results; bytes() then gives raw bytes and int64()/int32() decode network byte order.
class Result {
 public:
  explicit Result(PGresult* res = nullptr) : _res(res) {}
  Result(Result&& other) noexcept : _res(other._res) { other._res = nullptr; }
  Result& operator=(Result&& other) noexcept;
  ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int rows() const { return _res ? PQntuples(_res) : 0; }
  int columns() const { return _res ? PQnfields(_res) : 0; }
  bool isNull(int row, int col) const { return PQgetisnull(_res, row, col) != 0; }
  std::string_view bytes(int row, int col) const;
  // Binary columns of type bigint and integer; a value of another width throws.
  int64_t int64(int row, int col) const;
  int32_t int32(int row, int col) const;
  // The affected row count of an INSERT, UPDATE or DELETE.
  int64_t affected() const;
  PGresult* raw() const { return _res; }

 private:
  PGresult* _res;
};

// Hides what must not be shown: keeps host, hostaddr, port and dbname of a connection string
// (URI or key=value); an unreadable string becomes "(unreadable connection string)".
std::string describe(const std::string& conninfo);

class PgConnection {
 public:
  // The server's statement timeout and the client's bound on every answer (plus a grace).
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{5000};

  // statementTimeout: positive (InvalidInputError otherwise).
  PgConnection(std::string conninfo, std::chrono::milliseconds statementTimeout = kDefaultStatementTimeout);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Opens the connection unless it is open; throws PgError(Connection) when it cannot.
  void ensure();
  bool connected() const { return _conn != nullptr; }
  // Counts the connections opened: a LISTEN made on an earlier one is gone.
  uint64_t generation() const { return _generation; }
  void close();
  // Where the connection goes, without credentials.
  const std::string& where() const { return _where; }

  // Runs one statement (prepared under name the first time this connection meets it), binary
  // results. Throws PgError on any failure.
  Result run(const char* name, const char* sql, const std::vector<Param>& params = {});
  // A statement that commits by itself (outside BEGIN ... COMMIT): a connection lost before its
  // answer came throws PgError(UnknownOutcome).
  // A large commit may be given a longer bound than the statement timeout.
  Result runCommitting(const char* name, const char* sql, const std::vector<Param>& params,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(0));
  // A statement without parameters and without preparing (BEGIN, SET, LISTEN ...).
  Result simple(const std::string& sql);

  void begin(const char* mode = "BEGIN");
  // Throws PgError(UnknownOutcome) when the connection broke before the answer came.
  void commit();
  // Rolls back when the connection is still open; never throws.
  void rollback() noexcept;
  bool inTransaction() const;

  // Notifications: the descriptor to wait on, and the pending ones (channel, payload). Throws
  // PgError(Connection) when the connection broke.
  int socket() const;
  std::vector<std::pair<std::string, std::string>> takeNotifications();
  // Waits up to timeout for something to read on the socket; false on a timeout.
  bool waitReadable(std::chrono::milliseconds timeout);

  // The timeout in force: the owner's setting, or the one the connection's options gave (known
  // once connected).
  std::chrono::milliseconds statementTimeout() const { return _timeout; }

 private:
  Result send(const char* name, const char* sql, const std::vector<Param>& params, bool commits);
  Result await(bool commitPending);
  Result checked(Result result);
  [[noreturn]] void broken(const std::string& what, bool commitPending);
  // Sets the timeouts the connection's options do not set themselves, and learns the one in force.
  void applyTimeouts();

  std::string _conninfo;
  std::string _where;
  std::chrono::milliseconds _requested;  // the owner's setting
  std::chrono::milliseconds _timeout;    // in force
  std::chrono::milliseconds _longBound{0};  // the bound of the statement in flight, when longer
  PGconn* _conn = nullptr;
  uint64_t _generation = 0;
  std::set<std::string> _prepared;
};

// Runs call; a PgError of kind Timeout leaves it as BusyError with the same text (the server
// could not serve the call in time; it may be tried again). Every other error leaves as it came.
template <class Call>
auto busyOnTimeout(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const PgError& e) {
    if (e.kind() == PgError::Timeout) throw BusyError(e.what());
    throw;
  }
}

}  // namespace ostrel::pg
