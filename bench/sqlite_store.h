/*
 * Keeps each entity as rows of one fields table, one row per field, keyed by a 16-byte entity id
 * and an integer kind. The constructor opens the file, sets journal and sync mode, creates the
 * table and indexes and prepares five statements that every method then reuses through bind, step
 * and reset; the destructor finalizes them. create and update write rows, update always in its own
 * transaction and create unless told otherwise, while findByName, load and list read them. The
 * free functions below replay a login by reading user, group and policy rows.
 */
#pragma once
// The same workload stored the way a user would store it in SQLite: one row per field record,
// indexes on (entity id, kind) and (kind, field name, value), WAL with synchronous=FULL, one
// transaction per create or edit.

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

class SqliteStore {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // sync chooses synchronous=FULL or OFF; IF NOT EXISTS lets the constructor reopen an existing
  // file without failing on its schema.
  SqliteStore(const std::string& path, bool sync) {
    if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    exec("CREATE TABLE IF NOT EXISTS fields(entity BLOB, kind INT, storage INT, name TEXT, value BLOB)");
    exec("CREATE INDEX IF NOT EXISTS by_entity ON fields(entity, kind)");
    exec("CREATE INDEX IF NOT EXISTS by_value ON fields(kind, name, value)");
    // The storage column is written as 1 for every row.
    _insert = prepare("INSERT INTO fields VALUES(?1, ?2, 1, ?3, ?4)");
    _byName = prepare("SELECT entity FROM fields WHERE kind=?1 AND name=?2 AND value=?3 LIMIT 1");
    _load = prepare("SELECT storage, name, value FROM fields WHERE entity=?1 AND kind=?2");
    _update = prepare("UPDATE fields SET value=?4 WHERE entity=?1 AND kind=?2 AND name=?3");
    _list = prepare("SELECT entity FROM fields WHERE kind=?1 AND name=?2");
  }
  ~SqliteStore() {
    for (sqlite3_stmt* s : {_insert, _byName, _load, _update, _list}) sqlite3_finalize(s);
    sqlite3_close(_db);
  }

  void exec(const char* sql) {
    if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(_db));
  }

  // Each value is bound with its size plus one, so the string's terminating zero byte is stored
  // too: a one-byte value takes two bytes and a 1,600-byte member list takes 1,601. SQLITE_STATIC
  // needs each bound buffer to outlive its step, which holds because every step runs inside the
  // same loop pass.
  void create(const unsigned char* id, int kind, const std::vector<Field>& fields, bool ownTransaction = true) {
    if (ownTransaction) exec("BEGIN IMMEDIATE");
    for (const Field& f : fields) {
      sqlite3_bind_blob(_insert, 1, id, 16, SQLITE_STATIC);
      sqlite3_bind_int(_insert, 2, kind);
      sqlite3_bind_text(_insert, 3, f.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_blob(_insert, 4, f.value.c_str(), int(f.value.size() + 1), SQLITE_STATIC);
      step(_insert);
    }
    if (ownTransaction) exec("COMMIT");
  }

  bool findByName(int kind, const std::string& field, const std::string& value, unsigned char* idOut) {
    sqlite3_bind_int(_byName, 1, kind);
    sqlite3_bind_text(_byName, 2, field.c_str(), -1, SQLITE_STATIC);
    // The value is bound with the same trailing zero byte that create stores, so lookups match
    // stored rows byte for byte.
    sqlite3_bind_blob(_byName, 3, value.c_str(), int(value.size() + 1), SQLITE_STATIC);
    bool found = sqlite3_step(_byName) == SQLITE_ROW;
    if (found) std::memcpy(idOut, sqlite3_column_blob(_byName, 0), 16);
    sqlite3_reset(_byName);
    return found;
  }

  // Appends to out and returns its total size, which also counts any fields out held before the
  // call.
  size_t load(const unsigned char* id, int kind, std::vector<Field>& out) {
    sqlite3_bind_blob(_load, 1, id, 16, SQLITE_STATIC);
    sqlite3_bind_int(_load, 2, kind);
    while (sqlite3_step(_load) == SQLITE_ROW)
      out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(_load, 1)),
                     std::string(static_cast<const char*>(sqlite3_column_blob(_load, 2)), sqlite3_column_bytes(_load, 2))});
    sqlite3_reset(_load);
    return out.size();
  }

  // Appends the id of every entity of the kind that has the field, as a manager's list does.
  void list(int kind, const std::string& field, std::vector<std::string>& out) {
    sqlite3_bind_int(_list, 1, kind);
    sqlite3_bind_text(_list, 2, field.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(_list) == SQLITE_ROW)
      out.emplace_back(static_cast<const char*>(sqlite3_column_blob(_list, 0)), sqlite3_column_bytes(_list, 0));
    sqlite3_reset(_list);
  }

  // Changes every row with this id, kind and name, inside its own transaction.
  void update(const unsigned char* id, int kind, const Field& f) {
    exec("BEGIN IMMEDIATE");
    sqlite3_bind_blob(_update, 1, id, 16, SQLITE_STATIC);
    sqlite3_bind_int(_update, 2, kind);
    sqlite3_bind_text(_update, 3, f.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(_update, 4, f.value.c_str(), int(f.value.size() + 1), SQLITE_STATIC);
    step(_update);
    exec("COMMIT");
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(_db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(_db));
    return s;
  }
  // Resetting before checking rc leaves the statement reusable even when this throws.
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(_db));
  }

  sqlite3* _db = nullptr;
  sqlite3_stmt *_insert = nullptr, *_byName = nullptr, *_load = nullptr, *_update = nullptr, *_list = nullptr;
};

