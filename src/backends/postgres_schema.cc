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
    // 2: the commit function, which also checks the entities a section read (see the header).
    // A database of version 1 had one without that check; it is replaced.
    "CREATE OR REPLACE FUNCTION ostrel_commit(p_domain bigint, p_ruids bytea, p_kinds integer[], p_versions bigint[],"
    "  p_lengths integer[], p_chains bytea, p_name_entity integer[], p_name_claim boolean[],"
    "  p_name_lengths integer[], p_names bytea, p_end_users bytea, p_channel text, p_keep bigint,"
    "  p_prune_every bigint) RETURNS bigint LANGUAGE plpgsql AS $body$"
    " DECLARE"
    "  n integer := coalesce(array_length(p_kinds, 1), 0);"
    "  off integer := 1; noff integer := 1; done integer; v_seq bigint; e integer; held bigint;"
    "  r bytea; c bytea; nm bytea;"
    " BEGIN"
    "  FOR i IN 1..n LOOP"
    "    r := substring(p_ruids FROM (i - 1) * 16 + 1 FOR 16);"
    "    IF p_lengths[i] < 0 THEN"
    "      SELECT version INTO held FROM ostrel_entities"
    "        WHERE domain = p_domain AND ruid = r AND kind = p_kinds[i] FOR SHARE;"
    "      IF held IS DISTINCT FROM p_versions[i] THEN"
    "        RAISE EXCEPTION 'entity read was changed by another writer' USING ERRCODE = 'OS004';"
    "      END IF;"
    "      CONTINUE;"
    "    END IF;"
    "    c := substring(p_chains FROM off FOR p_lengths[i]);"
    "    off := off + p_lengths[i];"
    "    IF p_versions[i] = 0 THEN"
    "      INSERT INTO ostrel_entities (domain, ruid, kind, version, chain)"
    "        VALUES (p_domain, r, p_kinds[i], 1, c) ON CONFLICT DO NOTHING;"
    "    ELSE"
    "      UPDATE ostrel_entities SET chain = c, version = version + 1"
    "        WHERE domain = p_domain AND ruid = r AND kind = p_kinds[i] AND version = p_versions[i];"
    "    END IF;"
    "    GET DIAGNOSTICS done = ROW_COUNT;"
    "    IF done <> 1 THEN RAISE EXCEPTION 'entity changed by another writer' USING ERRCODE = 'OS001'; END IF;"
    "  END LOOP;"
    "  FOR i IN 1..coalesce(array_length(p_name_entity, 1), 0) LOOP"
    "    nm := substring(p_names FROM noff FOR p_name_lengths[i]);"
    "    noff := noff + p_name_lengths[i];"
    "    e := p_name_entity[i];"
    "    r := substring(p_ruids FROM (e - 1) * 16 + 1 FOR 16);"
    "    IF p_name_claim[i] THEN"
    "      INSERT INTO ostrel_names (domain, kind, name, ruid) VALUES (p_domain, p_kinds[e], nm, r)"
    "        ON CONFLICT (domain, kind, name) DO UPDATE SET ruid = EXCLUDED.ruid"
    "        WHERE ostrel_names.ruid = EXCLUDED.ruid;"
    "      GET DIAGNOSTICS done = ROW_COUNT;"
    "      IF done <> 1 THEN RAISE EXCEPTION 'name held by another entity' USING ERRCODE = 'OS002'; END IF;"
    "    ELSE"
    "      DELETE FROM ostrel_names WHERE domain = p_domain AND kind = p_kinds[e] AND name = nm AND ruid = r;"
    "    END IF;"
    "  END LOOP;"
    "  FOR i IN 1..coalesce(length(p_end_users), 0) / 16 LOOP"
    "    r := substring(p_end_users FROM (i - 1) * 16 + 1 FOR 16);"
    "    DELETE FROM ostrel_sessions WHERE uid = r;"
    "    PERFORM pg_notify('ostrel_sessions', 'u:' || encode(r, 'hex'));"
    "  END LOOP;"
    "  UPDATE ostrel_domains SET change_seq = change_seq + 1 WHERE id = p_domain RETURNING change_seq INTO v_seq;"
    "  IF v_seq IS NULL THEN RAISE EXCEPTION 'domain removed' USING ERRCODE = 'OS003'; END IF;"
    "  INSERT INTO ostrel_changes (domain, seq, ruid, kind)"
    "    SELECT p_domain, v_seq, substring(p_ruids FROM (g - 1) * 16 + 1 FOR 16), p_kinds[g]"
    "    FROM generate_series(1, n) AS g WHERE p_lengths[g] >= 0;"
    "  IF v_seq % p_prune_every = 0 AND v_seq > p_keep THEN"
    "    DELETE FROM ostrel_changes WHERE domain = p_domain AND seq <= v_seq - p_keep;"
    "    UPDATE ostrel_domains SET horizon = v_seq - p_keep WHERE id = p_domain AND horizon < v_seq - p_keep;"
    "  END IF;"
    "  PERFORM pg_notify(p_channel, v_seq::text);"
    "  RETURN v_seq;"
    " END $body$;",
};
// Ties the step table to the schema version: a version added without its step, or a step without
// raising kSchemaVersion, fails to compile. This is what lets the loop in ensureSchema index
// kSteps[version] for every version below kSchemaVersion.
static_assert(sizeof kSteps / sizeof kSteps[0] == kSchemaVersion);

