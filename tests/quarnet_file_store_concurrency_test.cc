// The LMDB file store under concurrent calls: stores that arrive while a commit is under way are
// committed together, a failing change fails only its own call, the group count is kept without
// walking the keys, and vacuum() lets reads and writes go on during its copy without losing any.
// Threads are ordered with latches on the store's step observer, never with sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarnet.h"
#include "quarnet_file_sync.h"
#include "quarnet_test_support.h"

namespace {

using quarnet_test::pattern_bytes;

// Counts the store's steps and can hold the first thread that reaches a chosen step until
// released. Waits are bounded only so that a broken store fails the test instead of hanging it.
class step_latch {
 public:
  explicit step_latch(std::string hold_at = "") : hold_at_(std::move(hold_at)) {
    quarnet::detail::set_store_step_observer([this](const std::string& step, const std::string&) { on(step); });
  }
  ~step_latch() {
    release();
    quarnet::detail::set_store_step_observer(nullptr);
  }
  // Runs `action` in the observing thread when `step` is reached (before any hold).
  void on_step(const std::string& step, std::function<void(int seen)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[step] = std::move(action);
  }
  bool wait_until(const std::string& step, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_[step] >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int seen(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[step];
  }

 private:
  void on(const std::string& step) {
    std::function<void(int)> action;
    int count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = ++seen_[step];
      changed_.notify_all();
      auto it = actions_.find(step);
      if (it != actions_.end()) action = it->second;
    }
    if (action) action(count);
    std::unique_lock<std::mutex> lock(mutex_);
    if (step == hold_at_ && count == 1) changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }

  std::string hold_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> seen_;                             // guarded by mutex_
  std::map<std::string, std::function<void(int)>> actions_;     // guarded by mutex_
  bool released_ = false;                                       // guarded by mutex_
};

class FileStoreConcurrency : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("blocks.mdb"); }
  static bool put(quarnet::block_store& s, uint64_t gid, const std::vector<uint8_t>& bytes) {
    return s.store(gid, 0, bytes.data(), bytes.size());
  }
  static bool holds(quarnet::block_store& s, uint64_t gid, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    return s.fetch(gid, 0, out) && out == bytes;
  }
  quarnet_test::scratch_dir dir_;
};

// A store used to hold its group's lock across its own commit and sync; stores that arrive
// while one commits now wait for the next batch and share its one transaction and sync.
TEST_F(FileStoreConcurrency, StoresArrivingDuringACommitShareTheNextOne) {
  constexpr int kFollowers = 4;
  auto bytes = pattern_bytes(1000, 1);
  {
    quarnet::file_block_store s(path(), 0);
    step_latch latch("commit");
    std::vector<char> ok(kFollowers + 1, 0);
    std::vector<std::thread> writers;
    writers.emplace_back([&] { ok[0] = put(s, 100, bytes); });
    const bool held = latch.wait_until("commit", 1);  // the first store commits alone, held here
    if (held)
      for (int i = 1; i <= kFollowers; ++i) writers.emplace_back([&, i] { ok[i] = put(s, 100 + i, bytes); });
    const bool queued = held && latch.wait_until("queued", kFollowers);
    latch.release();
    for (auto& t : writers) t.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(queued);
    EXPECT_EQ(latch.seen("commit"), 2);  // one for the first store, one for the four behind it
    for (int i = 0; i <= kFollowers; ++i) EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(s.total_groups(), uint32_t{kFollowers + 1});
  }
  quarnet::file_block_store again(path(), 0);  // every store that returned is on disk
  for (int i = 0; i <= kFollowers; ++i) EXPECT_TRUE(holds(again, 100 + i, bytes)) << i;
}

