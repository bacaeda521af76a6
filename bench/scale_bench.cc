// The scale run behind bench/scale.sh: a database of N users built by import (documents of
// 20,000 users, each one exclusive section), the same data in SQLite (the record-store
// benchmark's schema, WAL, synchronous=FULL), 100 groups of 100 members and 20 policies in
// both, then each operation timed on both and the peak memory of every phase printed.
//
//   scale_bench USERS [DIRECTORY]     (the directory is made anew and removed at the end)

#include <json-c/json.h>
#include <stdio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "bench_support.h"
#include "data.h"
#include "gpo.h"
#include "group.h"
#include "import.h"
#include "index.h"
#include "session.h"
#include "bench_users.h"
#include "sqlite_store.h"

using namespace ostrel;

namespace {

constexpr int kBatch = 20000;
constexpr int kGroups = 100;
constexpr int kMembers = 100;
constexpr int kPolicies = 20;
constexpr double kMiB = 1024.0 * 1024.0;

using benchusers::idOf;

std::vector<SqliteStore::Field> userFields(int n) {
  std::string name = "user" + std::to_string(n);
  return {{"username", name},          {"displayname", "User Number " + std::to_string(n)},
          {"mail", name + "@example.org"}, {"pwhash", std::string(128, 'f')},
          {"homedir", "/home/" + name}, {"shell", "/bin/sh"},
          {"description", std::string(200, 'd')}};
}

std::string base64(const std::string& text) {
  // The stored text keeps its NUL, as the library's text fields do.
  std::string out(4 * ((text.size() + 1 + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.c_str()),
                          int(text.size() + 1));
  out.resize(size_t(n));
  return out;
}

json_object* document(int first, int count) {
  json_object* records = json_object_new_array();
  for (int n = first; n < first + count; ++n) {
    std::string id = idOf(n, 1).c_str();
    for (const SqliteStore::Field& f : userFields(n)) {
      json_object* rec = json_object_new_object();
      json_object_object_add(rec, "ruid", json_object_new_string(id.c_str()));
      json_object_object_add(rec, "type", json_object_new_int(UserData));
      json_object_object_add(rec, "storage", json_object_new_int(TextStorage));
      json_object_object_add(rec, "fieldname", json_object_new_string(f.name.c_str()));
      json_object_object_add(rec, "data", json_object_new_string(base64(f.value).c_str()));
      json_object_array_add(records, rec);
    }
  }
  json_object* root = json_object_new_object();
  json_object_object_add(root, "version", json_object_new_int(1));
  json_object_object_add(root, "records", records);
  return root;
}

std::string bytesOf(const std::vector<uuid>& ids) {
  std::string out;
  for (const uuid& id : ids) out.append(reinterpret_cast<const char*>(id.data()), 16);
  return out;
}
std::vector<uuid> membersOf(int g, int users) {
  std::vector<uuid> members;
  for (int m = 0; m < kMembers; ++m) members.push_back(idOf((g * kMembers + m) % users, 1));
  return members;
}
std::vector<uuid> allowedOf(int p) { return {idOf(p * 5 % kGroups, 3), idOf((p * 5 + 1) % kGroups, 3)}; }

double seconds(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return benchsupport::secondsSince(start);
}

// One durable create of user n, as the record operations' callers write it.
void createUser(AuthBackend& backend, int n) {
  AuthData user(idOf(n, 1));
  std::vector<AuthData::Record*> bindings(7, nullptr);
  auto fields = userFields(n);
  for (size_t f = 0; f < fields.size(); ++f)
    setAuthData<char>(UserData, TextStorage, &user, &bindings[f], fields[f].name.c_str(), fields[f].value.c_str(),
                      fields[f].value.size() + 1);
  backend.createRecord(user, UserData);
}

size_t g_runPeak = 0;  // the phases' peaks, kept across the resets

// Runs body and returns its time; peak receives the process's resident peak while it ran.
double measured(const std::function<void()>& body, double& peakMiB) {
  g_runPeak = std::max(g_runPeak, benchsupport::peakResidentBytes());
  benchsupport::resetPeakMemory();
  double t = seconds(body);
  size_t peak = benchsupport::peakResidentBytes();
  g_runPeak = std::max(g_runPeak, peak);
  peakMiB = double(peak) / kMiB;
  return t;
}

void row(const char* what, double ours, double theirs, const char* unit, double scale) {
  if (theirs > 0)
    std::printf("| %-34s | %12.2f %-2s | %12.2f %-2s | %6.2f |\n", what, ours * scale, unit, theirs * scale, unit, ours / theirs);
  else
    std::printf("| %-34s | %12.2f %-2s | %15s | %6s |\n", what, ours * scale, unit, "-", "-");
  std::fflush(stdout);
}

}  // namespace

// Open and first lookup in a process of its own, so that nothing is cached from the build:
// "scale_bench --open ours|sqlite PATH NAME" prints its time in seconds, its peak memory, the
// processor time it took (what load on the machine does not inflate) and the bytes its index
// keeps.
int openAndLookUp(const std::string& engine, const std::string& path, const std::string& name) {
  double seconds = 0;
  auto start = std::chrono::steady_clock::now();
  bool found = false;
  size_t indexBytes = 0;
  if (engine == "ours") {
    const size_t before = benchsupport::heapInUse();
    AuthBackend backend(0, path, "scale.example");
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    backend.getIndex().refreshIfStale(backend);
    indexBytes = benchsupport::heapInUse() - before;
    uuid id;
    found = backend.getIndex().findByName(UserData, "username", name, id);
    seconds = benchsupport::secondsSince(start);
  } else {
    SqliteStore store(path, true);
    unsigned char id[16];
    found = store.findByName(UserData, "username", name, id);
    seconds = benchsupport::secondsSince(start);
  }
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  const double processor = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Resident memory beyond the mapped files: what the process holds of its own.
  std::printf("%.6f %.1f %.6f %zu %.1f\n", found ? seconds : -1.0, double(benchsupport::peakResidentBytes()) / kMiB,
              processor, indexBytes, double(benchsupport::residentBytes("RssAnon:")) / kMiB);
  return 0;
}

// "scale_bench --write PATH N": a new process's first durable create, then a later one, in
// seconds; "scale_bench --login PATH N": a new process's open and login of user N (the session
// data a login builds; the password hash's own cost is not part of it).
int firstWrite(const std::string& path, int n) {
  AuthBackend backend(0, path, "scale.example");
  // A disk's flush takes longer after an idle spell than right behind another flush (on this
  // machine 0.65 ms against 0.16 ms): each write follows the same pause, so that the two differ
  // by what the process does, not by when the disk last flushed.
  auto afterPause = [&](int user) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return seconds([&] { createUser(backend, user); });
  };
  const double first = afterPause(n);
  const double later = afterPause(n + 1);
  std::printf("%.6f %.6f\n", first, later);
  return 0;
}

