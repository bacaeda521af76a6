// The flat hash map behind the record index: it agrees with a standard map through a long run of
// mixed operations, keeps the iteration order of its entries until a rehash says otherwise,
// copies and moves whole, and stays usable with a weak hash.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flat_map.h"

namespace ostrel {
namespace {

// A hash that only passes the key through: sequential keys differ in their low bits alone.
struct PassThrough {
  size_t operator()(uint64_t key) const { return static_cast<size_t>(key); }
};

using Map = FlatHashMap<uint64_t, std::string, PassThrough>;

std::vector<std::pair<uint64_t, std::string>> entries(const Map& map) {
  std::vector<std::pair<uint64_t, std::string>> out;
  map.forEach([&](uint64_t key, const std::string& value) { out.emplace_back(key, value); });
  return out;
}

TEST(FlatHashMap, AgreesWithAStandardMapThroughMixedOperations) {
  Map map;
  std::unordered_map<uint64_t, std::string> model;
  std::mt19937_64 random(7);
  for (int step = 0; step < 200000; ++step) {
    // Keys from a small range, so that inserts, hits, misses and erases all happen often.
    const uint64_t key = random() % 5000;
    switch (random() % 4) {
      case 0:
      case 1: {
        // Long enough values to own memory, so that leaks and double frees show under ASan.
        std::string value = "value of a key that is long enough to allocate " + std::to_string(step);
        map[key] = value;
        model[key] = value;
        break;
      }
      case 2:
        EXPECT_EQ(map.erase(key), model.erase(key) == 1) << key;
        break;
      default: {
        const std::string* found = map.find(key);
        auto it = model.find(key);
        ASSERT_EQ(found != nullptr, it != model.end()) << key;
        if (found != nullptr) {
          EXPECT_EQ(*found, it->second);
        }
        break;
      }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  size_t seen = 0;
  map.forEach([&](uint64_t key, const std::string& value) {
    ++seen;
    EXPECT_EQ(model.at(key), value);
  });
  EXPECT_EQ(seen, model.size());
  EXPECT_LT(map.size(), map.capacity());
}

TEST(FlatHashMap, InsertAndEraseKeepTheOrderOfTheOtherEntriesUntilARehash) {
  Map map;
  map.reserve(1000);
  for (uint64_t key = 0; key < 500; ++key) map[key * 7919] = std::to_string(key);
  const uint64_t layout = map.layoutVersion();
  std::vector<std::pair<uint64_t, std::string>> before = entries(map);

  map.erase(7919 * 3);
  for (uint64_t key = 500; key < 700; ++key) map[key * 7919] = std::to_string(key);
  ASSERT_EQ(map.layoutVersion(), layout) << "room for 1000 entries was reserved";

  std::vector<std::pair<uint64_t, std::string>> after = entries(map);
  std::vector<std::pair<uint64_t, std::string>> keptInOrder;
  for (const auto& entry : after)
    if (std::stoull(entry.second) < 500) keptInOrder.push_back(entry);
  std::erase(before, std::pair<uint64_t, std::string>(7919 * 3, "3"));
  EXPECT_EQ(keptInOrder, before);

  for (uint64_t key = 700; key < 5000; ++key) map[key * 7919] = std::to_string(key);
  EXPECT_NE(map.layoutVersion(), layout) << "growing past the reserve rehashes";
  EXPECT_EQ(map.size(), 4999u);
}

TEST(FlatHashMap, ErasedSlotsAreReusedInsteadOfGrowingForever) {
  Map map;
  map.reserve(100);
  const size_t capacity = map.capacity();
  for (int round = 0; round < 1000; ++round) {
    for (uint64_t key = 0; key < 50; ++key) map[round * 1000 + key] = "x";
    for (uint64_t key = 0; key < 50; ++key) ASSERT_TRUE(map.erase(round * 1000 + key));
  }
  EXPECT_TRUE(map.empty());
  EXPECT_LE(map.capacity(), 4 * capacity);
  map[1] = "one";
  EXPECT_EQ(*map.find(1), "one");
  EXPECT_EQ(map.find(2), nullptr);
}

TEST(FlatHashMap, CopiesAndMovesWhole) {
  Map map;
  for (uint64_t key = 0; key < 300; ++key) map[key] = "entry " + std::to_string(key);
  map.erase(17);

  Map copy(map);
  map[1000] = "only in the original";
  EXPECT_EQ(copy.size(), 299u);
  EXPECT_EQ(copy.find(1000), nullptr);
  EXPECT_EQ(copy.find(17), nullptr);
  EXPECT_EQ(*copy.find(18), "entry 18");

  Map moved(std::move(copy));
  EXPECT_EQ(moved.size(), 299u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_EQ(copy.find(18), nullptr);

  copy = moved;
  moved = Map();
  EXPECT_EQ(copy.size(), 299u);
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.find(18), nullptr);

  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.find(18), nullptr);
  copy[18] = "again";
  EXPECT_EQ(*copy.find(18), "again");
}

TEST(FlatHashMap, EraseFirstTakesTheFirstMatchInIterationOrder) {
  Map map;
  for (uint64_t key = 0; key < 40; ++key) map[key] = key % 2 == 0 ? "even" : "odd";
  uint64_t first = 0;
  bool found = false;
  map.forEach([&](uint64_t key, const std::string& value) {
    if (!found && value == "odd") {
      first = key;
      found = true;
    }
  });
  ASSERT_TRUE(found);
  EXPECT_TRUE(map.eraseFirst([](uint64_t, const std::string& value) { return value == "odd"; }));
  EXPECT_EQ(map.find(first), nullptr);
  EXPECT_EQ(map.size(), 39u);
  EXPECT_FALSE(map.eraseFirst([](uint64_t, const std::string& value) { return value == "none"; }));
}

}  // namespace
}  // namespace ostrel
