// The record store against SQLite on the same workload: create a user of 6 fields, look a user
// up by name, read one user, edit one field, compact; at 1,000 and 10,000 users. Creates and
// edits are durable (one commit each); the *_nosync cases show the same without the syncs.
// Compaction is also compared at 100,000 users, and one section of 100,000 creates shows its
// peak memory; both print their figures beside their goals at the end.
// Lookups, reads and edits also at 100,000 users, and the open of a database with the first
// lookup (the index built from the image as a new process finds it), with the index's memory
// per entity.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend.h"
#include "bench_support.h"
#include "data.h"
#include "file_test_hooks.h"
#include "index.h"
#include "ostrel.h"
#include "sqlite_store.h"

using namespace ostrel;

namespace {

// Gives the six fields of user n. The SQLite side stores these pairs as they are, and the ours
// side binds them one by one, so both engines hold the same data. For user 5 the values come to
// 181 bytes, 128 of them the pwhash.
std::vector<SqliteStore::Field> userFields(int n) {
  std::string name = "user" + std::to_string(n);
  return {{"username", name},
          {"displayname", "User Number " + std::to_string(n)},
          {"mail", name + "@example.org"},
          {"pwhash", std::string(128, 'f')},
          {"homedir", "/home/" + name},
          {"shell", "/bin/sh"}};
}

// Builds the same id for n on every call. The int's bytes fill the start of the 16, the middle
// stays zero and the last byte is fixed. So distinct n give distinct ids, and idOf(n) names the
// same user in both engines and in every benchmark.
uuid idOf(int n) {
  unsigned char bytes[16] = {};
  std::memcpy(bytes, &n, sizeof n);
  bytes[15] = 0x5a;
  return uuid(bytes);
}

// Creates user n with one createRecord. The caller chooses the locking: populated and the bulk
// section wrap many creates in one Exclusive guard, while the timed creates call it without a
// guard.
void createOurs(AuthBackend& backend, int n) {
  AuthData user(idOf(n));
  // One binding slot per field, matching the six that userFields returns; the length passed counts
  // the terminating NUL, so the stored text keeps it.
  std::vector<AuthData::Record*> bindings(6, nullptr);
  auto fields = userFields(n);
  for (size_t i = 0; i < fields.size(); ++i)
    setAuthData<char>(UserData, TextStorage, &user, &bindings[i], fields[i].name.c_str(), fields[i].value.c_str(),
                      fields[i].value.size() + 1);
  backend.createRecord(user, UserData);
}

// One populated database per engine and size, made once per run.
struct Populated {
  // Directory from freshDir that holds both database files.
  std::string dir;
  std::unique_ptr<AuthBackend> ours;
  std::unique_ptr<SqliteStore> sqlite;
  // Size this entry was built for; the random picks use it as their modulus.
  int users = 0;
};

// Builds the database pair for a size on the first call and returns the same entry afterwards. The
// static map keeps the entries for the whole run, so every benchmark at a size shares the same
// data and changes it (creates add users, edits change mail). References stay valid because
// std::map never moves its elements.
Populated& populated(int users) {
  static std::map<int, Populated> made;
  Populated& p = made[users];
  // A new map entry has ours null; a filled entry is returned without building again.
  if (p.ours) return p;
  p.users = users;
  p.dir = benchsupport::freshDir("store" + std::to_string(users));
  p.ours = std::make_unique<AuthBackend>(0, p.dir + "/ours.db", "bench.example");
  {
    // All users go in under one exclusive section rather than one guard per create.
    AuthBackend::Guard guard(*p.ours, AuthBackend::Exclusive);
    for (int n = 0; n < users; ++n) createOurs(*p.ours, n);
  }
  p.sqlite = std::make_unique<SqliteStore>(p.dir + "/sqlite.db", true);
  // One explicit transaction around all the inserts, so the population commits once.
  p.sqlite->exec("BEGIN");
  for (int n = 0; n < users; ++n) p.sqlite->create(idOf(n).data(), 1, userFields(n), false);
  p.sqlite->exec("COMMIT");
  return p;
}

void setSync(bool sync, Populated& p) {
  testhooks::fileSyncDisabled = !sync;
  p.sqlite->exec(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
}

// Creates users numbered from 1,000,000 on, one commit each.
template <typename CreateOne>
void creates(benchmark::State& state, bool sync, CreateOne createOne) {
  Populated& p = populated(int(state.range(0)));
  setSync(sync, p);
  // New users start at 1,000,000, above every populated number, so their ids do not meet existing
  // users.
  int next = 1000000;
  for (auto _ : state) createOne(p, next++);
  setSync(true, p);
}

// Changes the mail field of random users, one commit each.
template <typename EditOne>
void edits(benchmark::State& state, bool sync, EditOne editOne) {
  Populated& p = populated(int(state.range(0)));
  setSync(sync, p);
  // A fixed seed, fresh on each call, so the ours and SQLite edits at one size pick the same
  // sequence of users.
  std::mt19937 random(7);
  int round = 0;
  for (auto _ : state) editOne(p, int(random() % p.users), "changed" + std::to_string(round++) + "@example.org");
  setSync(true, p);
}

void oursCreate(benchmark::State& state, bool sync) {
  creates(state, sync, [](Populated& p, int n) { createOurs(*p.ours, n); });
}

void sqliteCreate(benchmark::State& state, bool sync) {
  creates(state, sync, [](Populated& p, int n) { p.sqlite->create(idOf(n).data(), 1, userFields(n)); });
}

void editOurs(Populated& p, int n, const std::string& value) {
  AuthData user(idOf(n));
  AuthData::Record* mail = nullptr;
  setAuthData<char>(UserData, TextStorage, &user, &mail, "mail", value.c_str(), value.size() + 1);
  p.ours->editRecord(user, UserData);
}

// Updates only the mail field of user n, as editOurs does.
void editSqlite(Populated& p, int n, const std::string& value) { p.sqlite->update(idOf(n).data(), 1, {"mail", value}); }

void oursEdit(benchmark::State& state, bool sync) { edits(state, sync, editOurs); }
void sqliteEdit(benchmark::State& state, bool sync) { edits(state, sync, editSqlite); }

// Durable edits of both engines taking turns, one each: a sync waits for the disk's flush, whose
// latency drifts with whatever else the disk is doing, so two benchmarks run one after the
// other may each meet another disk. The summary prints the ratio of the turns' totals.
void BM_alternating_edit(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  setSync(true, p);
  std::mt19937 random(19);
  double ours = 0, sqlite = 0;
  int round = 0;
  // Wraps one call and returns its seconds, so each engine's share of an iteration is summed on
  // its own.
  auto timed = [](auto&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return benchsupport::secondsSince(start);
  };
  for (auto _ : state) {
    const std::string value = "turn" + std::to_string(round++) + "@example.org";
    // Both engines write the same value, but each draws its own user from the shared generator.
    ours += timed([&] { editOurs(p, int(random() % p.users), value); });
    sqlite += timed([&] { editSqlite(p, int(random() % p.users), value); });
  }
  state.counters["ratio"] = ours / sqlite;
  char line[160];
  // For example, 1,000 rounds with ours at 0.20 s and SQLite at 0.25 s print 200.0 us, 250.0 us
  // and ratio 0.80. The goal note is added only at 10,000 users and above.
  std::snprintf(line, sizeof line, "edit/%-6d taking turns: ours %.1f us, sqlite %.1f us, ratio %.2f%s", p.users,
                ours / round * 1e6, sqlite / round * 1e6, ours / sqlite, p.users >= 10000 ? "  goal <= 1.00x" : "");
  benchsupport::summaryNotes()["edit turns " + std::to_string(p.users)] = line;
}

// The durable cases pass sync true, and the nosync cases pass false.
void BM_ours_create(benchmark::State& s) { oursCreate(s, true); }
void BM_sqlite_create(benchmark::State& s) { sqliteCreate(s, true); }
void BM_ours_create_nosync(benchmark::State& s) { oursCreate(s, false); }
void BM_sqlite_create_nosync(benchmark::State& s) { sqliteCreate(s, false); }
void BM_ours_edit(benchmark::State& s) { oursEdit(s, true); }
void BM_sqlite_edit(benchmark::State& s) { sqliteEdit(s, true); }
void BM_ours_edit_nosync(benchmark::State& s) { oursEdit(s, false); }
void BM_sqlite_edit_nosync(benchmark::State& s) { sqliteEdit(s, false); }

void BM_ours_exits(benchmark::State& state) {
  // The index is refreshed once before the loop, so the first timed lookup does not pay for
  // building it.
  Populated& p = populated(int(state.range(0)));
  { AuthBackend::Guard guard(*p.ours, AuthBackend::Shared); p.ours->getIndex().refreshIfStale(*p.ours); }
  // Same seed as the SQLite lookups, so both engines look up the same names.
  std::mt19937 random(11);
  for (auto _ : state) {
    // Each lookup takes the shared guard and refreshes a stale index first, so both costs are
    // inside the timing.
    AuthBackend::Guard guard(*p.ours, AuthBackend::Shared);
    RecordIndex& index = p.ours->getIndex();
    index.refreshIfStale(*p.ours);
    uuid id;
    benchmark::DoNotOptimize(index.findByName(UserData, "username", "user" + std::to_string(random() % p.users), id));
  }
}

void BM_sqlite_exits(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  std::mt19937 random(11);
  unsigned char id[16];
  for (auto _ : state)
    benchmark::DoNotOptimize(p.sqlite->findByName(1, "username", "user" + std::to_string(random() % p.users), id));
}

void BM_ours_getRecord(benchmark::State& state) {
  // Same warm-up of the index as the lookups, outside the timing.
  Populated& p = populated(int(state.range(0)));
  { AuthBackend::Guard guard(*p.ours, AuthBackend::Shared); p.ours->getIndex().refreshIfStale(*p.ours); }
  // Seed 13 is shared with the SQLite reads, so both read the same users.
  std::mt19937 random(13);
  for (auto _ : state) {
    AuthData user(idOf(int(random() % p.users)));
    benchmark::DoNotOptimize(p.ours->getRecord(user, UserData));
  }
}

void BM_sqlite_getRecord(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  std::mt19937 random(13);
  for (auto _ : state) {
    // A fresh vector per read, so load starts from empty each time.
    std::vector<SqliteStore::Field> fields;
    benchmark::DoNotOptimize(p.sqlite->load(idOf(int(random() % p.users)).data(), 1, fields));
  }
}

constexpr double kMiB = 1024.0 * 1024.0;

// Before each compaction, 2% of the users (spread over the whole store) get a new mail in both
// engines, so that each compaction has dead records to drop from near the start on.
void leaveDeadRecords(Populated& p, bool ours) {
  // round survives between calls, so each compaction gets a new seed (17, 18, …) and new mail
  // values.
  static int round = 0;
  std::mt19937 random(17 + round);
  // Dead records are written without syncs and outside the timing; sync is turned back on at the
  // end.
  setSync(false, p);
  if (ours) {
    AuthBackend::Guard guard(*p.ours, AuthBackend::Exclusive);
    // users/50 edits: 200 at 10,000 users, 2,000 at 100,000. Draws can repeat a user.
    for (int i = 0; i < p.users / 50; ++i) {
      std::string value = "dead" + std::to_string(round) + "." + std::to_string(i) + "@example.org";
      AuthData user(idOf(int(random() % p.users)));
      AuthData::Record* mail = nullptr;
      setAuthData<char>(UserData, TextStorage, &user, &mail, "mail", value.c_str(), value.size() + 1);
      p.ours->editRecord(user, UserData);
    }
  } else {
    for (int i = 0; i < p.users / 50; ++i) {
      std::string value = "dead" + std::to_string(round) + "." + std::to_string(i) + "@example.org";
      p.sqlite->update(idOf(int(random() % p.users)).data(), 1, {"mail", value});
    }
  }
  ++round;
  setSync(true, p);
}

void BM_ours_vacuum(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  // The image size is taken once, before the loop leaves any dead records.
  const double image = double(std::filesystem::file_size(p.dir + "/ours.db"));
  size_t peakAbove = 0;
  for (auto _ : state) {
    // The dead records and the memory readings stay outside the timed part; only vacuumRecords is
    // timed.
    state.PauseTiming();
    leaveDeadRecords(p, true);
    const size_t start = benchsupport::residentBytes();
    benchsupport::resetPeakMemory();
    state.ResumeTiming();
    vacuumRecords(*p.ours);
    state.PauseTiming();
    // Keeps the largest rise over the start across iterations; a start of 100 MiB with a peak of
    // 130 MiB counts 30 MiB.
    peakAbove = std::max(peakAbove, benchsupport::peakResidentBytes() - start);
    state.ResumeTiming();
  }
  char line[200];
  // With a 20.0 MiB image, the goal prints as 84.0 MiB.
  std::snprintf(line, sizeof line, "vacuum, %d users: image %.1f MiB, peak memory %.1f MiB above the start (goal: at most image + 64 = %.1f MiB)",
                p.users, image / kMiB, double(peakAbove) / kMiB, image / kMiB + 64);
  benchsupport::summaryNotes()["vacuum " + std::to_string(p.users)] = line;
}

void BM_sqlite_vacuum(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    leaveDeadRecords(p, false);
    state.ResumeTiming();
    p.sqlite->exec("VACUUM");
  }
}

void BM_ours_vacuum_nosync(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    leaveDeadRecords(p, true);
    // leaveDeadRecords turns sync back on before it returns, so it is switched off again here.
    setSync(false, p);
    state.ResumeTiming();
    vacuumRecords(*p.ours);
  }
  setSync(true, p);
}

