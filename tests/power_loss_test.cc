// Power losses in the middle of the record store's operations. Each seed runs a sequence of the
// operations in a child whose file system keeps what was written since each file's last sync;
// at a seeded call (or after the end) the child plays the power loss: every sector written
// since its file's last sync is kept new, kept old or torn, sizes and names not yet made
// durable may fall back. The database is then reopened as after a restart of the machine and
// must hold every acknowledged change and read whole.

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
  uint64_t losses = 0;
  uint64_t lost = 0;
  uint64_t unreadable = 0;
};

// The boot id of the restarted machine.
const unsigned char kNextBoot[16] = {0x0b, 0x00, 0x70, 0xed};

// One seeded power loss; returns what went wrong ("" for nothing), naming the seed, the
// operations and the call.
std::string powerLossOnce(uint64_t seed, Tally& tally) {
  std::mt19937_64 random(seed);
  std::vector<const Operation*> operations;
  for (const Operation& operation : faultOperations()) operations.push_back(&operation);
  std::shuffle(operations.begin(), operations.end(), random);
  operations.resize(1 + random() % operations.size());
  const bool spill = random() % 2 == 0;
  const bool withJournal = random() % 4 != 0;  // else the first commit creates the journal
  const size_t heldBytes = testhooks::fileHeldBytesLimit, streamBuffer = testhooks::fileStreamBuffer;
  if (spill) {
    testhooks::fileHeldBytesLimit = 256;
    testhooks::fileStreamBuffer = 64;
  }
  const Reference reference = referenceRun(operations, withJournal);
  // Now and then past the last call: the power fails after everything was acknowledged.
  const uint64_t crashAt = 1 + random() % (reference.calls + reference.calls / 8 + 1);
  const uint64_t diskSeed = random();
  ChildRun run;
  std::string problem = crashOnce(
      operations, reference, [&](const std::string& dir) { return new PowerLossFileSystem(crashAt, diskSeed, dir); }, &run,
      kNextBoot, withJournal);
  testhooks::fileHeldBytesLimit = heldBytes;
  testhooks::fileStreamBuffer = streamBuffer;
  ++tally.losses;
  if (problem.empty()) return "";
  if (problem.rfind("unreadable", 0) == 0) ++tally.unreadable;
  else ++tally.lost;
  std::string label;
  for (const Operation* operation : operations) label += std::string(" ") + operation->name;
  return "seed " + std::to_string(seed) + " (" + (spill ? "spilled" : "held") + (withJournal ? "" : ", no journal yet") + ":" +
         label + "), power lost at call " +
         std::to_string(crashAt) + " of " + std::to_string(reference.calls) + " (" + std::to_string(run.acknowledged) +
         " acknowledged): " + problem;
}

void report(const Tally& tally, uint64_t firstSeed, uint64_t lastSeed, double seconds) {
  std::printf("power loss: seeds %llu-%llu, %llu simulated power losses, %llu lost, %llu unreadable, %.0f s\n",
              static_cast<unsigned long long>(firstSeed), static_cast<unsigned long long>(lastSeed),
              static_cast<unsigned long long>(tally.losses), static_cast<unsigned long long>(tally.lost),
              static_cast<unsigned long long>(tally.unreadable), seconds);
}

// The short replay of the test command: a few fixed seeds.
TEST(PowerLoss, SeededPowerLossesLoseNoAcknowledgedChange) {
  const uint64_t firstSeed = envNumber("OSTREL_FAULT_SEED", 1);
  const uint64_t seeds = envNumber("OSTREL_POWER_LOSS_SEEDS", 40);
  const auto start = std::chrono::steady_clock::now();
  Tally tally;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed)
    if (std::string problem = powerLossOnce(seed, tally); !problem.empty()) ADD_FAILURE() << problem;
  report(tally, firstSeed, firstSeed + seeds - 1, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The simulation has teeth: a store that acknowledges changes without syncing them loses some.
TEST(PowerLoss, StoreThatSkipsItsSyncsIsCaught) {
  testhooks::fileSyncDisabled = true;
  Tally tally;
  for (uint64_t seed = 1; seed <= 20; ++seed) powerLossOnce(seed, tally);
  testhooks::fileSyncDisabled = false;
  EXPECT_GT(tally.lost + tally.unreadable, 0u);
}

// The long run (scripts/reliability/power_loss.sh): seeds from OSTREL_FAULT_SEED on until
// OSTREL_FAULT_SECONDS have passed.
TEST(PowerLossLongRun, DISABLED_SeededPowerLosses) {
  const uint64_t firstSeed = envNumber("OSTREL_FAULT_SEED", 1);
  const uint64_t seconds = envNumber("OSTREL_FAULT_SECONDS", 60);
  const auto start = std::chrono::steady_clock::now();
  Tally tally;
  uint64_t seed = firstSeed;
  for (; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++seed)
    if (std::string problem = powerLossOnce(seed, tally); !problem.empty()) ADD_FAILURE() << problem;
  report(tally, firstSeed, seed - 1, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