// Any number; ties the upgrade of every process to one lock.
constexpr const char* kUpgradeLock = "SELECT pg_advisory_xact_lock(7362531880412217)";

// Returns 0 when the version table does not exist, so a fresh database runs every step from the
// first. to_regclass yields null for an unknown table instead of raising an error, so the probe
// never aborts the upgrading transaction it also runs in.
int storedVersion(PgConnection& conn) {
  Result exists = conn.simple("SELECT to_regclass('ostrel_schema') IS NOT NULL");
  // Simple statements answer in text.
  if (exists.rows() != 1 || exists.bytes(0, 0) != "t") return 0;
  Result version = conn.simple("SELECT max(version) FROM ostrel_schema");
  // max over an empty table still yields one row holding null, hence the null check besides the
  // row count; an empty table counts as version 0.
  return version.rows() == 1 && !version.isNull(0, 0) ? std::stoi(std::string(version.bytes(0, 0))) : 0;
}

}  // namespace

// The version is read twice. The first read is outside any transaction and lock, so a process at
// the current version returns at once. The second read comes after the lock, because another
// process may have upgraded in between. Example: two processes both read 1; the first upgrades to
// 2 and commits; the second then reads 2 under the lock, runs no step and only rewrites the
// version row.
void ensureSchema(PgConnection& conn) {
  conn.ensure();
  if (storedVersion(conn) == kSchemaVersion) return;
  conn.begin();
  try {
    // The lock is transaction-scoped, so the commit or rollback below releases it; every process
    // takes the same key and so upgrades one at a time.
    conn.simple(kUpgradeLock);
    // Runs after the lock and inside the transaction, so the steps and the version row commit
    // together; IF NOT EXISTS lets a process that waited on the lock pass over a table another
    // process created.
    conn.simple("CREATE TABLE IF NOT EXISTS ostrel_schema (version integer NOT NULL)");
    int version = storedVersion(conn);
    // Refusing here, before any step, rolls back through the catch below and leaves the database
    // untouched.
    if (version > kSchemaVersion) throw PgError(PgError::Server, "postgres: the database holds a newer ostrel schema");
    // A step's index is the version it upgrades from. From version 0, kSteps[0] and kSteps[1] run,
    // ending at 2. From version 1 only kSteps[1] runs, which replaces the commit function.
    for (; version < kSchemaVersion; ++version) conn.simple(kSteps[version]);
    // Deleting before inserting keeps the table at exactly one row, whatever it held before.
    conn.simple("DELETE FROM ostrel_schema");
    conn.simple("INSERT INTO ostrel_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ")");
    conn.commit();
  } catch (...) {
    // Any failure, including the newer-schema refusal, rolls back, which drops every step already
    // run and frees the advisory lock.
    conn.rollback();
    throw;
  }
}

// id16 must point to 16 readable bytes; the result is always 32 characters. Each byte is written
// high nibble first, so byte 0xA3 becomes "a3" and the digits follow the byte order.
std::string hexId(const unsigned char* id16) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[id16[i] >> 4];
    out += digits[id16[i] & 15];
  }
  return out;
}

// The id is written in decimal: domain 7 gives "ostrel_domain_7".
std::string domainChannel(int64_t domainId) { return "ostrel_domain_" + std::to_string(domainId); }

}  // namespace ostrel::pg