void BM_sqlite_vacuum_nosync(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    leaveDeadRecords(p, false);
    setSync(false, p);
    state.ResumeTiming();
    p.sqlite->exec("VACUUM");
  }
  setSync(true, p);
}

void BM_ours_open(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  const std::string path = p.dir + "/ours.db";
  std::mt19937 random(17);
  double indexBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The shared backend drops its index, so the new backend below has none to find.
    p.ours->getIndex().forget();  // what a new process finds: no index yet
    const size_t before = benchsupport::heapInUse();
    state.ResumeTiming();
    // A second backend on the same file while p.ours stays open; it is destroyed at the end of
    // each iteration.
    AuthBackend opened(0, path, "bench.example");
    {
      AuthBackend::Guard guard(opened, AuthBackend::Shared);
      RecordIndex& index = opened.getIndex();
      index.refreshIfStale(opened);
      uuid id;
      benchmark::DoNotOptimize(index.findByName(UserData, "username", "user" + std::to_string(random() % p.users), id));
    }
    state.PauseTiming();
    // Measured while opened is still alive, so the figure includes the index it built; only the
    // last iteration's figure reaches the counter.
    indexBytes = double(benchsupport::heapInUse()) - double(before);
    state.ResumeTiming();
  }
  // For example, 3,200,000 bytes over 100,000 users reports 32.
  state.counters["index_bytes_per_entity"] = indexBytes / p.users;
}

