// A domain in PostgreSQL: our writes beside a bare libpq client running the equivalent
// statement on the same throw-away server (a row of the same size inserted or updated in its
// own transaction), our lookups and session fetches of a followed domain beside the file
// backend's and LocalSession's, authenticate on both, and how long a change and a logout take
// to reach another process. Goals: writes at most 1.3x the bare statement; lookups and session
// fetches at most 2x the file backend's; a change seen elsewhere within 10 ms of its commit.
//
// OSTREL_PG_BENCH_USERS sets the domain's size (default 10,000; the figures of the README were
// taken at 100,000).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "authenticate.h"
#include "bench_support.h"
#include "bench_users.h"
#include "password_hasher.h"
#include "pg_client.h"
#include "postgres_backend.h"
#include "postgres_bulk.h"
#include "postgres_server.h"
#include "postgres_session.h"
#include "user.h"

using namespace ostrel;
using pg::Param;

namespace {

const std::string kPassword = "Tr0ub4dor&3xyzzy";

int userCount() {
  const char* given = std::getenv("OSTREL_PG_BENCH_USERS");
  return given ? std::max(100, std::atoi(given)) : 10000;
}

PasswordHasher sha512Hasher() {
  PasswordPolicy policy;
  policy.format = PasswordFormat::Sha512;
  return PasswordHasher(policy);
}

std::string conninfo() { return testing_pg::server().conninfo(); }

uuid domainId() {
  static const uuid id = benchusers::idOf(1, 0xd0);
  return id;
}

// Calls each(user) for every user of the domain; user 0 has the benchmark's password.
void forEachUser(int users, const std::function<void(class UserData&)>& each) {
  const std::string stored = sha512Hasher().hash(kPassword);
  for (int n = 0; n < users; ++n) {
    class UserData user(benchusers::idOf(n));
    benchusers::fillUser(user, n);
    if (n == 0) user.setPwHash(stored);
    each(user);
  }
}

void fill(AuthBackend& db, int users) {
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  forEachUser(users, [&](class UserData& user) { User::create(db, &user); });
}

// The PostgreSQL domain is loaded as the command's import loads one: streamed in batches of one
// transaction (a million users would not fit one section's commit call).
void load(const std::string& domain, int users) {
  PostgresBulkLoad bulk(conninfo(), domain, PostgresBackend::defaultStatementTimeout());
  forEachUser(users, [&](class UserData& user) {
    for (AuthData* node = &user; node != nullptr; node = node->next()) {
      node->Data.type = UserData;
      bulk.add(node->Data, node->Data.data);
    }
  });
  bulk.commit();
}

std::string rowOfSize(size_t n) { return std::string(n, 'r'); }

struct World {
  std::unique_ptr<AuthBackend> pg;     // the benchmark's process
  std::unique_ptr<AuthBackend> file;
  std::unique_ptr<pg::PgConnection> bare;
  size_t chainBytes = 0;
  int users = 0;
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    made->users = userCount();
    const auto start = std::chrono::steady_clock::now();
    { AuthBackend created(3, conninfo(), "bench.example"); }
    load("bench.example", made->users);
    const double loadSeconds = benchsupport::secondsSince(start);
    made->pg = std::make_unique<AuthBackend>(3, conninfo(), "bench.example");
    made->file = std::make_unique<AuthBackend>(0, benchsupport::freshDir("pg-file") + "/domain.db", "bench.example");
    fill(*made->file, made->users);
    made->bare = std::make_unique<pg::PgConnection>(conninfo());
    made->bare->simple(
        "CREATE TABLE IF NOT EXISTS bench_rows (ruid bytea PRIMARY KEY, version bigint NOT NULL, chain bytea NOT NULL)");
    made->chainBytes = (made->pg->end() - 280) / static_cast<size_t>(made->users);
    // The bare writes meet a table as large as the domain's, keyed as its users are (idOf's
    // bytes, kind 0xbb), so that an edit of user n updates a row as cold as ours.
    const std::string chain = rowOfSize(made->chainBytes);
    made->bare->runCommitting("bench_fill",
                    "INSERT INTO bench_rows (ruid, version, chain) SELECT decode(lpad(to_hex(g & 255), 2, '0') ||"
                    " lpad(to_hex((g >> 8) & 255), 2, '0') || lpad(to_hex((g >> 16) & 255), 2, '0') ||"
                    " lpad(to_hex((g >> 24) & 255), 2, '0') || repeat('00', 10) || 'bba5', 'hex'), 1, $2"
                    " FROM generate_series(0, $1::integer - 1) AS g ON CONFLICT DO NOTHING",
                    {Param::integer(made->users), Param::bytes(chain.data(), chain.size())},
                    std::chrono::minutes(10));
    // The first lookup of a domain builds its index (seconds at a million users): done here, so
    // that no benchmark's first iteration carries it.
    for (AuthBackend* db : {made->pg.get(), made->file.get()}) {
      AuthBackend::Guard guard(*db, AuthBackend::Shared);
      db->getIndex().refreshIfStale(*db);
    }
    benchsupport::summaryNotes()["0 size"] =
        std::to_string(made->users) + " users; a streamed load stored them in " + std::to_string(loadSeconds) +
        " s; about " + std::to_string(made->chainBytes) + " bytes of records per user";
    return made;
  }();
  return *w;
}

