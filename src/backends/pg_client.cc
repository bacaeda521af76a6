// The libpq connection: bounded calls, prepared statements, commits whose outcome is known or
// reported as unknown, and connection strings kept out of every text.

#include "pg_client.h"
#include "postgres_test_hooks.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <endian.h>

namespace ostrel::pg {

namespace {

// How much longer than the statement timeout the client waits for an answer before it gives
// the connection up: the server's own cancellation comes first when the server is alive.
constexpr std::chrono::milliseconds kGrace{2000};

// Owns libpq's parsed option array, so every return and throw frees it with PQconninfoFree.
struct ParsedInfo {
  PQconninfoOption* options = nullptr;
  ~ParsedInfo() {
    if (options) PQconninfoFree(options);
  }
};

// The values of the credentials a connection string holds, to be cut from libpq's messages.
std::vector<std::string> secretsOf(const std::string& conninfo, bool& readable) {
  // readable reports whether libpq could parse the string; ensure refuses an unreadable one. Only
  // non-empty password and sslpassword values are collected.
  std::vector<std::string> secrets;
  ParsedInfo parsed;
  char* err = nullptr;
  parsed.options = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  readable = parsed.options != nullptr;
  if (!readable) return secrets;
  for (PQconninfoOption* o = parsed.options; o->keyword; ++o)
    if (o->val && *o->val && (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0))
      secrets.emplace_back(o->val);
  return secrets;
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search resumes 3 bytes on, just past the "***" put in, so the mask itself is never
    // matched again. Trailing newlines and spaces from libpq are trimmed after.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Class 08 holds connection exceptions and 57P holds operator interventions such as a server
// shutdown. For example, "08006" gives Connection, and an empty sqlstate falls through to Server.
PgError::Kind kindOf(const std::string& sqlstate) {
  if (sqlstate == "23505") return PgError::UniqueViolation;
  if (sqlstate == "40001" || sqlstate == "40P01") return PgError::Conflict;
  if (sqlstate == "57014" || sqlstate == "55P03") return PgError::Timeout;  // canceled, lock timeout
  if (sqlstate.rfind("08", 0) == 0 || sqlstate.rfind("57P", 0) == 0) return PgError::Connection;
  return PgError::Server;
}

}  // namespace

// The result held before is freed, and other is left empty so that only one destructor clears the
// PGresult.
Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (_res) PQclear(_res);
    _res = other._res;
    other._res = nullptr;
  }
  return *this;
}

Result::~Result() {
  if (_res) PQclear(_res);
}

std::string_view Result::bytes(int row, int col) const {
  return std::string_view(PQgetvalue(_res, row, col), static_cast<size_t>(PQgetlength(_res, row, col)));
}

// A 4-byte column is decoded as int32 and widened, so integer columns can also be read through
// int64. Binary values arrive big-endian.
int64_t Result::int64(int row, int col) const {
  std::string_view v = bytes(row, col);
  if (v.size() == 4) return int32(row, col);
  if (v.size() != 8) throw PgError(PgError::Server, "postgres: unexpected width of an integer column");
  uint64_t raw;
  std::memcpy(&raw, v.data(), 8);
  return static_cast<int64_t>(be64toh(raw));
}

int32_t Result::int32(int row, int col) const {
  std::string_view v = bytes(row, col);
  if (v.size() != 4) throw PgError(PgError::Server, "postgres: unexpected width of an integer column");
  uint32_t raw;
  std::memcpy(&raw, v.data(), 4);
  return static_cast<int32_t>(be32toh(raw));
}

// PQcmdTuples gives an empty string for a command without a row count; that, like a missing
// result, yields 0.
int64_t Result::affected() const {
  const char* tuples = _res ? PQcmdTuples(_res) : "";
  return *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
}

// Options come out in libpq's order, not the string's. Empty values are skipped, and when nothing
// is kept the result is "(libpq defaults)".
std::string describe(const std::string& conninfo) {
  ParsedInfo parsed;
  char* err = nullptr;
  parsed.options = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!parsed.options) return "(unreadable connection string)";
  std::string out;
  for (PQconninfoOption* o = parsed.options; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    for (const char* shown : {"host", "hostaddr", "port", "dbname"}) {
      if (std::strcmp(o->keyword, shown) != 0) continue;
      if (!out.empty()) out += ' ';
      out += std::string(shown) + '=' + o->val;
    }
  }
  return out.empty() ? "(libpq defaults)" : out;
}