int loginInNewProcess(const std::string& path, int n) {
  auto start = std::chrono::steady_clock::now();
  AuthBackend backend(0, path, "scale.example");
  delete createSessionData(backend, idOf(1, 2), idOf(n, 1));
  std::printf("%.6f %.1f\n", benchsupport::secondsSince(start), double(benchsupport::residentBytes("RssAnon:")) / kMiB);
  return 0;
}

// "scale_bench --lookups PATH USERS": a process's random lookups by name and one-entity reads,
// each in microseconds, after a first lookup (to profile the in-process cases alone).
int lookupsInProcess(const std::string& path, int users) {
  AuthBackend backend(0, path, "scale.example");
  std::mt19937 random(7);
  constexpr int kSamples = 200000;
  uuid found;
  {
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    backend.getIndex().refreshIfStale(backend);
    backend.getIndex().findByName(UserData, "username", "user1", found);
  }
  const double lookups = seconds([&] {
    for (int i = 0; i < kSamples; ++i) {
      AuthBackend::Guard guard(backend, AuthBackend::Shared);
      backend.getIndex().refreshIfStale(backend);
      backend.getIndex().findByName(UserData, "username", "user" + std::to_string(random() % users), found);
    }
  });
  const double reads = seconds([&] {
    for (int i = 0; i < kSamples; ++i) {
      AuthData user(idOf(int(random() % users), 1));
      backend.getRecord(user, UserData);
    }
  });
  std::printf("%.3f %.3f\n", lookups / kSamples * 1e6, reads / kSamples * 1e6);
  return 0;
}