void BM_sqlite_open(benchmark::State& state) {
  Populated& p = populated(int(state.range(0)));
  std::mt19937 random(17);
  unsigned char id[16];
  for (auto _ : state) {
    // Each iteration opens a new store and closes it at the end of the loop body.
    SqliteStore opened(p.dir + "/sqlite.db", true);
    benchmark::DoNotOptimize(opened.findByName(1, "username", "user" + std::to_string(random() % p.users), id));
  }
}

// 1,000 and 10,000 users, reported in microseconds.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond); }
// Compaction is compared at the sizes its goal names (ours within 1.5x of VACUUM).
void vacuumSmall(benchmark::internal::Benchmark* b) { b->Arg(10000)->Unit(benchmark::kMillisecond); }
// Fixes the number of iterations at two for the 100,000-user compaction.
void vacuumLarge(benchmark::internal::Benchmark* b) { b->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond); }

// 100,000 users created in one exclusive section, as an import of a large document does: the
// peak above the memory the section leaves behind (the index of what it wrote) is the goal's
// figure, at most 64 MiB.
void BM_ours_bulk_section(benchmark::State& state) {
  const int users = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from an empty directory and a new backend, so nothing from an earlier
    // iteration is counted.
    std::string dir = benchsupport::freshDir("bulk");
    auto backend = std::make_unique<AuthBackend>(0, dir + "/bulk.db", "bench.example");
    const size_t start = benchsupport::residentBytes();
    benchsupport::resetPeakMemory();
    state.ResumeTiming();
    {
      AuthBackend::Guard guard(*backend, AuthBackend::Exclusive);
      for (int n = 0; n < users; ++n) createOurs(*backend, n);
    }
    state.PauseTiming();
    const size_t peak = benchsupport::peakResidentBytes();
    const size_t after = benchsupport::residentBytes();
    const double image = double(std::filesystem::file_size(dir + "/bulk.db"));
    char line[240];
    std::snprintf(line, sizeof line,
                  "one section of %d creates: image %.1f MiB, memory at the start %.1f MiB, after %.1f MiB, peak %.1f MiB: "
                  "%.1f MiB above what the section leaves (goal: at most 64 MiB)",
                  users, image / kMiB, double(start) / kMiB, double(after) / kMiB, double(peak) / kMiB,
                  double(peak - std::min(peak, after)) / kMiB);
    benchsupport::summaryNotes()["section " + std::to_string(users)] = line;
    // The backend closes before its directory is removed, outside the timing.
    backend.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
// Adds 100,000 to the 1,000 and 10,000 that sizes gives.
void largeSizes(benchmark::internal::Benchmark* b) { sizes(b); b->Arg(100000); }
void openSizes(benchmark::internal::Benchmark* b) { b->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond); }

}  // namespace