// _where is worked out once, so error texts never parse the string again. _timeout starts as the
// request, and applyTimeouts may replace it.
PgConnection::PgConnection(std::string conninfo, std::chrono::milliseconds statementTimeout)
    : _conninfo(std::move(conninfo)), _where(describe(_conninfo)), _requested(statementTimeout), _timeout(statementTimeout) {
  if (statementTimeout.count() <= 0) throw InvalidInputError("postgres: the statement timeout must be positive");
}

void PgConnection::applyTimeouts() {
  // What the connection's options set (source "client") is kept; a statement_timeout of 0 there
  // is not, since no call goes unbounded.
  Result given = simple(
      "SELECT name, setting FROM pg_settings WHERE source = 'client' AND name IN"
      " ('statement_timeout', 'lock_timeout', 'idle_in_transaction_session_timeout')");
  // kept names the settings the client options gave, which are not SET again. A statement_timeout
  // of 0 is skipped before insert, so it is overwritten. For example, options giving 2000 make
  // _timeout 2000, and the SET covers lock_timeout 2000 and idle 8000.
  std::set<std::string> kept;
  _timeout = _requested;
  for (int r = 0; r < given.rows(); ++r) {
    const std::string name(given.bytes(r, 0));
    const long long ms = std::strtoll(std::string(given.bytes(r, 1)).c_str(), nullptr, 10);
    if (name == "statement_timeout") {
      if (ms <= 0) continue;
      _timeout = std::chrono::milliseconds(ms);
    }
    kept.insert(name);
  }
  std::string set;
  auto add = [&](const char* name, long long ms) {
    if (!kept.count(name)) set += std::string("SET ") + name + " = " + std::to_string(ms) + "; ";
  };
  add("statement_timeout", _timeout.count());
  add("lock_timeout", _timeout.count());
  // The value is capped at INT32_MAX because the server takes this setting as a 32-bit millisecond
  // count.
  add("idle_in_transaction_session_timeout", std::min<long long>(_timeout.count() * 4, INT32_MAX));
  // All SETs go in one query; it is skipped when all three settings were kept.
  if (!set.empty()) simple(set);
}

PgConnection::~PgConnection() { close(); }

// Prepared statements live in one server session, so a new connection must prepare them again.
void PgConnection::close() {
  if (_conn) PQfinish(_conn);
  _conn = nullptr;
  _prepared.clear();
}

// A connection in any status other than CONNECTION_OK is dropped and replaced. Secrets are taken
// first so that libpq's error text can be scrubbed.
void PgConnection::ensure() {
  if (_conn && PQstatus(_conn) == CONNECTION_OK) return;
  close();
  bool readable = false;
  std::vector<std::string> secrets = secretsOf(_conninfo, readable);
  if (!readable) throw PgError(PgError::Connection, "postgres: the connection string cannot be read");
  // The string comes last and is expanded: what it sets wins over these defaults.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  // The final 1 (expand_dbname) makes libpq read the dbname value as a whole connection string.
  // Later entries override earlier ones, so the string's own settings win.
  const char* values[] = {"10", "ostrel", _conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) throw PgError(PgError::Connection, "postgres: out of memory while connecting");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = withoutSecrets(PQerrorMessage(conn), secrets);
    PQfinish(conn);
    throw PgError(PgError::Connection, "postgres: could not connect to " + _where + ": " + message);
  }
  _conn = conn;
  // A new generation tells callers that LISTENs must be issued again. _conn is set before
  // applyTimeouts, so its simple() calls do not reconnect.
  ++_generation;
  applyTimeouts();
}

