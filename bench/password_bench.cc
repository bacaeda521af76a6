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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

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
  int rc = benchsupport::runPaired(argc, argv, "sha512");
  printRefusalTiming();
  return rc;
}
