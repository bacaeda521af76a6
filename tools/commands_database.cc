// ostrel vacuum|check|hash

#include <CLI/CLI.hpp>
#include <map>

#include "cli.h"
#include "entities.h"
#include "image_check.h"
#include "output.h"
#include "password_hasher.h"
#include "secrets.h"

namespace ostrel::cli {

namespace {

void vacuum(Context& ctx) {
  AuthBackend& db = ctx.existingDb();
  size_t before = 0, after = 0;
  db.vacuum(before, after);
  Json result = jsonObject();
  put(result.get(), "size_before", static_cast<int64_t>(before));
  put(result.get(), "size_after", static_cast<int64_t>(after));
  emit(ctx, result.get(),
       "size before: " + std::to_string(before) + " bytes\nsize after:  " + std::to_string(after) + " bytes");
}

// Users per form of their stored password ("argon2id", "sha512", "none", "unknown"); JSON null
// when the users cannot be read, which the rest of the report then explains.
Json passwordForms(AuthBackend& db) {
  try {
    std::map<std::string, int64_t> counts;
    for (StoredPasswordKind kind : {StoredPasswordKind::Argon2id, StoredPasswordKind::Sha512,
                                    StoredPasswordKind::None, StoredPasswordKind::Unknown})
      counts[PasswordHasher::kindName(kind)] = 0;
    forEachEntity(db, kUser, [&](const uuid&, const AuthData& user) {
      ++counts[PasswordHasher::kindName(PasswordHasher::kindOf(textOr(user, "pwhash")))];
    });
    Json forms = jsonObject();
    for (const auto& [name, count] : counts) put(forms.get(), name.c_str(), count);
    return forms;
  } catch (const std::exception&) {
    return Json();
  }
}

// Exit status 1 when the image is not sound; the report is printed either way.
void check(Context& ctx) {
  AuthBackend& db = ctx.existingDb();
  ImageReport report = checkImage(db);
  Json result = jsonObject();
  put(result.get(), "database", ctx.options.db);
  put(result.get(), "domain", ctx.domainName());
  put(result.get(), "size", static_cast<int64_t>(report.size));
  put(result.get(), "revision", static_cast<int64_t>(report.revision));
  put(result.get(), "records", static_cast<int64_t>(report.records));
  put(result.get(), "live_records", static_cast<int64_t>(report.live));
  put(result.get(), "blanked_records", static_cast<int64_t>(report.blanked));
  Json entities = jsonObject();
  for (const Kind* kind : kAllKinds)
    put(entities.get(), kind->plural, static_cast<int64_t>(report.entities[kind->type]));
  put(result.get(), "entities", std::move(entities));
  put(result.get(), "unnamed_entities", static_cast<int64_t>(report.unnamed));
  put(result.get(), "user_passwords", passwordForms(db));
  if (report.tornTail) {
    Json tail = jsonObject();
    put(tail.get(), "offset", static_cast<int64_t>(report.tailOffset));
    put(tail.get(), "bytes", static_cast<int64_t>(report.tailBytes));
    put(result.get(), "torn_tail", std::move(tail));
  } else {
    put(result.get(), "torn_tail", Json());
  }
  put(result.get(), "corrupt_records", static_cast<int64_t>(report.corruptCount));
  put(result.get(), "sound", report.sound());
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
  emit(ctx, result.get());
  if (!report.sound()) {
    std::string why = report.tornTail ? "a torn tail of " + std::to_string(report.tailBytes) + " bytes at offset " +
                                            std::to_string(report.tailOffset)
                                      : "";
    if (report.corruptCount > 0)
      why += (why.empty() ? "" : " and ") + std::to_string(report.corruptCount) + " corrupt record(s)";
    throw CommandError(ctx.options.db + ": image is not sound: " + why);
  }
}

void hash(Context& ctx) {
  std::string hash = passwordHash(readSecret(ctx, "Password: ", "password"));
  Json result = jsonObject();
  put(result.get(), "hash", hash);
  emit(ctx, result.get(), hash);
}

}  // namespace

void addDatabaseCommands(CLI::App& app, Context& ctx, Action& action) {
  CLI::App* vac = app.add_subcommand("vacuum", "Compact the database: drop blanked and superseded records");
  onRun(vac, action, [&ctx] { vacuum(ctx); });

  CLI::App* chk = app.add_subcommand("check", "Walk the image and report its records; exit 1 when it is not sound");
  onRun(chk, action, [&ctx] { check(ctx); });

  CLI::App* hsh = app.add_subcommand("hash", "Print the SHA-512 form of a password read from standard input (user add --hash sha512)");
  onRun(hsh, action, [&ctx] { hash(ctx); });
}

}  // namespace ostrel::cli