// The libpq message is read before close, which frees the connection. A pending commit turns the
// loss into UnknownOutcome.
void PgConnection::broken(const std::string& what, bool commitPending) {
  std::string message = _conn ? withoutSecrets(PQerrorMessage(_conn), {}) : std::string();
  close();
  if (commitPending)
    throw PgError(PgError::UnknownOutcome,
                  "postgres: the connection to " + _where + " was lost during a commit (" + what +
                      "): unknown outcome, the change may or may not be stored");
  throw PgError(PgError::Connection, "postgres: " + what + " (" + _where + ")" + (message.empty() ? "" : ": " + message));
}

bool PgConnection::waitReadable(std::chrono::milliseconds timeout) {
  if (!_conn) return false;
  pollfd fd{PQsocket(_conn), POLLIN, 0};
  // An error or an interrupted poll returns false, the same as a timeout.
  int n = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  return n > 0;
}

Result PgConnection::await(bool commitPending) {
  // The larger of the timeout and the long bound, plus the grace, lets the server's own
  // cancellation come first. For example, 5000 ms with no long bound gives 7000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::max(_timeout, _longBound) + kGrace;
  while (PQisBusy(_conn)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) broken("no answer in time", commitPending);
    pollfd fd{PQsocket(_conn), POLLIN, 0};
    // The +1 ms keeps a sub-millisecond remainder from polling with 0. On EINTR the loop simply
    // checks again. PQconsumeInput reads what arrived so that PQisBusy can change.
    int n = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) broken("waiting for the server failed", commitPending);
    if (n > 0 && PQconsumeInput(_conn) == 0) broken("the connection broke", commitPending);
  }
  Result last;
  bool failed = false;
  // Every result must be fetched until null before the connection accepts another query. The last
  // result is kept, or the first error once one appears.
  while (PGresult* res = PQgetResult(_conn)) {
    // The first error is the answer; what follows it is drained.
    if (failed) {
      PQclear(res);
      continue;
    }
    ExecStatusType status = PQresultStatus(res);
    failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
    last = Result(res);
  }
  // An empty answer on a live connection is treated as broken too, so a valid Result is always
  // returned.
  if (PQstatus(_conn) == CONNECTION_BAD) broken("the connection broke", commitPending);
  if (last.raw() == nullptr) broken("no answer", commitPending);
  return last;
}

namespace {

// Turns the error result of a statement into a PgError; null when the statement succeeded.
void throwIfFailed(PGconn* conn, PGresult* res, const std::string& where) {
  if (res == nullptr) {
    throw PgError(PgError::Connection, "postgres: no answer from " + where + ": " + withoutSecrets(PQerrorMessage(conn), {}));
  }
  ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_FATAL_ERROR && status != PGRES_BAD_RESPONSE) return;
  // A missing SQLSTATE leaves the kind as Server and adds no bracket to the text.
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string sqlstate = state ? state : "";
  throw PgError(kindOf(sqlstate), std::string("postgres: ") + (primary ? primary : "error") +
                                      (sqlstate.empty() ? "" : " [" + sqlstate + "]"),
                sqlstate);
}

}  // namespace

// One hook shared by all connections and empty by default. It is called with the server process id
// just before a committing statement or COMMIT is sent.
std::function<void(int)>& beforeCommitHook() {
  static std::function<void(int)> hook;
  return hook;
}

Result PgConnection::run(const char* name, const char* sql, const std::vector<Param>& params) {
  return send(name, sql, params, false);
}

Result PgConnection::runCommitting(const char* name, const char* sql, const std::vector<Param>& params,
                                   std::chrono::milliseconds bound) {
  // The default bound of 0, or any bound no longer than _timeout, is sent as is.
  if (bound <= _timeout) return send(name, sql, params, true);
  // The server's bound is raised for this one statement, and put back after.
  simple("SET statement_timeout = " + std::to_string(bound.count()));
  // Set after the SET has run, so the SET's own wait uses the normal deadline.
  _longBound = bound;
  try {
    Result result = send(name, sql, params, true);
    _longBound = std::chrono::milliseconds(0);
    simple("SET statement_timeout = " + std::to_string(_timeout.count()));
    return result;
  } catch (...) {
    // The server's timeout is put back only on a live connection. If that fails, the connection is
    // closed, and a new one gets its timeouts from applyTimeouts.
    _longBound = std::chrono::milliseconds(0);
    if (connected()) {
      try {
        simple("SET statement_timeout = " + std::to_string(_timeout.count()));
      } catch (...) {
        close();
      }
    }
    throw;
  }
}

