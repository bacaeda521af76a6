// Creation and upgrade of the PostgreSQL tables (the layout is described in the header).

#include "postgres_schema.h"

namespace ostrel::pg {

namespace {

// The steps from version n-1 to n, index n-1. A step runs once, in the upgrading transaction.
const char* const kSteps[] = {
    // 1: domains, entities, names, the change log and sessions.
    "CREATE TABLE ostrel_domains ("
    "  id bigserial PRIMARY KEY,"
    "  name bytea NOT NULL UNIQUE,"
    "  header bytea NOT NULL,"
    "  change_seq bigint NOT NULL DEFAULT 0,"
    "  horizon bigint NOT NULL DEFAULT 0);"
    "CREATE TABLE ostrel_entities ("
    "  domain bigint NOT NULL REFERENCES ostrel_domains(id) ON DELETE CASCADE,"
    "  ruid bytea NOT NULL,"
    "  kind integer NOT NULL,"
    "  version bigint NOT NULL,"
    "  chain bytea NOT NULL,"
    "  PRIMARY KEY (domain, ruid, kind));"
    "CREATE TABLE ostrel_names ("
    "  domain bigint NOT NULL REFERENCES ostrel_domains(id) ON DELETE CASCADE,"
    "  kind integer NOT NULL,"
    "  name bytea NOT NULL,"
    "  ruid bytea NOT NULL,"
    "  PRIMARY KEY (domain, kind, name));"
    "CREATE TABLE ostrel_changes ("
    "  domain bigint NOT NULL REFERENCES ostrel_domains(id) ON DELETE CASCADE,"
    "  seq bigint NOT NULL,"
    "  ruid bytea NOT NULL,"
    "  kind integer NOT NULL,"
    "  PRIMARY KEY (domain, seq, ruid, kind));"
    "CREATE TABLE ostrel_sessions ("
    "  sid bytea PRIMARY KEY,"
    "  uid bytea NOT NULL,"
    "  did bytea NOT NULL,"
    "  domain bytea NOT NULL,"
    "  record bytea NOT NULL,"
    "  expires_ms bigint NOT NULL);"
    "CREATE INDEX ostrel_sessions_uid ON ostrel_sessions (uid);"
    "CREATE INDEX ostrel_sessions_expires ON ostrel_sessions (expires_ms);",
};
static_assert(sizeof kSteps / sizeof kSteps[0] == kSchemaVersion);

// Any number; ties the upgrade of every process to one lock.
constexpr const char* kUpgradeLock = "SELECT pg_advisory_xact_lock(7362531880412217)";

int storedVersion(PgConnection& conn) {
  Result exists = conn.simple("SELECT to_regclass('ostrel_schema') IS NOT NULL");
  // Simple statements answer in text.
  if (exists.rows() != 1 || exists.bytes(0, 0) != "t") return 0;
  Result version = conn.simple("SELECT max(version) FROM ostrel_schema");
  return version.rows() == 1 && !version.isNull(0, 0) ? std::stoi(std::string(version.bytes(0, 0))) : 0;
}

}  // namespace

void ensureSchema(PgConnection& conn) {
  conn.ensure();
  if (storedVersion(conn) == kSchemaVersion) return;
  conn.begin();
  try {
    conn.simple(kUpgradeLock);
    conn.simple("CREATE TABLE IF NOT EXISTS ostrel_schema (version integer NOT NULL)");
    int version = storedVersion(conn);
    if (version > kSchemaVersion) throw PgError(PgError::Server, "postgres: the database holds a newer ostrel schema");
    for (; version < kSchemaVersion; ++version) conn.simple(kSteps[version]);
    conn.simple("DELETE FROM ostrel_schema");
    conn.simple("INSERT INTO ostrel_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ")");
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
}

std::string hexId(const unsigned char* id16) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[id16[i] >> 4];
    out += digits[id16[i] & 15];
  }
  return out;
}

std::string domainChannel(int64_t domainId) { return "ostrel_domain_" + std::to_string(domainId); }

}  // namespace ostrel::pg
