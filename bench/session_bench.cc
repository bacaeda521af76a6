// Sessions, export and import on a file database.
//
// login: createSessionData in a domain of 10,000 users, 100 groups of 100 members and 26
// policies (the 6 built-in ones and 20 stored ones, each allowing two groups), beside the same
// evaluation on SQLite with the record store benchmark's schema: load the user, list the
// groups, load each and test membership, list the policies, load each and evaluate.
// getSession_hit: LocalSession::getSession of a live session among 1,000.
// export / import: Export::toJson and Import::fromJson of a database of 10,000 users (five
// fields each), the import into an empty database with its one durable commit.

#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "export.h"
#include "gpo.h"
#include "group.h"
#include "import.h"
#include "session.h"
#include "bench_users.h"
#include "sqlite_store.h"
#include "user.h"

using namespace ostrel;

namespace {

// The domain holds kGroups times kMembers users, 100 × 100 = 10,000 = kUsers, so each user belongs
// to exactly one group.
constexpr int kUsers = 10000;
constexpr int kGroups = 100;
constexpr int kMembers = 100;
constexpr int kStoredPolicies = 20;

using benchusers::fillUser;
using benchusers::idOf;
uuid userId(int n) { return idOf(n, 1); }
uuid groupId(int n) { return idOf(n, 3); }
uuid policyId(int n) { return idOf(n, 4); }

using benchusers::nameOf;

// Group g holds the consecutive users g*100 to g*100+99; group 3, for example, holds users 300 to
// 399.
std::vector<uuid> membersOf(int group) {
  std::vector<uuid> members;
  for (int m = 0; m < kMembers; ++m) members.push_back(userId(group * kMembers + m));
  return members;
}
// Policy p allows groups 5p and 5p+1 modulo kGroups: policy 1 allows groups 5 and 6, policy 19
// allows 95 and 96, so the 20 stored policies cover 40 distinct groups.
std::vector<uuid> allowedOf(int policy) { return {groupId(policy * 5 % kGroups), groupId((policy * 5 + 1) % kGroups)}; }

// Created once on first use and shared by every benchmark's database directory; main removes the
// whole tree after the runs.
const std::string& benchRoot() {
  static const std::string root = benchsupport::freshDir("session");
  return root;
}

std::string dirOf(const std::string& name) {
  std::string dir = benchRoot() + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// ---- Our domain ----

void addUsers(AuthBackend& backend) {
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  for (int n = 0; n < kUsers; ++n) {
    // The class keyword is needed because UserData also names a value, passed as a kind to the
    // SQLite store below; the same holds for GroupData.
    class UserData user(userId(n));
    fillUser(user, n);
    User::create(backend, &user);
  }
}

// Built lazily on the first call and kept in a function-local static, so setup falls outside every
// timed loop and later benchmarks reuse the populated database.
AuthBackend& domain() {
  static std::unique_ptr<AuthBackend> backend;
  if (backend) return *backend;
  backend = std::make_unique<AuthBackend>(0, dirOf("domain") + "/domain.db", "bench.example");
  addUsers(*backend);
  {
    AuthBackend::Guard guard(*backend, AuthBackend::Exclusive);
    for (int g = 0; g < kGroups; ++g) {
      class GroupData group(groupId(g));
      group.setName("group" + std::to_string(g));
      for (const uuid& m : membersOf(g)) group.addMember(m);
      Group::create(*backend, &group);
    }
    for (int p = 0; p < kStoredPolicies; ++p) {
      GpoData policy(policyId(p));
      policy.setName(("policy " + std::to_string(p)).c_str());
      policy.setDesc("a stored policy");
      policy.setGpoValue(p % 2 == 0);
      policy.setAllowed(allowedOf(p));
      Gpo::create(*backend, &policy);
    }
  }
  // The first login stores the built-in policies; every later one finds them.
  delete createSessionData(*backend, uuid(), userId(0));
  return *backend;
}

// A second database with users only, so export and import see the 10,000 users and no groups or
// policies.
AuthBackend& usersOnly() {
  static std::unique_ptr<AuthBackend> backend;
  if (backend) return *backend;
  backend = std::make_unique<AuthBackend>(0, dirOf("users") + "/users.db", "bench.example");
  addUsers(*backend);
  return *backend;
}

// ---- The same domain in SQLite ----

using Field = SqliteStore::Field;

// Concatenates raw 16-byte ids into one blob; the 100 members of a group become 1,600 bytes, which
// listsId scans back in 16-byte steps.
std::string bytesOf(const std::vector<uuid>& ids) {
  std::string out;
  for (const uuid& id : ids) out.append(reinterpret_cast<const char*>(id.data()), 16);
  return out;
}

SqliteStore& sqliteDomain() {
  static std::unique_ptr<SqliteStore> store;
  if (store) return *store;
  store = std::make_unique<SqliteStore>(dirOf("sqlite") + "/domain.sqlite", true);
  // All rows go into one explicit transaction, with create told not to open its own, so setup pays
  // one commit rather than one per field.
  store->exec("BEGIN IMMEDIATE");
  for (int n = 0; n < kUsers; ++n)
    store->create(userId(n).data(), UserData,
                  {{"username", nameOf(n)}, {"firstname", "User"}, {"lastname", "Number " + std::to_string(n)},
                   {"mail", nameOf(n) + "@example.org"}, {"pwhash", std::string(128, 'f')}},
                  false);
  for (int g = 0; g < kGroups; ++g)
    store->create(groupId(g).data(), GroupData,
                  {{"groupname", "group" + std::to_string(g)}, {"groupmembers", bytesOf(membersOf(g))}}, false);
  for (int p = 0; p < kStoredPolicies + 6; ++p) {
    // The six built-in policies stand among the stored ones as they do in our domain.
    std::string value(1, p % 2 == 0 ? '\1' : '\0');
    std::vector<Field> fields = {{"gponame", "policy " + std::to_string(p)}, {"gpodesc", "a stored policy"},
                                 {"gpodefault", value}};
    // Only stored policies get an allowed list; policies 20 to 25 have none, so the login
    // evaluation leaves their default unchanged.
    if (p < kStoredPolicies) fields.push_back({"gpoallowed", bytesOf(allowedOf(p))});
    store->create(policyId(p).data(), PolicyData, fields, false);
  }
  store->exec("COMMIT");
  return *store;
}

// ---- Benchmarks ----

void BM_OursLogin(benchmark::State& state) {
  AuthBackend& backend = domain();
  const uuid did = idOf(1, 2);
  int n = 0;
  for (auto _ : state) {
    std::unique_ptr<SessionData> session(createSessionData(backend, did, userId(n)));
    benchmark::DoNotOptimize(session->checkGPO(policyId(0)));
    // Stepping by 7919, coprime with 10,000, visits every user once before repeating: 0, 7919,
    // 5838, 3757 and so on.
    n = (n + 7919) % kUsers;
  }
}

void BM_SqliteLogin(benchmark::State& state) {
  SqliteStore& store = sqliteDomain();
  int n = 0;
  for (auto _ : state) {
    // The same user order as ours/login, so both benchmarks evaluate the same sequence of users.
    benchmark::DoNotOptimize(sqliteLoginOf(store, userId(n).data(), UserData, GroupData, PolicyData));
    n = (n + 7919) % kUsers;
  }
}

void BM_OursGetSessionHit(benchmark::State& state) {
  AuthBackend& backend = domain();
  LocalSession sessions;
  std::vector<uuid> sids;
  // All 1,000 sessions are made before the timed loop, so only the lookup is measured.
  for (int n = 0; n < 1000; ++n) {
    uuid sid;
    sessions.addSession(backend, idOf(1, 2), userId(n))->getSid(sid);
    sids.push_back(sid);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sessions.getSession(sids[i]));
    // A stride of 7 is coprime with 1,000, so the loop cycles through every stored sid.
    i = (i + 7) % sids.size();
  }
}

void BM_OursExport(benchmark::State& state) {
  AuthBackend& backend = usersOnly();
  for (auto _ : state) {
    json_object* doc = Export::toJson(backend);
    benchmark::DoNotOptimize(doc);
    json_object_put(doc);
  }
  // Five fields for each of the 10,000 users gives 50,000 records.
  state.counters["records"] = kUsers * 5;
}

void BM_OursImport(benchmark::State& state) {
  // The document is exported once, outside the timed loop, and reused as input for every import.
  json_object* doc = Export::toJson(usersOnly());
  int round = 0;
  for (auto _ : state) {
    // Making a fresh directory and database is paused out, so each timed import starts from an
    // empty database.
    state.PauseTiming();
    const std::string dir = dirOf("import" + std::to_string(round++));
    auto backend = std::make_unique<AuthBackend>(0, dir + "/copy.db", "bench.example");
    state.ResumeTiming();
    benchmark::DoNotOptimize(Import::fromJson(*backend, doc));
    state.PauseTiming();
    backend.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  json_object_put(doc);
}

BENCHMARK(BM_OursLogin)->Name("ours/login")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteLogin)->Name("sqlite/login")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursGetSessionHit)->Name("ours/getSession_hit");
BENCHMARK(BM_OursExport)->Name("ours/export_10000_users")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursImport)->Name("ours/import_10000_users")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::goals()["login"] = "<= 0.20x";
  int rc = benchsupport::runPaired(argc, argv);
  // remove_all with an error_code reports failure there instead of throwing, so rc is still
  // returned if cleanup fails.
  std::error_code ignored;
  std::filesystem::remove_all(benchRoot(), ignored);
  return rc;
}