// Runs "self args" and reads count numbers from its output; false when it did not give them.
bool child(const char* self, const std::string& args, std::vector<double>& out, size_t count) {
  FILE* run = ::popen((std::string(self) + " " + args).c_str(), "r");
  if (run == nullptr) return false;
  out.assign(count, -1);
  size_t got = 0;
  while (got < count && std::fscanf(run, "%lf", &out[got]) == 1) ++got;
  ::pclose(run);
  return got == count;
}

struct ChildOpen {
  double peakMiB = 0;
  double processor = 0;
  double indexBytes = 0;
  double ownMiB = 0;  // resident beyond the mapped files
};

double openInChild(const char* self, const char* engine, const std::string& path, const std::string& name,
                   ChildOpen& out) {
  std::string command = std::string(self) + " --open " + engine + " '" + path + "' " + name;
  FILE* child = ::popen(command.c_str(), "r");
  double t = -1;
  out = ChildOpen();
  if (child != nullptr) {
    if (std::fscanf(child, "%lf %lf %lf %lf %lf", &t, &out.peakMiB, &out.processor, &out.indexBytes, &out.ownMiB) != 5) t = -1;
    ::pclose(child);
  }
  return t;
}

// "scale_bench --build PATH N": only our database of N imported users, to time the first
// opens of new processes against it ("--open ours PATH NAME"; with SCALE_SCAN_ONLY set, that
// process writes no index file, so that the index file's writing shows as the difference).
int buildOnly(const std::string& path, int users) {
  AuthBackend ours(0, path, "scale.example");
  for (int first = 0; first < users; first += kBatch) {
    json_object* doc = document(first, std::min(kBatch, users - first));
    Import::fromJson(ours, doc);
    json_object_put(doc);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (std::getenv("SCALE_SCAN_ONLY") != nullptr) RecordIndex::setPersistThreshold(SIZE_MAX);
  if (argc == 4 && std::string(argv[1]) == "--build") return buildOnly(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "--open") return openAndLookUp(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--write") return firstWrite(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--login") return loginInNewProcess(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--lookups") return lookupsInProcess(argv[2], std::atoi(argv[3]));
  const int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (users < kGroups * kMembers) {
    std::fprintf(stderr, "scale_bench USERS [DIRECTORY]: at least %d users\n", kGroups * kMembers);
    return 2;
  }
  const std::string dir = argc > 2 ? argv[2] : benchsupport::freshDir("scale");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string oursPath = dir + "/ours.db", sqlitePath = dir + "/sqlite.db";
  std::mt19937 random(5);
  const int samples = 10000, durable = 200;

  std::printf("%d users (%d-user import documents), %s\n\n", users, kBatch, dir.c_str());
  std::printf("| %-34s | %15s | %15s | %6s |\n|---|---|---|---|\n", "case", "ostrel", "SQLite", "ratio");

  // Import, and the groups and policies a login evaluates. Each engine's peak is that of this
  // process while it ran (both engines live in it, so each includes what the other holds).
  double oursPeak = 0, sqlitePeak = 0;
  auto ours = std::make_unique<AuthBackend>(0, oursPath, "scale.example");
  double oursImport = measured([&] {
    for (int first = 0; first < users; first += kBatch) {
      json_object* doc = document(first, std::min(kBatch, users - first));
      Import::fromJson(*ours, doc);
      json_object_put(doc);
    }
    AuthBackend::Guard guard(*ours, AuthBackend::Exclusive);
    for (int g = 0; g < kGroups; ++g) {
      class GroupData group(idOf(g, 3));
      group.setName("group" + std::to_string(g));
      for (const uuid& m : membersOf(g, users)) group.addMember(m);
      Group::create(*ours, &group);
    }
    for (int p = 0; p < kPolicies; ++p) {
      GpoData policy(idOf(p, 4));
      policy.setName(("policy " + std::to_string(p)).c_str());
      policy.setDesc("a stored policy");
      policy.setGpoValue(p % 2 == 0);
      policy.setAllowed(allowedOf(p));
      Gpo::create(*ours, &policy);
    }
  }, oursPeak);
  auto sqlite = std::make_unique<SqliteStore>(sqlitePath, true);
  double sqliteImport = measured([&] {
    for (int first = 0; first < users; first += kBatch) {
      sqlite->exec("BEGIN IMMEDIATE");
      for (int n = first; n < std::min(users, first + kBatch); ++n) sqlite->create(idOf(n, 1).data(), UserData, userFields(n), false);
      sqlite->exec("COMMIT");
    }
    sqlite->exec("BEGIN IMMEDIATE");
    for (int g = 0; g < kGroups; ++g)
      sqlite->create(idOf(g, 3).data(), GroupData, {{"groupname", "group" + std::to_string(g)}, {"groupmembers", bytesOf(membersOf(g, users))}}, false);
    for (int p = 0; p < kPolicies + 6; ++p) {
      std::vector<SqliteStore::Field> fields = {{"gponame", "policy " + std::to_string(p)}, {"gpodesc", "a stored policy"},
                                                {"gpodefault", std::string(1, p % 2 == 0 ? '\1' : '\0')}};
      if (p < kPolicies) fields.push_back({"gpoallowed", bytesOf(allowedOf(p))});
      sqlite->create(idOf(p, 4).data(), PolicyData, fields, false);
    }
    sqlite->exec("COMMIT");
    sqlite->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }, sqlitePeak);
  row("file size (MiB)", double(std::filesystem::file_size(oursPath)) / kMiB, double(std::filesystem::file_size(sqlitePath)) / kMiB, "", 1);
  row("import", oursImport, sqliteImport, "s", 1);
  row("  peak memory of the process (MiB)", oursPeak, sqlitePeak, "", 1);
  // The first login stores the built-in policies; the timed ones find them.
  delete createSessionData(*ours, uuid(), idOf(0, 1));

  // Open and first lookup, each in a fresh process; then this process opens both again.
  const std::string middle = "user" + std::to_string(users / 2);
  ChildOpen oursChild, sqliteChild;
  // The first new process finds no index file: it scans the stream and writes the file; the
  // ones after it map the file.
  std::filesystem::remove(std::filesystem::canonical(oursPath).string() + "-index");
  double oursScan = openInChild(argv[0], "ours", oursPath, middle, oursChild);
  double sqliteOpen = openInChild(argv[0], "sqlite", sqlitePath, middle, sqliteChild);
  row("open and first lookup, no index file", oursScan, sqliteOpen, "ms", 1e3);
  row("  peak memory of that process (MiB)", oursChild.peakMiB, sqliteChild.peakMiB, "", 1);
  row("  index memory per entity (bytes)", oursChild.indexBytes / (users + kGroups), 0, "", 1);
  row("  index file size (MiB)", double(std::filesystem::file_size(std::filesystem::canonical(oursPath).string() + "-index")) / kMiB, 0, "", 1);
  double oursOpen = openInChild(argv[0], "ours", oursPath, "user" + std::to_string(users / 3), oursChild);
  sqliteOpen = openInChild(argv[0], "sqlite", sqlitePath, "user" + std::to_string(users / 3), sqliteChild);
  row("open and first lookup (new process)", oursOpen, sqliteOpen, "ms", 1e3);
  row("  processor time of that process", oursChild.processor, sqliteChild.processor, "ms", 1e3);
  row("  peak memory of that process (MiB)", oursChild.peakMiB, sqliteChild.peakMiB, "", 1);
  row("  resident beyond mapped files (MiB)", oursChild.ownMiB, 0, "", 1);
  std::vector<double> written, login;
  if (child(argv[0], "--write '" + oursPath + "' " + std::to_string(users + 5000), written, 2)) {
    row("first durable write, new process (100 ms idle before)", written[0], 0, "us", 1e6);
    row("  a later durable write (100 ms idle before)", written[1], 0, "us", 1e6);
  }
  if (child(argv[0], "--login '" + oursPath + "' " + std::to_string(users / 4), login, 2)) {
    row("login in a new process (no hash)", login[0], 0, "ms", 1e3);
    row("  resident beyond mapped files (MiB)", login[1], 0, "", 1);
  }
  uuid found;
  unsigned char sqliteFound[16];

  double oursLookup = seconds([&] {
    for (int i = 0; i < samples; ++i) {
      AuthBackend::Guard guard(*ours, AuthBackend::Shared);
      ours->getIndex().refreshIfStale(*ours);
      ours->getIndex().findByName(UserData, "username", "user" + std::to_string(random() % users), found);
    }
  });
  double sqliteLookup = seconds([&] {
    for (int i = 0; i < samples; ++i) sqlite->findByName(UserData, "username", "user" + std::to_string(random() % users), sqliteFound);
  });
  row("lookup by name", oursLookup / samples, sqliteLookup / samples, "us", 1e6);

  double oursRead = seconds([&] {
    for (int i = 0; i < samples; ++i) {
      AuthData user(idOf(int(random() % users), 1));
      ours->getRecord(user, UserData);
    }
  });
  double sqliteRead = seconds([&] {
    for (int i = 0; i < samples; ++i) {
      std::vector<SqliteStore::Field> fields;
      sqlite->load(idOf(int(random() % users), 1).data(), UserData, fields);
    }
  });
  row("one-entity read", oursRead / samples, sqliteRead / samples, "us", 1e6);

  // A durable operation waits for the disk's flush, whose latency drifts with whatever else the
  // disk is doing: the engines take turns, one operation each, so that both meet the same disk.
  auto alternating = [&](const std::function<void(int)>& oursOne, const std::function<void(int)>& sqliteOne) {
    double oursTotal = 0, sqliteTotal = 0;
    for (int i = 0; i < durable; ++i) {
      oursTotal += seconds([&] { oursOne(i); });
      sqliteTotal += seconds([&] { sqliteOne(i); });
    }
    return std::make_pair(oursTotal, sqliteTotal);
  };
  auto [oursCreate, sqliteCreate] = alternating(
      [&](int i) { createUser(*ours, users + i); },
      [&](int i) { sqlite->create(idOf(users + i, 1).data(), UserData, userFields(users + i)); });
  row("durable create", oursCreate / durable, sqliteCreate / durable, "us", 1e6);

  auto [oursEdit, sqliteEdit] = alternating(
      [&](int i) {
        std::string value = "changed" + std::to_string(i) + "@example.org";
        AuthData user(idOf(int(random() % users), 1));
        AuthData::Record* mail = nullptr;
        setAuthData<char>(UserData, TextStorage, &user, &mail, "mail", value.c_str(), value.size() + 1);
        ours->editRecord(user, UserData);
      },
      [&](int i) {
        sqlite->update(idOf(int(random() % users), 1).data(), UserData, {"mail", "changed" + std::to_string(i) + "@example.org"});
      });
  row("durable edit", oursEdit / durable, sqliteEdit / durable, "us", 1e6);

  double oursLogin = seconds([&] {
    for (int i = 0; i < durable; ++i) delete createSessionData(*ours, idOf(1, 2), idOf(int(random() % users), 1));
  });
  double sqliteLogin = seconds([&] {
    for (int i = 0; i < durable; ++i) sqliteLoginOf(*sqlite, idOf(int(random() % users), 1).data(), UserData, GroupData, PolicyData);
  });
  row("login", oursLogin / durable, sqliteLogin / durable, "us", 1e6);

  const double imageBefore = double(std::filesystem::file_size(oursPath)) / kMiB;
  double oursVacuum = measured([&] { vacuumRecords(*ours); }, oursPeak);
  double sqliteVacuum = measured([&] { sqlite->exec("VACUUM"); }, sqlitePeak);
  row("compaction", oursVacuum, sqliteVacuum, "s", 1);
  row("  peak memory of the process (MiB)", oursPeak, sqlitePeak, "", 1);
  std::printf("\nopen goals: open and first lookup in a new process at most 5x SQLite's and 20 ms at 1,000,000 users;\n"
              "first durable write of a new process at most 2x a later one; resident beyond mapped files at most 64 MiB;\n"
              "a new process's login, less the password hash, at most 20 ms\n");
  std::printf("compaction goal: at most 1.5x SQLite's VACUUM, peak at most image + 64 = %.1f MiB\n", imageBefore + 64);
  std::printf("peak memory of the whole run: %.1f MiB\n", double(std::max(g_runPeak, benchsupport::peakResidentBytes())) / kMiB);
  ours.reset();
  sqlite.reset();
  // SCALE_KEEP keeps both databases, to profile a new process against them ("--login PATH N").
  if (std::getenv("SCALE_KEEP") == nullptr) std::filesystem::remove_all(dir);
  return 0;
}