// ---- Writes ----

void OursCreate(benchmark::State& state) {
  World& w = world();
  static int next = 0;
  for (auto _ : state) {
    const int n = 10000000 + next++;
    class UserData user(benchusers::idOf(n));
    benchusers::fillUser(user, n);
    User::create(*w.pg, &user);
  }
}

void BareCreate(benchmark::State& state) {
  World& w = world();
  static int next = 0;
  const std::string chain = rowOfSize(w.chainBytes);
  for (auto _ : state) {
    const uuid id = benchusers::idOf(10000000 + next++, 0xbb);
    w.bare->run("bench_insert", "INSERT INTO bench_rows (ruid, version, chain) VALUES ($1, 1, $2)",
                {Param::bytes(id.data(), 16), Param::bytes(chain.data(), chain.size())});
  }
}

void OursEdit(benchmark::State& state) {
  World& w = world();
  int n = 0;
  for (auto _ : state) {
    class UserData user(benchusers::idOf(n % w.users));
    user.setMail("edited" + std::to_string(n++) + "@example.org");
    size_t at = 280;
    User::edit(*w.pg, user, at);
  }
}

void BareEdit(benchmark::State& state) {
  World& w = world();
  const std::string chain = rowOfSize(w.chainBytes);
  int n = 0;
  for (auto _ : state) {
    const uuid id = benchusers::idOf(n++ % w.users, 0xbb);
    pg::Result done = w.bare->run("bench_update", "UPDATE bench_rows SET chain = $2, version = version + 1 WHERE ruid = $1",
                                  {Param::bytes(id.data(), 16), Param::bytes(chain.data(), chain.size())});
    if (done.affected() != 1) state.SkipWithError("the bare row to edit is missing");
  }
}

// ---- Lookups ----

void lookup(benchmark::State& state, AuthBackend& db, int users) {
  int n = 0;
  for (auto _ : state) {
    uuid id;
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    db.getIndex().refreshIfStale(db);
    benchmark::DoNotOptimize(db.getIndex().findByName(UserData, "username", benchusers::nameOf(n++ % users), id));
  }
}

void OursLookup(benchmark::State& state) { lookup(state, *world().pg, world().users); }
void FileLookup(benchmark::State& state) { lookup(state, *world().file, world().users); }

void LibpqSelect(benchmark::State& state) {
  World& w = world();
  int n = 0;
  for (auto _ : state) {
    const std::string name = benchusers::nameOf(n++ % w.users);
    benchmark::DoNotOptimize(w.bare->run("bench_select",
                                         "SELECT e.chain FROM ostrel_names m JOIN ostrel_entities e ON e.domain = m.domain"
                                         " AND e.ruid = m.ruid AND e.kind = m.kind WHERE m.kind = 1 AND m.name = $1",
                                         {Param::bytes(name.data(), name.size())}));
  }
}

// ---- Sessions ----

void OursSessionCreate(benchmark::State& state) {
  World& w = world();
  PostgresSession sessions(conninfo());
  int n = 0;
  for (auto _ : state) {
    const SessionData* made = sessions.addSession(*w.pg, domainId(), benchusers::idOf(n++ % w.users));
    state.PauseTiming();
    uuid sid;
    made->getSid(sid);
    sessions.remSession(sid);
    state.ResumeTiming();
  }
}

