// Opening a domain kept in PostgreSQL (--pg): the library creates the tables and the domain
// when they are missing; its errors never show the connection string's password.

#include "cli.h"
#include "exception.h"

namespace ostrel::cli {

AuthBackend& Context::openInPostgres() {
  if (options.cluster.enabled) throw UsageError("--pg and --cluster name two places for one domain; give one");
  _domainName = options.domain;
  if (_domainName.empty() || _domainName.size() > 254) throw UsageError("--domain: a domain name has 1 to 254 characters");
  try {
    _db = std::make_unique<AuthBackend>(3, options.pg, _domainName);
  } catch (const AuthBackendError& e) {
    throw CommandError(e.what());
  }
  return *_db;
}

}  // namespace ostrel::cli