// One change that cannot be made (the store is full) fails its own call; the changes committed
// beside it in the same batch still succeed.
TEST_F(FileStoreConcurrency, AFailingChangeInABatchFailsOnlyItsOwnCall) {
  quarnet::file_block_store s(path(), 1);  // 1 MiB
  auto small = pattern_bytes(500, 2), huge = pattern_bytes(2 << 20, 3);
  ASSERT_TRUE(put(s, 1, small));
  step_latch latch("commit");
  bool first = false, big = true, after = false, removed = false;
  std::vector<std::thread> writers;
  writers.emplace_back([&] { first = put(s, 2, small); });
  const bool held = latch.wait_until("commit", 1);
  if (held) {
    writers.emplace_back([&] { big = put(s, 3, huge); });
    writers.emplace_back([&] { after = put(s, 4, small); });
    writers.emplace_back([&] { removed = s.remove_group(1); });
  }
  const bool queued = held && latch.wait_until("queued", 3);
  latch.release();
  for (auto& t : writers) t.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(first);
  EXPECT_FALSE(big);
  EXPECT_TRUE(after);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(holds(s, 4, small));
  EXPECT_FALSE(holds(s, 1, small));
  EXPECT_EQ(s.list_groups(), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(s.total_groups(), 2u);
}

// Every status probe used to walk all keys to count groups. The count is now kept by each
// commit and rebuilt at open; it must agree with a walk through every kind of change.
TEST_F(FileStoreConcurrency, GroupCountIsKeptWithoutWalkingTheKeys) {
  auto bytes = pattern_bytes(100, 4);
  {
    quarnet::file_block_store s(path(), 0);
    step_latch latch;
    EXPECT_EQ(s.total_groups(), 0u);
    ASSERT_TRUE(put(s, 5, bytes));
    ASSERT_TRUE(s.store(5, 1, bytes.data(), bytes.size()));  // a second block of a known group
    ASSERT_TRUE(put(s, 5, bytes));                           // a block replaced
    ASSERT_TRUE(put(s, 9, bytes));
    ASSERT_TRUE(put(s, UINT64_MAX, bytes));
    EXPECT_EQ(s.total_groups(), 3u);
    EXPECT_FALSE(s.remove_group(7));  // nothing to remove
    ASSERT_TRUE(s.remove_group(5));
    EXPECT_EQ(s.total_groups(), 2u);
    EXPECT_EQ(latch.seen("scan"), 0);
    EXPECT_EQ(s.list_groups().size(), 2u);
    EXPECT_EQ(latch.seen("scan"), 1);  // the walk is seen when it happens
    ASSERT_TRUE(s.vacuum());
    EXPECT_EQ(s.total_groups(), 2u);
  }
  quarnet::file_block_store again(path(), 0);
  EXPECT_EQ(again.total_groups(), 2u);  // rebuilt at open
}

// vacuum() used to block every call for its whole copy. Now a read and a write go on while the
// copy is made, and a write that lands after the copy's snapshot is not lost by the rename: the
// copy is made again.
TEST_F(FileStoreConcurrency, VacuumLetsCallsGoOnAndKeepsWritesMadeDuringItsCopy) {
  auto bytes = pattern_bytes(3000, 5);
  {
    quarnet::file_block_store s(path(), 0);
    ASSERT_TRUE(put(s, 1, bytes));
    step_latch latch("copy");
    bool during_copy = false;
    latch.on_step("copied", [&](int seen) {
      if (seen == 1) during_copy = put(s, 3, bytes);  // after the copy's snapshot, before the swap
    });
    bool vacuumed = false;
    std::thread vacuum([&] { vacuumed = s.vacuum(); });
    const bool copying = latch.wait_until("copy", 1);
    const bool read = copying && holds(s, 1, bytes);
    const bool wrote = copying && put(s, 2, bytes);
    latch.release();
    vacuum.join();
    ASSERT_TRUE(copying);
    EXPECT_TRUE(read);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(during_copy);
    EXPECT_TRUE(vacuumed);
    EXPECT_EQ(latch.seen("copy"), 2);  // the first copy lacked group 3 and was made again
    for (uint64_t gid : {1, 2, 3}) EXPECT_TRUE(holds(s, gid, bytes)) << gid;
    EXPECT_EQ(s.total_groups(), 3u);
  }
  quarnet::file_block_store again(path(), 0);
  for (uint64_t gid : {1, 2, 3}) EXPECT_TRUE(holds(again, gid, bytes)) << gid;
}

// Writers that land after every copy cannot keep vacuum() from finishing: the last copy is made
// with the store taken alone, and every write is still there afterwards.
TEST_F(FileStoreConcurrency, VacuumFinishesAloneWhenWritesKeepLandingAfterItsCopies) {
  auto bytes = pattern_bytes(200, 6);
  quarnet::file_block_store s(path(), 0);
  ASSERT_TRUE(put(s, 1, bytes));
  step_latch latch;
  int written = 0;
  latch.on_step("copied", [&](int seen) { written += put(s, 100 + seen, bytes); });
  ASSERT_TRUE(s.vacuum());
  EXPECT_EQ(written, latch.seen("copied"));
  EXPECT_GE(written, 1);
  EXPECT_EQ(s.total_groups(), uint32_t(1 + written));
  for (int i = 1; i <= written; ++i) EXPECT_TRUE(holds(s, 100 + i, bytes)) << i;
}

}  // namespace