void BareSessionCreate(benchmark::State& state) {
  World& w = world();
  const std::string record = rowOfSize(600);
  int n = 0;
  for (auto _ : state) {
    const uuid sid = benchusers::idOf(n++, 0x5e);
    w.bare->run("bench_session_insert",
                "INSERT INTO ostrel_sessions (sid, uid, did, domain, record, expires_ms) VALUES ($1, $1, $1, $2, $2, 0)",
                {Param::bytes(sid.data(), 16), Param::bytes(record.data(), record.size())});
    state.PauseTiming();
    w.bare->run("bench_session_delete", "DELETE FROM ostrel_sessions WHERE sid = $1", {Param::bytes(sid.data(), 16)});
    state.ResumeTiming();
  }
}

void OursSessionFetch(benchmark::State& state) {
  World& w = world();
  PostgresSession sessions(conninfo());
  uuid sid;
  sessions.addSession(*w.pg, domainId(), benchusers::idOf(1))->getSid(sid);
  for (auto _ : state) benchmark::DoNotOptimize(sessions.getSession(sid));
  sessions.remSession(sid);
}

void LocalSessionFetch(benchmark::State& state) {
  World& w = world();
  LocalSession sessions;
  uuid sid;
  sessions.addSession(*w.file, domainId(), benchusers::idOf(1))->getSid(sid);
  for (auto _ : state) benchmark::DoNotOptimize(sessions.getSession(sid));
}

void OursSessionRemove(benchmark::State& state) {
  World& w = world();
  PostgresSession sessions(conninfo());
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uuid sid;
    sessions.addSession(*w.pg, domainId(), benchusers::idOf(n++ % w.users))->getSid(sid);
    state.ResumeTiming();
    sessions.remSession(sid);
  }
}

void BareSessionRemove(benchmark::State& state) {
  World& w = world();
  const std::string record = rowOfSize(600);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uuid sid = benchusers::idOf(n++, 0x5f);
    w.bare->run("bench_session_insert",
                "INSERT INTO ostrel_sessions (sid, uid, did, domain, record, expires_ms) VALUES ($1, $1, $1, $2, $2, 0)",
                {Param::bytes(sid.data(), 16), Param::bytes(record.data(), record.size())});
    state.ResumeTiming();
    w.bare->run("bench_session_delete", "DELETE FROM ostrel_sessions WHERE sid = $1", {Param::bytes(sid.data(), 16)});
  }
}

// ---- authenticate (SHA-512 hashes, so that the directory's share shows) ----

void login(benchmark::State& state, AuthBackend& db) {
  const PasswordHasher hasher = sha512Hasher();
  for (auto _ : state) {
    LocalSession sessions;
    Authentication done = authenticate(db, domainId(), benchusers::nameOf(0), kPassword, sessions, hasher);
    if (done.session == nullptr) state.SkipWithError("authenticate failed");
  }
}

void OursAuthenticate(benchmark::State& state) { login(state, *world().pg); }
void FileAuthenticate(benchmark::State& state) { login(state, *world().file); }

// ---- Reach: how long until another process sees a change and a logout ----

std::string percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  char text[160];
  std::snprintf(text, sizeof text, "median %.0f us, p90 %.0f us, max %.0f us over %zu", at(0.5), at(0.9), us.back(),
                us.size());
  return text;
}

// The reader of the change is another process (the index registry is per process: a second
// backend in this one would share the writer's index). Times are read on the steady clock,
// which is one clock for every process of the machine.
std::vector<double> changeReach(int rounds) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    AuthBackend reader(3, conninfo(), "bench.example");
    {
      // Its first read builds the domain's index (seconds at a million users): before the
      // rounds, so that no round measures it.
      class UserData warm(benchusers::idOf(2));
      size_t pos = 280;
      User::info(reader, warm, pos);
    }
    char ready = 1;
    (void)!::write(toParent[1], &ready, 1);
    for (int i = 0; i < rounds; ++i) {
      int64_t committed = 0;
      if (::read(toChild[0], &committed, sizeof committed) != sizeof committed) break;
      const std::string mail = "reach" + std::to_string(i) + "@example.org";
      for (;;) {
        class UserData seen(benchusers::idOf(2));
        size_t pos = 280;
        User::info(reader, seen, pos);
        if (seen.getMail() == mail) break;
      }
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      const double us = static_cast<double>(now - committed) / 1e3;
      (void)!::write(toParent[1], &us, sizeof us);
    }
    ::_exit(0);
  }
  std::vector<double> reach;
  char ready = 0;
  if (::read(toParent[0], &ready, 1) == 1) {
    for (int i = 0; i < rounds; ++i) {
      class UserData user(benchusers::idOf(2));
      user.setMail("reach" + std::to_string(i) + "@example.org");
      size_t at = 280;
      User::edit(*world().pg, user, at);
      const int64_t committed = std::chrono::steady_clock::now().time_since_epoch().count();
      (void)!::write(toChild[1], &committed, sizeof committed);
      double us = 0;
      if (::read(toParent[0], &us, sizeof us) != sizeof us) break;
      reach.push_back(us);
    }
  }
  ::close(toChild[1]);
  ::waitpid(child, nullptr, 0);
  for (int fd : {toChild[0], toParent[0], toParent[1]}) ::close(fd);
  return reach;
}

