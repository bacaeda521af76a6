// Password storage at the default argon2id policy beside the SHA-512 path, in one run.
//
// hash / verify: PasswordHasher::hash and verify of a 16-character password, argon2id under the
// default policy (19 MiB, 2 iterations, 1 lane) beside the SHA-512 hex of Hash.
// login: authenticate (user lookup, verification, session with groups and policies) in a domain
// of 1,000 users, 10 groups of 100 members and 6 built-in policies, for a user stored as
// argon2id beside one stored as SHA-512 (under the SHA-512 policy, so nothing is upgraded).
// Then 50 logins each of an unknown user, of a wrong password for an argon2id user and of a
// wrong password for a SHA-512 user, interleaved, with their mean times side by side: a refusal
// must not tell which of the three it was (goal: within 20 %).
// verify <form>: PasswordHasher::verify of a value of each form it accepts from other systems,
// at that form's usual cost, beside the library's own call for the same value (crypt_rn of
// libcrypt, argon2_verify of libargon2): the work is theirs, so ours should cost at most 1.05x.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authenticate.h"
#include "bench_support.h"
#include "group.h"
#include "hash.h"
#include "password_hasher.h"
#include "user.h"

using namespace ostrel;

namespace {

constexpr int kUsers = 1000;
constexpr int kGroups = 10;
const std::string kPassword = "Tr0ub4dor&3xyzzy";

PasswordHasher sha512Hasher() {
  PasswordPolicy policy;
  policy.format = PasswordFormat::Sha512;
  return PasswordHasher(policy);
}

std::string userName(int n) { return "user" + std::to_string(n); }

// The benchmark's domain: user 0 stored as argon2id, user 1 as SHA-512, the rest as argon2id.
AuthBackend& domain() {
  static AuthBackend* db = [] {
    auto* backend = new AuthBackend(0, benchsupport::freshDir("password") + "/domain.db", "example.org");
    const std::string argon = PasswordHasher().hash(kPassword), sha = sha512Hasher().hash(kPassword);
    AuthBackend::Guard guard(*backend, AuthBackend::Exclusive);
    std::vector<uuid> ids;
    for (int n = 0; n < kUsers; ++n) {
      uuid id;
      id.generate();
      ids.push_back(id);
      class UserData user(id);
      user.setUserName(userName(n));
      user.setMail(userName(n) + "@example.org");
      user.setPwHash(n == 1 ? sha : argon);
      User::create(*backend, &user);
    }
    for (int g = 0; g < kGroups; ++g) {
      uuid id;
      id.generate();
      class GroupData group(id);
      group.setName("group" + std::to_string(g));
      for (int m = 0; m < kUsers / kGroups; ++m) group.addMember(ids[g * (kUsers / kGroups) + m]);
      Group::create(*backend, &group);
    }
    return backend;
  }();
  return *db;
}

void loginOnce(const std::string& name, const std::string& password, const PasswordHasher& hasher) {
  LocalSession sessions;
  Authentication login = authenticate(domain(), uuid(), name, password, sessions, hasher);
  benchmark::DoNotOptimize(login.session);
}

void hashArgon2id(benchmark::State& state) {
  PasswordHasher hasher;
  for (auto _ : state) benchmark::DoNotOptimize(hasher.hash(kPassword));
}

void hashSha512(benchmark::State& state) {
  PasswordHasher hasher = sha512Hasher();
  for (auto _ : state) benchmark::DoNotOptimize(hasher.hash(kPassword));
}

void verifyArgon2id(benchmark::State& state) {
  PasswordHasher hasher;
  const std::string stored = hasher.hash(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(hasher.verify(stored, kPassword));
}

void verifySha512(benchmark::State& state) {
  PasswordHasher hasher = sha512Hasher();
  const std::string stored = hasher.hash(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(hasher.verify(stored, kPassword));
}

void loginArgon2id(benchmark::State& state) {
  PasswordHasher hasher;
  domain();
  for (auto _ : state) loginOnce(userName(0), kPassword, hasher);
}

void loginSha512(benchmark::State& state) {
  PasswordHasher hasher = sha512Hasher();
  domain();
  for (auto _ : state) loginOnce(userName(1), kPassword, hasher);
}

BENCHMARK(hashArgon2id)->Name("ours/hash")->Unit(benchmark::kMillisecond);
BENCHMARK(hashSha512)->Name("sha512/hash")->Unit(benchmark::kMicrosecond);
BENCHMARK(verifyArgon2id)->Name("ours/verify")->Unit(benchmark::kMillisecond);
BENCHMARK(verifySha512)->Name("sha512/verify")->Unit(benchmark::kMicrosecond);
BENCHMARK(loginArgon2id)->Name("ours/login")->Unit(benchmark::kMillisecond);
BENCHMARK(loginSha512)->Name("sha512/login")->Unit(benchmark::kMicrosecond);

struct ForeignForm {
  std::string name;
  std::string stored;
  int argonType;  // -1: a crypt(3) form
};

// One value of every foreign form, at the cost its own tools choose by default (bcrypt at the
// cost 10 common in web applications; argon2i and argon2d at our default policy's).
std::vector<ForeignForm> foreignForms() {
  std::vector<ForeignForm> forms;
  const PasswordPolicy policy;
  for (auto [name, type] : {std::pair{"argon2i", Argon2_i}, std::pair{"argon2d", Argon2_d}}) {
    char encoded[256];
    const char salt[] = "0123456789abcdef";
    if (argon2_hash(policy.iterations, policy.memoryKiB, policy.parallelism, kPassword.data(), kPassword.size(), salt,
                    16, nullptr, 32, encoded, sizeof encoded, type, ARGON2_VERSION_13) == ARGON2_OK)
      forms.push_back({name, encoded, type});
  }
  struct Crypt {
    const char* name;
    const char* prefix;
    unsigned long count;
  };
  for (const Crypt& c : {Crypt{"yescrypt", "$y$", 0}, Crypt{"gost-yescrypt", "$gy$", 0}, Crypt{"scrypt", "$7$", 0},
                         Crypt{"bcrypt", "$2b$", 10}, Crypt{"sha512crypt", "$6$", 0}, Crypt{"sha256crypt", "$5$", 0},
                         Crypt{"sha1crypt", "$sha1$", 0}, Crypt{"sunmd5crypt", "$md5", 0}, Crypt{"md5crypt", "$1$", 0}}) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (crypt_gensalt_rn(c.prefix, c.count, nullptr, 0, setting, sizeof setting) == nullptr) continue;
    const char* stored = crypt_rn(kPassword.c_str(), setting, &data, sizeof data);
    if (stored != nullptr) forms.push_back({c.name, stored, -1});
  }
  return forms;
}

void registerForeignForms() {
  for (const ForeignForm& form : foreignForms()) {
    const std::string name = "verify " + form.name;
    benchsupport::goals()[name] = "<= 1.05x";
    benchmark::RegisterBenchmark(("ours/" + name).c_str(), [form](benchmark::State& state) {
      PasswordHasher hasher;
      if (!hasher.verify(form.stored, kPassword).matched) state.SkipWithError("no match");
      for (auto _ : state) benchmark::DoNotOptimize(hasher.verify(form.stored, kPassword));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("library/" + name).c_str(), [form](benchmark::State& state) {
      if (form.argonType >= 0) {
        for (auto _ : state)
          benchmark::DoNotOptimize(argon2_verify(form.stored.c_str(), kPassword.data(), kPassword.size(),
                                                 static_cast<argon2_type>(form.argonType)));
        return;
      }
      auto data = std::make_unique<crypt_data>();
      for (auto _ : state) {
        const char* out = crypt_rn(kPassword.c_str(), form.stored.c_str(), data.get(), sizeof *data);
        benchmark::DoNotOptimize(out != nullptr && std::strcmp(out, form.stored.c_str()) == 0);
      }
    })->Unit(benchmark::kMillisecond);
  }
}

void verifyArgon2idByTheLibrary(benchmark::State& state) {
  const std::string stored = PasswordHasher().hash(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(argon2id_verify(stored.c_str(), kPassword.data(), kPassword.size()));
}
BENCHMARK(verifyArgon2idByTheLibrary)->Name("library/verify")->Unit(benchmark::kMillisecond);

// Mean time of a refused login, in milliseconds.
double refusalMs(const std::string& name, const std::string& password, const PasswordHasher& hasher) {
  auto start = std::chrono::steady_clock::now();
  try {
    loginOnce(name, password, hasher);
  } catch (const AuthBackendError&) {
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void printRefusalTiming() {
  constexpr int kTries = 50;
  PasswordHasher hasher;
  double unknown = 0, wrong = 0, wrongSha = 0;
  for (int i = 0; i < kTries; ++i) {
    unknown += refusalMs("nobody" + std::to_string(i), kPassword, hasher);
    wrong += refusalMs(userName(0), kPassword + "!", hasher);
    wrongSha += refusalMs(userName(1), kPassword + "!", hasher);
  }
  unknown /= kTries;
  wrong /= kTries;
  wrongSha /= kTries;
  const double most = std::max({unknown, wrong, wrongSha}), least = std::min({unknown, wrong, wrongSha});
  double apart = (most - least) / most * 100;
  std::printf("\nrefused logins, %d tries each (interleaved), default policy:\n", kTries);
  std::printf("  unknown user                     %8.2f ms\n", unknown);
  std::printf("  wrong password, argon2id stored  %8.2f ms\n", wrong);
  std::printf("  wrong password, SHA-512 stored   %8.2f ms\n", wrongSha);
  std::printf("  apart by %.1f %% (goal: within 20 %%)\n", apart);
}

}  // namespace

int main(int argc, char** argv) {
  registerForeignForms();
  benchsupport::goals()["verify"] = "<= 1.05x (beside library)";
  int rc = benchsupport::runPaired(argc, argv, "sha512,library");
  printRefusalTiming();
  return rc;
}
