#pragma once
// The tables the PostgreSQL backend and session manager keep in a database, created and
// upgraded by the library itself. The layout is frozen per schema version: every process of
// every host reads what the others wrote. A database holds any number of domains.
//
// ostrel_schema (one row): version integer, the schema version the tables follow (kVersion).
//   A process creates the tables when the row is missing, upgrades older versions step by step
//   under a transaction-wide advisory lock, and refuses a database whose version is newer than
//   it knows ("the database holds a newer ostrel schema").
//
// ostrel_domains: one row per domain.
//   | column     | type      | meaning                                                        |
//   |------------|-----------|----------------------------------------------------------------|
//   | id         | bigserial | primary key, the domain's number in the other tables           |
//   | name       | bytea     | domain name as given to AuthBackend, unique                    |
//   | header     | bytea     | the 280-byte image header a process starts its image from      |
//   | change_seq | bigint    | number of the domain's last committed change; raised by every   |
//   |            |           | commit under the row's lock, so numbers follow commit order    |
//   | horizon    | bigint    | changes numbered up to here are no longer in ostrel_changes    |
//
// ostrel_entities: one row per entity (the records of one id and kind).
//   | domain     | bigint    | the domain's id                                                |
//   | ruid, kind | bytea(16), integer | the entity's id and DataType; primary key with domain |
//   | version    | bigint    | 1 when created, +1 at every change: the check of a commit      |
//   | chain      | bytea     | the entity's live records back to back, each its 312-byte      |
//   |            |           | record header and value, in the image's record format          |
//
// ostrel_names: the names entities hold, one row per (domain, kind, name); the primary key is
//   the unique index that lets only one entity of a kind hold a name. name is the name's bytes
//   when they are at most 255, else 0x01 followed by their SHA-256 digest; names longer than
//   the index's 4095 bytes, and empty names, are not claimed (the index does not know them).
//   ruid is the holder.
//
// ostrel_changes: the change log, one row per entity a commit changed: (domain, seq, ruid,
//   kind). A process that saw the domain up to change n reads the rows numbered above n and
//   the entity rows they name, in one statement (one snapshot). Rows at or below horizon are
//   deleted by the writers now and then (kLogKept behind the newest); a process that saw
//   less than the horizon loads the whole domain again.
//   Every commit notifies the channel "ostrel_domain_<id>" with the change number.
//
// ostrel_commit(...): the function that commits one section in one call (so a commit costs one
//   round trip): the entity rows with their version checks, the checks of the entities the
//   section read without changing them, the name claims and releases, the ended sessions of
//   users removed or given another password, the change number, the log rows, the pruning and
//   the notification, in the caller's order: entities (changed and read) by id ascending, then
//   names by kind and name, a release before a claim of the same name, so that every writer
//   takes its row locks in one order and two writers never deadlock. An entity given a length
//   of -1 was only read: its row is locked FOR SHARE (a writer of it waits for this commit, and
//   this commit for a writer of it that came first) and must be at the version given. It fails
//   with SQLSTATE OS001 when a changed entity's row is not at the version given (or a new
//   entity's row exists), OS004 when a read entity's row is not, OS002 when a name is held by
//   another entity, OS003 when the domain is gone; nothing of the call is kept then.
//   (Version 1 of the schema had the function without the checks of read entities.)
//
// ostrel_sessions: one row per login session.
//   | sid        | bytea     | session id, primary key                                        |
//   | uid, did   | bytea     | user and domain id                                             |
//   | domain     | bytea     | name of the domain whose directory built the session          |
//   | record     | bytea     | the session in the session block layout (session_block.h)      |
//   | expires_ms | bigint    | Unix time in milliseconds after which the session is refused   |
//   A removal or change notifies the channel "ostrel_sessions" with the session id in hex, or
//   "u:" and the user id in hex when every session of a user ended (the user was removed or
//   the user's password changed).

#include <cstdint>
#include <string>

#include "pg_client.h"

namespace ostrel::pg {

constexpr int kSchemaVersion = 2;
// How many changes the log keeps behind the newest; pruned every kLogPruneEvery changes.
constexpr int64_t kLogKept = 100000;
constexpr int64_t kLogPruneEvery = 1000;
constexpr const char* kSessionChannel = "ostrel_sessions";

// Creates or upgrades the tables; safe to run from many processes at once.
void ensureSchema(PgConnection& conn);

std::string domainChannel(int64_t domainId);
// A 16-byte id as 32 lowercase hex digits: the session channel's payload for one session; "u:"
// and a user id for every session of that user.
std::string hexId(const unsigned char* id16);

}  // namespace ostrel::pg
