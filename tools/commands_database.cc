// ostrel vacuum|check|repair|hash

#include <CLI/CLI.hpp>
#include <memory>
#include <utility>
#include <map>

#include "cli.h"
#include "entities.h"
#include "image_check.h"
#include "output.h"
#include "password_forms.h"
#include "password_hasher.h"
#include "secrets.h"

namespace ostrel::cli {

namespace {

void vacuum(Context& ctx) {
  AuthBackend& db = ctx.db();
  size_t before = 0, after = 0;
  // vacuum fills both sizes, in bytes, measured before and after compaction.
  db.vacuum(before, after);
  Json result = jsonObject();
  put(result.get(), "size_before", static_cast<int64_t>(before));
  put(result.get(), "size_after", static_cast<int64_t>(after));
  emit(ctx, result.get(),
       "size before: " + std::to_string(before) + " bytes\nsize after:  " + std::to_string(after) + " bytes");
}

// Users per form of their stored password ("argon2id", "sha512", "none" and "unknown" always,
// every other form by name when a user has it: "descrypt" and "nt" count the values refused as
// too weak); JSON null when the users cannot be read,
// which the rest of the report then explains. unknownForms: the unknown values by what they
// look like ("$id$", "hex, N characters", "no prefix"), so an administrator sees why their
// users cannot log in.
Json passwordForms(AuthBackend& db, Json& unknownForms) {
  try {
    std::map<std::string, int64_t> counts, unknown;
    // These four forms start at zero so they always appear in the report; other forms are added
    // only when some user has them.
    for (StoredPasswordKind kind : {StoredPasswordKind::Argon2id, StoredPasswordKind::Sha512,
                                    StoredPasswordKind::None, StoredPasswordKind::Unknown})
      counts[PasswordHasher::kindName(kind)] = 0;
    forEachEntity(db, kUser, [&](const uuid&, const AuthData& user) {
      const std::string stored = textOr(user, "pwhash");
      StoredPasswordKind kind = PasswordHasher::kindOf(stored);
      ++counts[PasswordHasher::kindName(kind)];
      // Only the unknown values are also grouped by their shape, for the unknown_password_forms
      // member.
      if (kind == StoredPasswordKind::Unknown) ++unknown[password_forms::unknownFormName(stored)];
    });
    Json forms = jsonObject();
    // std::map iterates in key order, so the forms appear sorted by name in the JSON.
    for (const auto& [name, count] : counts) put(forms.get(), name.c_str(), count);
    unknownForms = jsonObject();
    for (const auto& [name, count] : unknown) put(unknownForms.get(), name.c_str(), count);
    return forms;
  } catch (const std::exception&) {
    // Any failure discards the partial counts, and both members become JSON null.
    unknownForms = Json();
    return Json();
  }
}

// Exit status 1 when the image is not sound; the report is printed either way.
void check(Context& ctx) {
  AuthBackend& db = ctx.db();
  ImageReport report = checkImage(db);
  Json result = jsonObject();
  put(result.get(), "database", ctx.databaseName());
  put(result.get(), "domain", ctx.domainName());
  put(result.get(), "size", static_cast<int64_t>(report.size));
  put(result.get(), "revision", static_cast<int64_t>(report.revision));
  put(result.get(), "records", static_cast<int64_t>(report.records));
  put(result.get(), "live_records", static_cast<int64_t>(report.live));
  put(result.get(), "blanked_records", static_cast<int64_t>(report.blanked));
  Json entities = jsonObject();
  // Every kind is reported, including those with a count of 0, under its plural name.
  for (const Kind* kind : kAllKinds)
    put(entities.get(), kind->plural, static_cast<int64_t>(report.entities[kind->type]));
  put(result.get(), "entities", std::move(entities));
  put(result.get(), "unnamed_entities", static_cast<int64_t>(report.unnamed));
  Json unknownForms;
  put(result.get(), "user_passwords", passwordForms(db, unknownForms));
  put(result.get(), "unknown_password_forms", std::move(unknownForms));
  // Where the stream ends early: as damage or as a torn tail, the other member null.
  for (auto [member, present] : {std::pair{"damage", report.damaged}, std::pair{"torn_tail", report.tornTail}}) {
    if (!present) {
      put(result.get(), member, Json());
      continue;
    }
    Json range = jsonObject();
    put(range.get(), "offset", static_cast<int64_t>(report.tailOffset));
    put(range.get(), "bytes", static_cast<int64_t>(report.tailBytes));
    put(result.get(), member, std::move(range));
  }
  put(result.get(), "corrupt_records", static_cast<int64_t>(report.corruptCount));
  put(result.get(), "sound", report.sound());
  // faults is left out entirely, rather than given as an empty array, when no record is corrupt.
  if (!report.corrupt.empty()) {
    Json faults = jsonArray();
    for (const ImageReport::Fault& fault : report.corrupt) {
      Json row = jsonObject();
      put(row.get(), "offset", static_cast<int64_t>(fault.offset));
      put(row.get(), "reason", fault.reason);
      push(faults.get(), std::move(row));
    }
    put(result.get(), "faults", std::move(faults));
  }
  // Emitted before the soundness test, so the report prints even when the command then fails.
  emit(ctx, result.get());
  if (!report.sound()) {
    // Damage replaces the torn-tail text rather than adding to it, and corrupt records are
    // appended with " and ". E.g. damage at 4096 with 120 bytes and 2 corrupt records gives
    // "damage at offset 4096, 120 bytes from there on not read (...) and 2 corrupt record(s)".
    std::string why = report.tornTail ? "a torn tail of " + std::to_string(report.tailBytes) + " bytes at offset " +
                                            std::to_string(report.tailOffset)
                                      : "";
    if (report.damaged)
      why = "damage at offset " + std::to_string(report.tailOffset) + ", " + std::to_string(report.tailBytes) +
            " bytes from there on not read (ostrel repair salvages them)";
    if (report.corruptCount > 0)
      why += (why.empty() ? "" : " and ") + std::to_string(report.corruptCount) + " corrupt record(s)";
    throw CommandError(ctx.databaseName() + ": image is not sound: " + why);
  }
}

// Salvages what is readable of a damaged database into a new one; the damaged file is only read.
void repair(Context& ctx, const std::string& from, const std::string& to) {
  // Works on the two paths given, not on the Context's database.
  RepairReport report = repairImage(from, to);
  Json result = jsonObject();
  put(result.get(), "database", from);
  put(result.get(), "out", to);
  put(result.get(), "records_kept", static_cast<int64_t>(report.kept));
  put(result.get(), "blanked_dropped", static_cast<int64_t>(report.blanked));
  put(result.get(), "size_before", static_cast<int64_t>(report.sizeBefore));
  put(result.get(), "size_after", static_cast<int64_t>(report.sizeAfter));
  put(result.get(), "skipped_bytes", static_cast<int64_t>(report.skippedBytes));
  Json skipped = jsonArray();
  std::string text = "kept " + std::to_string(report.kept) + " records, dropped " + std::to_string(report.blanked) +
                     " blanked records; " + to + ": " + std::to_string(report.sizeAfter) + " bytes";
  for (const RepairReport::Skipped& range : report.skipped) {
    Json row = jsonObject();
    put(row.get(), "offset", static_cast<int64_t>(range.offset));
    put(row.get(), "bytes", static_cast<int64_t>(range.bytes));
    push(skipped.get(), std::move(row));
    // Each skipped range adds a line to the text and a row to the JSON, in the order the report
    // lists them.
    text += "\nskipped " + std::to_string(range.bytes) + " damaged bytes at offset " + std::to_string(range.offset);
  }
  // States it outright when no bytes were lost, so the text never ends without a line about
  // skipped ranges.
  if (report.skipped.empty()) text += "\nnothing skipped";
  put(result.get(), "skipped", std::move(skipped));
  emit(ctx, result.get(), text);
}

void hash(Context& ctx) {
  std::string hash = passwordHash(readSecret(ctx, "Password: ", "password"));
  Json result = jsonObject();
  put(result.get(), "hash", hash);
  // The hash alone is the text output, so it can be captured and passed on.
  emit(ctx, result.get(), hash);
}

}  // namespace

void addDatabaseCommands(CLI::App& app, Context& ctx, Action& action) {
  CLI::App* vac = app.add_subcommand("vacuum", "Compact the database: drop blanked and superseded records");
  onRun(vac, action, [&ctx] { vacuum(ctx); });

  CLI::App* chk = app.add_subcommand("check", "Walk the image and report its records; exit 1 when it is not sound");
  onRun(chk, action, [&ctx] { check(ctx); });

  // first is the DB positional and second is --out; the shared_ptr keeps both alive for the run
  // lambda.
  auto paths = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* rep = app.add_subcommand("repair", "Salvage every readable record of a damaged database into a new file");
  rep->add_option("DB", paths->first, "The damaged database; it is only read")->required();
  rep->add_option("--out", paths->second, "The new database file; must not exist")->required();
  onRun(rep, action, [&ctx, paths] { repair(ctx, paths->first, paths->second); });

  CLI::App* hsh = app.add_subcommand("hash", "Print the SHA-512 form of a password read from standard input (user add --hash sha512)");
  onRun(hsh, action, [&ctx] { hash(ctx); });
}

}  // namespace ostrel::cli
