// Opening a domain kept in PostgreSQL (--pg). A command that only reads or changes what is
// there refuses a domain the database does not hold, as --db refuses a missing file: a
// mistyped domain name is an error, not a new empty domain that has no users. Commands that
// store something create the domain (and the tables) when they are missing, and a command that
// failed removes a domain it created, unless someone committed to it meanwhile. Errors never
// show the connection string's password.

#include "cli.h"
#include "exception.h"
#include "pg_client.h"
#include "postgres_backend.h"

namespace ostrel::cli {

namespace {

// The statement timeout of --pg-statement-timeout for the backend this run opens, and the
// library's default back for whatever runs next in this process (the demo runs many commands).
class TimeoutForThisOpen {
 public:
  explicit TimeoutForThisOpen(long long ms) : _before(PostgresBackend::defaultStatementTimeout()), _set(ms > 0) {
    if (_set) PostgresBackend::setDefaultStatementTimeout(std::chrono::milliseconds(ms));
  }
  ~TimeoutForThisOpen() {
    if (_set) PostgresBackend::setDefaultStatementTimeout(_before);
  }
  TimeoutForThisOpen(const TimeoutForThisOpen&) = delete;
  TimeoutForThisOpen& operator=(const TimeoutForThisOpen&) = delete;

 private:
  std::chrono::milliseconds _before;
  bool _set;
};

}  // namespace

AuthBackend& Context::openInPostgres(bool create) {
  if (options.cluster.enabled) throw UsageError("--pg and --cluster name two places for one domain; give one");
  _domainName = options.domain;
  if (_domainName.empty() || _domainName.size() > 254) throw UsageError("--domain: a domain name has 1 to 254 characters");
  try {
    TimeoutForThisOpen timeout(options.pgStatementTimeoutMs);
    const bool exists = PostgresBackend::domainExists(options.pg, _domainName);
    if (!create && !exists)
      throw CommandError("domain " + _domainName + " does not exist in PostgreSQL (" + pg::describe(options.pg) + ")");
    // Known before the library opens it: a domain made by an open that then failed goes too.
    _created = !exists;
    _db = std::make_unique<AuthBackend>(3, options.pg, _domainName);
  } catch (const AuthBackendError& e) {
    throw CommandError(e.what());
  }
  return *_db;
}

void Context::discardCreatedDomain() {
  if (!_created) return;
  _created = false;
  try {
    TimeoutForThisOpen timeout(options.pgStatementTimeoutMs);
    PostgresBackend::removeIfNeverChanged(options.pg, _domainName);
  } catch (const std::exception&) {
    // The command's own error is the one to report; an empty domain left behind is harmless.
  }
}

}  // namespace ostrel::cli