void measureReach() {
  World& w = world();
  std::vector<double> change = changeReach(50), logout;
  PostgresSession a(conninfo()), b(conninfo());
  for (int i = 0; i < 50; ++i) {
    uuid sid;
    a.addSession(*w.pg, domainId(), benchusers::idOf(3 + i))->getSid(sid);
    b.getSession(sid);  // cached in b
    a.remSession(sid);
    const auto removed = std::chrono::steady_clock::now();
    while (b.getSession(sid) != nullptr) {
    }
    logout.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - removed).count());
  }
  if (!change.empty())
    benchsupport::summaryNotes()["1 change"] =
        "a change seen by another process after its commit returned: " + percentiles(change) + " (goal <= 10 ms)";
  benchsupport::summaryNotes()["2 logout"] =
      "a logout refused by another manager (its own connection and cache) after remSession returned: " +
      percentiles(logout);
}

void Reach(benchmark::State& state) {
  for (auto _ : state) measureReach();
}

}  // namespace

BENCHMARK(OursCreate)->Name("ours/entity_create")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareCreate)->Name("bare/entity_create")->Unit(benchmark::kMicrosecond);
BENCHMARK(OursEdit)->Name("ours/entity_edit")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareEdit)->Name("bare/entity_edit")->Unit(benchmark::kMicrosecond);
BENCHMARK(OursLookup)->Name("ours/lookup_by_name");
BENCHMARK(FileLookup)->Name("bare/lookup_by_name");
BENCHMARK(LibpqSelect)->Name("libpq_select/lookup_by_name")->Unit(benchmark::kMicrosecond);
BENCHMARK(OursSessionCreate)->Name("ours/session_create")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareSessionCreate)->Name("bare/session_create")->Unit(benchmark::kMicrosecond);
BENCHMARK(OursSessionFetch)->Name("ours/session_fetch");
BENCHMARK(LocalSessionFetch)->Name("bare/session_fetch");
BENCHMARK(OursSessionRemove)->Name("ours/session_remove")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareSessionRemove)->Name("bare/session_remove")->Unit(benchmark::kMicrosecond);
BENCHMARK(OursAuthenticate)->Name("ours/authenticate")->Unit(benchmark::kMicrosecond);
BENCHMARK(FileAuthenticate)->Name("bare/authenticate")->Unit(benchmark::kMicrosecond);
BENCHMARK(Reach)->Name("reach")->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // PostgreSQL's own default, not the tests' 16 MB: the domain's tables run to gigabytes.
  testing_pg::server().sharedBuffers = "128MB";
  if (!testing_pg::server().start()) {
    std::printf("no PostgreSQL server could be started (is postgresql-15 installed?)\n");
    return 0;
  }
  std::printf("baselines (\"bare\"): writes = one libpq statement on a row of the same size in its own transaction;\n"
              "lookups, session fetches and authenticate = the same domain in a file with LocalSession\n");
  benchsupport::goals()["entity_create"] = "<= 1.30x";
  benchsupport::goals()["entity_edit"] = "<= 1.30x";
  benchsupport::goals()["session_create"] = "<= 1.30x";
  benchsupport::goals()["session_remove"] = "<= 1.30x";
  benchsupport::goals()["lookup_by_name"] = "<= 2.00x";
  benchsupport::goals()["session_fetch"] = "<= 2.00x";
  int code = benchsupport::runPaired(argc, argv, "bare");
  testing_pg::server().stop();
  return code;
}
