// The user manager on a file database of 1,000 and 10,000 users: create (checks and one
// durable commit), exits by name, info, edit of one field (one durable commit) and list; and a
// group of 1,000 members: building and creating it, and testing membership.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "bench_users.h"
#include "group.h"
#include "user.h"

using namespace ostrel;

namespace {

// Every folder made here lies below this one, removed when the run ends.
std::filesystem::path runDir() {
  // Computed once per process; the pid in the name keeps two runs at the same time from sharing
  // folders.
  static const auto dir = std::filesystem::temp_directory_path() / ("ostrel-entity-bench-" + std::to_string(getpid()));
  return dir;
}

std::string freshDir(const std::string& name) {
  auto dir = runDir() / name;
  // Any folder left under the same name is wiped first, so each call hands back an empty folder
  // even when a benchmark function runs more than once.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

using benchusers::fillUser;
using benchusers::idOf;
using benchusers::nameOf;

// One database per size, filled once per run through User::create in a single section.
struct Directory {
  std::string dir;
  std::unique_ptr<AuthBackend> backend;
  int users = 0;
};

// Memoized per size: made[users] default-constructs an empty Directory on first use, and a null
// backend marks it as not yet filled. The users field is the count of users created so far, and
// BM_UserCreate raises it, so later cases at that size see the larger count.
Directory& directoryOf(int users) {
  static std::map<int, Directory> made;
  Directory& d = made[users];
  if (d.backend) return d;
  d.users = users;
  d.dir = freshDir("users" + std::to_string(users));
  d.backend = std::make_unique<AuthBackend>(0, d.dir + "/domain.db", "bench.example");
  // The exclusive guard is held until return, so all the creates run inside one section instead of
  // one each.
  AuthBackend::Guard guard(*d.backend, AuthBackend::Exclusive);
  for (int n = 0; n < users; ++n) {
    class UserData user(idOf(n));
    fillUser(user, n);
    User::create(*d.backend, &user);
  }
  return d;
}

void BM_UserCreate(benchmark::State& state) {
  // Each iteration creates the user whose index is the current count, so its id and name never
  // clash with a stored one. The count then grows and persists for the later cases at this size.
  Directory& d = directoryOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    class UserData user(idOf(d.users));
    fillUser(user, d.users);
    User::create(*d.backend, &user);
    ++d.users;
  }
}

void BM_UserExits(benchmark::State& state) {
  Directory& d = directoryOf(static_cast<int>(state.range(0)));
  int n = 0, out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(User::exits(*d.backend, idOf(n), nameOf(n), out));
    // 7919 is prime, so the stride visits every user before repeating unless the count is a
    // multiple of it. With 1000 users the order runs 0, 919, 838, and so on.
    n = (n + 7919) % d.users;
  }
}

void BM_UserInfo(benchmark::State& state) {
  Directory& d = directoryOf(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    class UserData user(idOf(n));
    size_t position = 280;
    User::info(*d.backend, user, position);
    benchmark::DoNotOptimize(user.getMail());
    n = (n + 7919) % d.users;
  }
}

void BM_UserEdit(benchmark::State& state) {
  Directory& d = directoryOf(static_cast<int>(state.range(0)));
  int n = 0, round = 0;
  for (auto _ : state) {
    class UserData user(idOf(n));
    // The round number makes every new mail differ from the stored one, so each edit really
    // changes the field.
    user.setMail(nameOf(n) + "." + std::to_string(++round) + "@example.org");
    size_t position = 280;
    User::edit(*d.backend, user, position);
    n = (n + 7919) % d.users;
  }
}

void BM_UserList(benchmark::State& state) {
  Directory& d = directoryOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<uuid> ids;
    User::list(*d.backend, ids);
    benchmark::DoNotOptimize(ids.data());
  }
}

// Ids 0 to 999 from benchusers, the same ids the user directories use.
std::vector<uuid> memberIds() {
  std::vector<uuid> ids;
  for (int n = 0; n < 1000; ++n) ids.push_back(idOf(n));
  return ids;
}

void storeGroup(AuthBackend& backend, const uuid& id, const std::string& name, const std::vector<uuid>& members) {
  class GroupData group(id);
  group.setName(name);
  for (const uuid& m : members) group.addMember(m);
  Group::create(backend, &group);
}

void BM_GroupCreate1000Members(benchmark::State& state) {
  const std::vector<uuid> members = memberIds();
  AuthBackend backend(0, freshDir("group-create") + "/domain.db", "bench.example");
  int n = 0;
  for (auto _ : state) {
    // Group ids start at 1000000 and names carry n, so no iteration reuses an id or a name.
    storeGroup(backend, idOf(1000000 + n), "group" + std::to_string(n), members);
    ++n;
  }
}

void BM_GroupIsMember(benchmark::State& state) {
  const std::vector<uuid> members = memberIds();
  AuthBackend backend(0, freshDir("group-member") + "/domain.db", "bench.example");
  // The group is stored and read back once, before timing. The loop then measures only the
  // in-memory membership test.
  storeGroup(backend, idOf(1000000), "everyone", members);
  class GroupData group(idOf(1000000));
  size_t position = 280;
  Group::info(backend, group, position);
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(group.isMember(members[n]));
    // The prime stride modulo 1000 reaches all 1000 members before repeating.
    n = (n + 7919) % 1000;
  }
}

void BM_GroupInfoAndIsMember(benchmark::State& state) {
  const std::vector<uuid> members = memberIds();
  AuthBackend backend(0, freshDir("group-info") + "/domain.db", "bench.example");
  storeGroup(backend, idOf(1000000), "everyone", members);
  int n = 0;
  // Unlike BM_GroupIsMember, each iteration reads the group from the database again. The
  // difference between the two cases is the cost of Group::info.
  for (auto _ : state) {
    class GroupData group(idOf(1000000));
    size_t position = 280;
    Group::info(backend, group, position);
    benchmark::DoNotOptimize(group.isMember(members[n]));
    n = (n + 7919) % 1000;
  }
}

BENCHMARK(BM_UserCreate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserExits)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserInfo)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserEdit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupCreate1000Members)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupIsMember)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupInfoAndIsMember)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 before running anything when a flag is left that the benchmark library did not
  // take.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing at exit.
  std::filesystem::remove_all(runDir(), ignored);
  return 0;
}
