// A crash at every system call of the record store's operations. Each case runs one operation
// (or, in the long run, a seeded sequence of them) in a child that ends itself at its N-th file
// system call, for every N until the run gets through; after each crash the database is
// reopened and must hold every acknowledged change, show no torn or half-blanked record, and
// answer through the index the observer built before the crash what a rebuilt index answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "file_fault_testing.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

struct Tally {
  uint64_t points = 0;
  uint64_t lost = 0;
};

// Crashes the operations at every call, one child per call; failures name the operation and N.
Tally crashAtEveryCall(const std::vector<const Operation*>& operations, const std::string& label) {
  Tally tally;
  const Reference reference = referenceRun(operations);
  for (uint64_t n = 1;; ++n) {
    ChildRun run;
    std::string problem = crashOnce(operations, reference, [n](const std::string&) { return new CrashingFileSystem(n); }, &run);
    if (!problem.empty()) {
      ++tally.lost;
      ADD_FAILURE() << label << ", crash at call " << n << " (" << run.acknowledged << " acknowledged): " << problem;
    }
    if (run.closed || !run.failure.empty()) break;  // past the last call
    ++tally.points;
    if (n > 4 * reference.calls + 100) {
      ADD_FAILURE() << label << ": the run never gets through";
      break;
    }
  }
  return tally;
}

// How the section holds its changes: in memory, or moved into the journal at once and copied
// through tiny buffers (the spill and streaming paths).
struct Holding {
  const char* name;
  size_t heldBytes;
  size_t streamBuffer;
};

const Holding kHoldings[] = {
    {"held", testhooks::fileHeldBytesLimit, testhooks::fileStreamBuffer},
    {"spilled", 256, 64},
};

class CrashPoints : public testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
  void SetUp() override {
    const Holding& holding = kHoldings[std::get<1>(GetParam())];
    testhooks::fileHeldBytesLimit = holding.heldBytes;
    testhooks::fileStreamBuffer = holding.streamBuffer;
  }
  void TearDown() override {
    testhooks::fileHeldBytesLimit = kHoldings[0].heldBytes;
    testhooks::fileStreamBuffer = kHoldings[0].streamBuffer;
  }
};

TEST_P(CrashPoints, CrashAtAnyCallLosesNoAcknowledgedChange) {
  const Operation& operation = faultOperations()[std::get<0>(GetParam())];
  const Holding& holding = kHoldings[std::get<1>(GetParam())];
  Tally tally = crashAtEveryCall({&operation}, operation.name);
  EXPECT_GT(tally.points, 10u);
  std::printf("crash points: %s (%s): %llu crash points, %llu lost\n", operation.name, holding.name,
              static_cast<unsigned long long>(tally.points), static_cast<unsigned long long>(tally.lost));
}

std::string caseName(const testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  return std::string(faultOperations()[std::get<0>(info.param)].name) + "_" + kHoldings[std::get<1>(info.param)].name;
}

// The test command crashes the sections that hold their changes in memory; the long run crashes
// spilling sections as well (several times the calls).
INSTANTIATE_TEST_SUITE_P(EveryOperation, CrashPoints,
                         testing::Combine(testing::Range<size_t>(0, faultOperations().size()), testing::Values<size_t>(0)),
                         caseName);

// The long run (scripts/reliability/crash_points.sh): seeded sequences of the operations, each
// crashed at every call, until OSTREL_FAULT_SECONDS have passed.
TEST(CrashPointsLongRun, DISABLED_SeededSequences) {
  const uint64_t firstSeed = envNumber("OSTREL_FAULT_SEED", 1);
  const uint64_t seconds = envNumber("OSTREL_FAULT_SECONDS", 60);
  const auto start = std::chrono::steady_clock::now();
  Tally total;
  uint64_t seed = firstSeed;
  for (; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++seed) {
    std::mt19937_64 random(seed);
    std::vector<const Operation*> operations;
    for (const Operation& operation : faultOperations()) operations.push_back(&operation);
    std::shuffle(operations.begin(), operations.end(), random);
    operations.resize(1 + random() % operations.size());
    const Holding& holding = kHoldings[random() % std::size(kHoldings)];
    testhooks::fileHeldBytesLimit = holding.heldBytes;
    testhooks::fileStreamBuffer = holding.streamBuffer;
    std::string label = "seed " + std::to_string(seed) + " (" + holding.name + ":";
    for (const Operation* operation : operations) label += std::string(" ") + operation->name;
    label += ")";
    Tally tally = crashAtEveryCall(operations, label);
    total.points += tally.points;
    total.lost += tally.lost;
  }
  testhooks::fileHeldBytesLimit = kHoldings[0].heldBytes;
  testhooks::fileStreamBuffer = kHoldings[0].streamBuffer;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash points: seeds %llu-%llu, %llu crash points, %llu lost, %.0f s\n", static_cast<unsigned long long>(firstSeed),
              static_cast<unsigned long long>(seed - 1), static_cast<unsigned long long>(total.points),
              static_cast<unsigned long long>(total.lost), elapsed);
}

}  // namespace
