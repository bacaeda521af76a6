/*
 * Finds, reads and checks entities of each kind through the backend's record index and loads their
 * record chains. The lookups combine in findEntity: an id first, then a built-in policy name, then
 * the index's name key. Field helpers read values straight from a loaded AuthData chain. Wherever
 * an entity is missing or a listing might be partial, the image is checked for damage behind the
 * index, and the command fails rather than report an absence or a short list it cannot prove.
 */
#include "entities.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli.h"
#include "gpo_default.h"
#include "image_check.h"
#include "index.h"
#include "output.h"

namespace ostrel::cli {

namespace {

// The index, current for the image, under the caller's guard.
// The id of the built-in policy of that name, when kind is policies.
std::optional<uuid> builtinPolicyNamed(const Kind& kind, const std::string& name) {
  // Only policies have built-ins; every other kind gets nullopt without the table being read.
  if (kind.type != PolicyData) return std::nullopt;
  // The table ends at the row whose first column is null; column 0 holds an id's text form, column
  // 1 the policy's name.
  for (int row = 0; gpo_default[row][0] != nullptr; ++row)
    if (name == gpo_default[row][1]) return uuid(std::string(gpo_default[row][0]));
  return std::nullopt;
}

// Where the image is damaged, when the index stopped there: what the index does not hold may
// lie behind that offset.
std::optional<size_t> damageBehindIndex(AuthBackend& db, RecordIndex& index) {
  // checkImage is consulted only when the index scan stopped early; an index that read the whole
  // image leaves no unread tail to report.
  if (!index.scanEndedEarly()) return std::nullopt;
  ImageReport report = checkImage(db);
  if (!report.damaged) return std::nullopt;
  return report.tailOffset;
}

// An entity the index does not hold is not proven absent when the image is damaged behind it.
void refuseAbsenceBehindDamage(AuthBackend& db, const Kind& kind, const std::string& nameOrId) {
  if (std::optional<size_t> at = damageBehindIndex(db, db.getIndex()))
    throw CommandError(printable(db.getOptions()) + " is damaged at offset " + std::to_string(*at) + ": the " +
                       kind.plural + " behind it cannot be read, '" + printable(nameOrId) +
                       "' may be one of them (ostrel repair salvages them)");
}

}  // namespace

// Linear search over kAllKinds, so 0 or a type with no entry gives null.
const Kind* kindOf(int type) {
  for (const Kind* kind : kAllKinds)
    if (kind->type == type) return kind;
  return nullptr;
}

std::optional<uuid> findByName(AuthBackend& db, const Kind& kind, const std::string& name) {
  uuid id;
  bool named = false;
  db.lookUp([&](RecordIndex& index) { named = index.findByName(kind.type, kind.nameField, name, id); });
  if (named) return id;
  return std::nullopt;
}

// The shared guard holds across every step, so the id check, the built-in check and the name
// lookup see one state of the database.
uuid findEntity(AuthBackend& db, const Kind& kind, const std::string& nameOrId, bool byId) {
  AuthBackend::Guard guard(db, AuthBackend::Shared);
  uuid id;
  bool isId = id.parse(nameOrId);
  if (byId && !isId) throw UsageError("--id: '" + printable(nameOrId) + "' is not an id");
  // A text that parses as an id but names nothing falls through to the name lookups below, unless
  // byId was given.
  if (isId && entityExists(db, kind, id)) return id;
  if (byId) {
    refuseAbsenceBehindDamage(db, kind, nameOrId);
    throw CommandError(std::string("no ") + kind.noun + " with id " + id.c_str());
  }
  // The built-in is tried before the index's name key, so a built-in's name finds the built-in
  // even where another policy holds that name.
  if (std::optional<uuid> builtin = builtinPolicyNamed(kind, nameOrId); builtin && entityExists(db, kind, *builtin))
    return *builtin;
  if (std::optional<uuid> named = findByName(db, kind, nameOrId)) return *named;
  // The damage check runs before the "no such" error, so a damaged image fails with the offset
  // message instead.
  refuseAbsenceBehindDamage(db, kind, nameOrId);
  throw CommandError(std::string("no ") + kind.noun + " named '" + printable(nameOrId) + "'");
}

void checkNewName(const Kind& kind, const std::string& name) {
  const std::string noun = kind.noun;
  if (name.empty()) throw UsageError("a " + noun + " name must not be empty");
  if (name.size() > kLongestName)
    throw UsageError("a " + noun + " name has at most " + std::to_string(kLongestName) + " bytes (this one has " +
                     std::to_string(name.size()) + ")");
  // A name that parses as an id would be caught by findEntity's id step first.
  if (uuid().parse(name))
    throw UsageError("a " + noun + " name must not read as an id: '" + printable(name) + "'");
  if (builtinPolicyNamed(kind, name))
    throw CommandError("'" + printable(name) + "' is the name of a built-in policy");
}

// The exclusive guard spans every row, and ids already stored are skipped, so a second call stores
// nothing new.
void storeBuiltinPolicies(AuthBackend& db) {
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  for (int row = 0; gpo_default[row][0] != nullptr; ++row) {
    uuid id{std::string(gpo_default[row][0])};
    if (entityExists(db, kPolicy, id)) continue;
    PolicyRecord policy(id);
    policy.setName(gpo_default[row][1]);
    policy.setDesc(gpo_default[row][2]);
    // Column 3 is the policy's value in text; only the exact string "true" gives true.
    policy.setGpoValue(std::strcmp(gpo_default[row][3], "true") == 0);
    if (findByName(db, kPolicy, gpo_default[row][1]))
      db.createRecord(policy, PolicyData);  // past the name check that the older policy fails
    else
      Gpo::create(db, &policy);
  }
}

bool entityExists(AuthBackend& db, const Kind& kind, const uuid& id) {
  // The nil id gets false without consulting the index.
  if (id.empty()) return false;
  bool found = false;
  db.lookUp([&](RecordIndex& index) { found = index.findByUuid(kind.type, id); });
  return found;
}

namespace {

// The index holds the records before damage only; a list of those would pass for all of them.
void refuseListBehindDamage(AuthBackend& db, const Kind& kind, RecordIndex& index) {
  if (std::optional<size_t> at = damageBehindIndex(db, index))
    throw CommandError(printable(db.getOptions()) + " is damaged at offset " + std::to_string(*at) + ": the " +
                       kind.plural + " behind it cannot be read and are not listed (ostrel repair salvages them)");
}

}  // namespace

std::vector<uuid> listEntities(AuthBackend& db, const Kind& kind) {
  std::vector<uuid> ids;
  db.lookUp([&](RecordIndex& index) {
    // Clearing first means that, if lookUp calls this body more than once, the ids do not pile up.
    ids.clear();
    index.listByType(kind.type, ids);
    // Runs after listing, so a list that stops at damage throws instead of being returned as if
    // complete.
    refuseListBehindDamage(db, kind, index);
  });
  return ids;
}

std::unique_ptr<AuthData> loadRecords(AuthBackend& db, const Kind& kind, const uuid& id) {
  auto data = std::make_unique<AuthData>(id);
  // The nil id gives null without a read.
  if (id.empty() || !db.getRecord(*data, kind.type)) return nullptr;
  return data;
}

std::unique_ptr<AuthData> loadNamed(AuthBackend& db, const Kind& kind, const std::string& nameOrId, uuid& id,
                                    bool byId) {
  id = findEntity(db, kind, nameOrId, byId);
  std::unique_ptr<AuthData> data = loadRecords(db, kind, id);
  // The id was found but its records did not load; the message says "named" even when --id was
  // given.
  if (!data) throw CommandError(std::string("no ") + kind.noun + " named '" + printable(nameOrId) + "'");
  return data;
}

void forEachEntity(AuthBackend& db, const Kind& kind, const std::function<void(const uuid&, const AuthData&)>& visit) {
  bool allRead = true;
  for (const uuid& id : listEntities(db, kind)) {
    // Unreadable entities are skipped and the rest are still visited; a failure from the damage
    // check comes only after all the visits.
    if (std::unique_ptr<AuthData> data = loadRecords(db, kind, id)) visit(id, *data);
    else allRead = false;
  }
  // An entity listed but not read: the index file vouched for records that damage since made
  // unreadable, and the index now ends where the damage starts.
  if (!allRead) db.lookUp([&](RecordIndex& index) { refuseListBehindDamage(db, kind, index); });
}

const AuthData::Record* findField(const AuthData& data, const char* name, int storage) {
  // Follows the chain through next() and returns the first record matching both storage and name.
  for (const AuthData* node = &data; node != nullptr; node = node->next())
    if (node->Data.storage == storage && detail::fieldNameIs(node->Data, name)) return &node->Data;
  return nullptr;
}

std::optional<std::string> textField(const AuthData& data, const char* name) {
  const AuthData::Record* rec = findField(data, name, TextStorage);
  if (rec == nullptr) return std::nullopt;
  // A field that is present but holds no data reads as "", which differs from an absent field
  // (nullopt).
  if (rec->data == nullptr) return std::string();
  const char* text = reinterpret_cast<const char*>(rec->data);
  // strnlen bounds the text by the record: with datasize 8 and bytes "bob\0...", the value is
  // "bob"; with no NUL in the 8 bytes, all 8 are kept.
  return std::string(text, strnlen(text, rec->datasize));
}

std::string textOr(const AuthData& data, const char* name, const std::string& fallback) {
  return textField(data, name).value_or(fallback);
}

std::vector<uuid> idListField(const AuthData& data, const char* name) {
  std::vector<uuid> ids;
  const AuthData::Record* rec = findField(data, name, BinaryStorage);
  if (rec == nullptr || rec->data == nullptr) return ids;
  // Steps in whole 16-byte entries and drops a short tail: datasize 40 gives ids at 0 and 16, and
  // at 32 only 8 bytes remain, so the loop stops.
  for (uint64_t at = 0; rec->datasize - at >= 16; at += 16) ids.emplace_back(rec->data + at);
  return ids;
}

std::optional<bool> boolField(const AuthData& data, const char* name) {
  const AuthData::Record* rec = findField(data, name, BoolStorage);
  if (rec == nullptr || rec->data == nullptr || rec->datasize < 1) return std::nullopt;
  // Any nonzero first byte reads as true; further bytes are ignored.
  return rec->data[0] != 0;
}

std::string nameOf(AuthBackend& db, const Kind& kind, const uuid& id) {
  std::unique_ptr<AuthData> data = loadRecords(db, kind, id);
  // An entity that is stored but has no name field also gives "".
  return data ? textOr(*data, kind.nameField) : std::string();
}

Json namedRows(AuthBackend& db, const Kind& kind, const std::vector<uuid>& ids) {
  std::vector<std::pair<std::string, uuid>> named;
  for (const uuid& id : ids) named.emplace_back(nameOf(db, kind, id), id);
  // Pairs sort by name, then by id, so equal names keep a fixed order and empty names of unstored
  // ids come first.
  std::sort(named.begin(), named.end());
  Json rows = jsonArray();
  for (const auto& [name, id] : named) {
    Json row = jsonObject();
    put(row.get(), "name", name);
    put(row.get(), "id", id.c_str());
    push(rows.get(), std::move(row));
  }
  return rows;
}

void emitAdded(Context& ctx, const Kind& kind, const uuid& id, const std::string& name, Json result) {
  // A given result goes out unchanged; only when none is given is an {id, name} object built.
  if (!result) {
    result = jsonObject();
    put(result.get(), "id", id.c_str());
    put(result.get(), "name", name);
  }
  emit(ctx, result.get(), std::string("added ") + kind.noun + " " + printable(name) + " (" + id.c_str() + ")");
}

void emitAddedWithSecret(Context& ctx, const Kind& kind, const uuid& id, const std::string& name, const char* label,
                         const std::string& secret) {
  Json result = jsonObject();
  put(result.get(), "id", id.c_str());
  put(result.get(), "name", name);
  put(result.get(), label, secret);
  // For programs the secret goes inside the JSON result. For people the sentence comes first, then
  // a label line and the warning.
  if (ctx.json()) {
    emitAdded(ctx, kind, id, name, std::move(result));
    return;
  }
  emitAdded(ctx, kind, id, name);
  ctx.out() << label << ": " << secret << "\n(the " << label << " is shown only now: keep it safe)\n";
}

void withQuietStdout(const std::function<void()>& body) {
  // Both the C++ and the C buffers are flushed before the descriptor is swapped, so output written
  // earlier reaches the real stdout and not /dev/null.
  std::cout.flush();
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If dup, open or dup2 fails, body still runs, but its output is not silenced.
  bool silenced = saved >= 0 && sink >= 0 && ::dup2(sink, STDOUT_FILENO) >= 0;
  if (sink >= 0) ::close(sink);
  auto restore = [&] {
    // Flushing before restoring sends the body's buffered output to /dev/null and not to the
    // restored descriptor.
    std::fflush(stdout);
    if (silenced) ::dup2(saved, STDOUT_FILENO);
    if (saved >= 0) ::close(saved);
  };
  try {
    body();
  } catch (...) {
    // The descriptor is restored on every exit path, including an exception, which is then
    // rethrown unchanged.
    restore();
    throw;
  }
  restore();
}

}  // namespace ostrel::cli