// ensure comes first, so a reconnect clears _prepared before the check below. A null parameter is
// sent as a null pointer.
Result PgConnection::send(const char* name, const char* sql, const std::vector<Param>& params, bool commits) {
  ensure();
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.null ? nullptr : p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // Preparing is its own round trip and is never a commit. The name is recorded only after the
  // server accepted it.
  if (name != nullptr && !_prepared.count(name)) {
    if (!PQsendPrepare(_conn, name, sql, static_cast<int>(params.size()), nullptr)) broken("sending a statement failed", false);
    checked(await(false));
    _prepared.insert(name);
  }
  if (commits && beforeCommitHook()) beforeCommitHook()(PQbackendPID(_conn));
  // The last argument 1 asks for binary results. A null type array lets the server infer the
  // parameter types.
  int ok = name != nullptr
               ? PQsendQueryPrepared(_conn, name, static_cast<int>(params.size()), values.data(), lengths.data(),
                                     formats.data(), 1)
               : PQsendQueryParams(_conn, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                                   formats.data(), 1);
  if (!ok) broken("sending a statement failed", commits);
  return checked(await(commits));
}

Result PgConnection::checked(Result result) {
  throwIfFailed(_conn, result.raw(), _where);
  return result;
}

Result PgConnection::simple(const std::string& sql) {
  ensure();
  if (!PQsendQuery(_conn, sql.c_str())) broken("sending a statement failed", false);
  return checked(await(false));
}

void PgConnection::begin(const char* mode) { simple(mode); }

// A connection already lost before COMMIT is sent means nothing was stored, so it throws
// Connection, not UnknownOutcome.
void PgConnection::commit() {
  if (beforeCommitHook() && _conn) beforeCommitHook()(PQbackendPID(_conn));
  if (!_conn || PQstatus(_conn) != CONNECTION_OK) {
    close();
    throw PgError(PgError::Connection, "postgres: the connection to " + _where + " was lost before the commit: nothing was stored");
  }
  if (!PQsendQuery(_conn, "COMMIT")) broken("sending the commit failed", true);
  // An error the server reports for COMMIT itself leaves through checked with its own kind.
  Result result = checked(await(true));
  // A transaction that had already failed answers COMMIT with ROLLBACK.
  if (std::strcmp(PQcmdStatus(result.raw()), "COMMIT") != 0)
    throw PgError(PgError::Server, "postgres: the transaction was rolled back by the server");
}

// ROLLBACK is sent only while a transaction is open. If it fails, the connection is closed, which
// ends the server's transaction.
void PgConnection::rollback() noexcept {
  if (!_conn || PQstatus(_conn) != CONNECTION_OK) return;
  try {
    if (PQtransactionStatus(_conn) != PQTRANS_IDLE) simple("ROLLBACK");
  } catch (...) {
    close();
  }
}

// PQTRANS_UNKNOWN, a bad connection, counts as no transaction.
bool PgConnection::inTransaction() const {
  return _conn && PQtransactionStatus(_conn) != PQTRANS_IDLE && PQtransactionStatus(_conn) != PQTRANS_UNKNOWN;
}

int PgConnection::socket() const { return _conn ? PQsocket(_conn) : -1; }

// PQconsumeInput reads the socket so that PQnotifies can report what arrived. Each notice is freed
// after copying, and a missing channel or payload becomes an empty string.
std::vector<std::pair<std::string, std::string>> PgConnection::takeNotifications() {
  std::vector<std::pair<std::string, std::string>> out;
  if (!_conn) throw PgError(PgError::Connection, "postgres: not connected to " + _where);
  if (PQconsumeInput(_conn) == 0) broken("the connection broke", false);
  while (PGnotify* note = PQnotifies(_conn)) {
    out.emplace_back(note->relname ? note->relname : "", note->extra ? note->extra : "");
    PQfreemem(note);
  }
  return out;
}

}  // namespace ostrel::pg