// The login on SQLite, the same evaluation as ours: load the user, list the groups, load each
// and test membership, list the policies, load each and evaluate.
inline const SqliteStore::Field* fieldNamed(const std::vector<SqliteStore::Field>& fields, const char* name) {
  for (const SqliteStore::Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// A null list means the field was absent. The loop stops at the last whole 16-byte id, so the
// trailing zero byte create adds is skipped: for a 1,601-byte list the last id starts at offset
// 1,584.
inline bool listsId(const SqliteStore::Field* list, const unsigned char* id) {
  if (list == nullptr) return false;
  for (size_t at = 0; at + 16 <= list->value.size(); at += 16)
    if (std::memcmp(list->value.data() + at, id, 16) == 0) return true;
  return false;
}

// Sums the true policy values, the member group count and the username length, so the result
// depends on every read. For user 500, in group 5, policy 1 has default 0 and allows groups 5 and
// 6, so it flips to true.
inline size_t sqliteLoginOf(SqliteStore& store, const unsigned char* user, int userKind, int groupKind, int policyKind) {
  std::vector<SqliteStore::Field> fields;
  store.load(user, userKind, fields);
  const SqliteStore::Field* name = fieldNamed(fields, "username");
  std::vector<std::string> groups, members, policies;
  store.list(groupKind, "groupname", groups);
  for (const std::string& gid : groups) {
    fields.clear();
    store.load(reinterpret_cast<const unsigned char*>(gid.data()), groupKind, fields);
    if (listsId(fieldNamed(fields, "groupmembers"), user)) members.push_back(gid);
  }
  size_t trueValues = 0;
  store.list(policyKind, "gponame", policies);
  for (const std::string& pid : policies) {
    fields.clear();
    store.load(reinterpret_cast<const unsigned char*>(pid.data()), policyKind, fields);
    const SqliteStore::Field* stored = fieldNamed(fields, "gpodefault");
    // A stored value counts as true when its first byte is nonzero; a missing or empty field
    // counts as false.
    bool value = stored != nullptr && !stored->value.empty() && stored->value[0] != 0;
    const SqliteStore::Field* allowed = fieldNamed(fields, "gpoallowed");
    // Membership in any one allowed group inverts the default once; the break keeps a second
    // allowed group from flipping it back.
    for (const std::string& gid : members)
      if (listsId(allowed, reinterpret_cast<const unsigned char*>(gid.data()))) {
        value = !value;
        break;
      }
    trueValues += value;
  }
  return trueValues + members.size() + (name != nullptr ? name->value.size() : 0);
}