BENCHMARK(BM_ours_create)->Name("ours/create")->Apply(sizes);
BENCHMARK(BM_sqlite_create)->Name("sqlite/create")->Apply(sizes);
BENCHMARK(BM_ours_create_nosync)->Name("ours/create_nosync")->Apply(sizes);
BENCHMARK(BM_sqlite_create_nosync)->Name("sqlite/create_nosync")->Apply(sizes);
BENCHMARK(BM_ours_exits)->Name("ours/exits")->Apply(largeSizes);
BENCHMARK(BM_sqlite_exits)->Name("sqlite/exits")->Apply(largeSizes);
BENCHMARK(BM_ours_getRecord)->Name("ours/getRecord")->Apply(largeSizes);
BENCHMARK(BM_sqlite_getRecord)->Name("sqlite/getRecord")->Apply(largeSizes);
BENCHMARK(BM_ours_edit)->Name("ours/edit")->Apply(largeSizes);
BENCHMARK(BM_sqlite_edit)->Name("sqlite/edit")->Apply(largeSizes);
BENCHMARK(BM_alternating_edit)->Name("turns/edit")->Apply(largeSizes);
BENCHMARK(BM_ours_edit_nosync)->Name("ours/edit_nosync")->Apply(largeSizes);
BENCHMARK(BM_sqlite_edit_nosync)->Name("sqlite/edit_nosync")->Apply(largeSizes);
BENCHMARK(BM_ours_open)->Name("ours/open_and_first_lookup")->Apply(openSizes);
BENCHMARK(BM_sqlite_open)->Name("sqlite/open_and_first_lookup")->Apply(openSizes);
BENCHMARK(BM_ours_vacuum)->Name("ours/vacuum")->Apply(vacuumSmall);
BENCHMARK(BM_sqlite_vacuum)->Name("sqlite/vacuum")->Apply(vacuumSmall);
BENCHMARK(BM_ours_vacuum_nosync)->Name("ours/vacuum_nosync")->Apply(vacuumSmall);
BENCHMARK(BM_sqlite_vacuum_nosync)->Name("sqlite/vacuum_nosync")->Apply(vacuumSmall);
// The same function and name are registered again with the large size, so ours/vacuum appears at
// both 10,000 and 100,000 users.
BENCHMARK(BM_ours_vacuum)->Name("ours/vacuum")->Apply(vacuumLarge);
BENCHMARK(BM_sqlite_vacuum)->Name("sqlite/vacuum")->Apply(vacuumLarge);
BENCHMARK(BM_ours_bulk_section)->Name("ours/bulk_section")->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Goals are keyed by case name without the engine prefix, then the size, and hold the text
  // printed as that case's goal.
  auto& goals = benchsupport::goals();
  for (const char* users : {"10000", "100000"}) {
    goals[std::string("getRecord/") + users] = "<= 0.50x";
    // The same ratio goals apply at both 10,000 and 100,000 users.
    goals[std::string("edit/") + users] = "<= 1.00x";
  }
  goals["open_and_first_lookup/100000"] = "ours <= 250 ms";
  goals["vacuum/10000"] = "<= 1.50x";
  goals["vacuum/100000"] = "<= 1.50x";
  return benchsupport::runPaired(argc, argv);
}
