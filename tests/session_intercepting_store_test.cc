// The session-intercepting store: routing by the session-group marks, listings and counts of
// the durable store only, unmarking on removal, and compaction passed on to the durable store.

#include <gtest/gtest.h>

#include <thread>

#include "cluster.h"
#include "quarnet.h"

namespace {

// A durable store that counts compactions.
class counting_store : public quarnet::memory_block_store {
 public:
  // Counts every call and reports success, so the vacuum test can tell that the interceptor handed
  // compaction to the durable store, and did so exactly once.
  bool vacuum() override {
    ++vacuums;
    return true;
  }
  // Starts at zero for each test, because the fixture makes a new store for each one.
  int vacuums = 0;
};

// Each test gets a fresh durable store and a fresh session store, with the interceptor built over
// both. Tests can then read either store directly to see where a routed call landed.
class SessionInterceptingStore : public ::testing::Test {
 protected:
  // The vector parameter owns the bytes for the whole call, so the pointer passed to store stays
  // valid until store returns.
  bool put(uint64_t gid, uint32_t index, std::vector<uint8_t> bytes) {
    return interceptor_.store(gid, index, bytes.data(), bytes.size());
  }

  std::shared_ptr<counting_store> durable_ = std::make_shared<counting_store>();
  std::shared_ptr<quarnet::memory_block_store> sessions_ = std::make_shared<quarnet::memory_block_store>();
  // Members are initialised in declaration order, so durable_ and sessions_ must stay declared
  // above this line. Otherwise the interceptor would be built from shared pointers that are still
  // empty.
  ostrel::session_intercepting_store interceptor_{durable_, sessions_};
};

TEST_F(SessionInterceptingStore, UnmarkedGroupLivesInTheDurableStoreUntilMarked) {
  ASSERT_TRUE(put(5, 0, {1, 2, 3}));
  std::vector<uint8_t> out;
  ASSERT_TRUE(interceptor_.fetch(5, 0, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(interceptor_.list_groups(), std::vector<uint64_t>{5});
  EXPECT_TRUE(durable_->fetch(5, 0, out));

  // From here on, every call for group 5 goes to the session store. The block written before the
  // mark stays in the durable store and is no longer reachable through the interceptor.
  interceptor_.mark_session_group(5);
  EXPECT_FALSE(interceptor_.fetch(5, 0, out));  // the session store has none
  EXPECT_TRUE(interceptor_.list_blocks(5).empty());
  ASSERT_TRUE(put(5, 0, {9}));
  ASSERT_TRUE(interceptor_.fetch(5, 0, out));
  EXPECT_EQ(out, std::vector<uint8_t>{9});
  EXPECT_EQ(interceptor_.list_blocks(5), std::vector<uint32_t>{0});
  ASSERT_TRUE(durable_->fetch(5, 0, out));  // the old block stays where it was
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(SessionInterceptingStore, MarkedGroupStaysInMemoryAndOutOfCounts) {
  interceptor_.mark_session_group(7);
  ASSERT_TRUE(put(7, 0, {1}));
  ASSERT_TRUE(put(7, 1, {2}));
  ASSERT_TRUE(put(8, 0, {3}));
  // Group 7 is marked, so its two blocks sit in the session store and are left out of the counts.
  // Only group 8's single durable block counts: 1 block in 1 group.
  EXPECT_EQ(interceptor_.total_blocks(), 1u);
  EXPECT_EQ(interceptor_.total_groups(), 1u);
  EXPECT_EQ(interceptor_.list_groups(), std::vector<uint64_t>{8});
  EXPECT_EQ(sessions_->list_groups(), std::vector<uint64_t>{7});
  EXPECT_EQ(durable_->total_blocks(), 1u);
}

TEST_F(SessionInterceptingStore, RemovingAMarkedGroupUnmarksItAndReachesTheSessionStoreOnly) {
  ASSERT_TRUE(put(9, 0, {1}));  // reaches the durable store before the mark
  interceptor_.mark_session_group(9);
  ASSERT_TRUE(put(9, 0, {2}));
  // This returns true because the session store held block 0 of group 9. Removing the group also
  // clears its mark.
  EXPECT_TRUE(interceptor_.remove_group(9));
  EXPECT_FALSE(interceptor_.is_session_group(9));
  EXPECT_TRUE(sessions_->list_groups().empty());
  EXPECT_EQ(interceptor_.list_groups(), std::vector<uint64_t>{9});  // the durable block remains listed

  interceptor_.mark_session_group(9);
  // The mark is cleared even though removal found nothing and returned false.
  EXPECT_FALSE(interceptor_.remove_group(9));  // the session store's answer: it held nothing
  EXPECT_FALSE(interceptor_.is_session_group(9));
  ASSERT_TRUE(put(9, 1, {3}));  // unmarked again: the next store goes to the durable store
  EXPECT_EQ(durable_->list_blocks(9), (std::vector<uint32_t>{0, 1}));
}

TEST_F(SessionInterceptingStore, RemovingAnUnmarkedGroupReachesTheDurableStoreOnly) {
  // This writes straight into the session store, bypassing the interceptor, so the test can show
  // that removing an unmarked group leaves it alone.
  ASSERT_TRUE(sessions_->store(11, 0, std::vector<uint8_t>{1}.data(), 1));
  ASSERT_TRUE(put(11, 0, {2}));
  EXPECT_TRUE(interceptor_.remove_group(11));
  EXPECT_TRUE(durable_->list_groups().empty());
  EXPECT_EQ(sessions_->list_groups(), std::vector<uint64_t>{11});
  // This returns false: the first removal already emptied group 11 from the durable store.
  EXPECT_FALSE(interceptor_.remove_group(11));
}

TEST_F(SessionInterceptingStore, MarkingTwiceKeepsOneMark) {
  EXPECT_FALSE(interceptor_.is_session_group(12));
  interceptor_.mark_session_group(12);
  interceptor_.mark_session_group(12);
  EXPECT_TRUE(interceptor_.is_session_group(12));
  // A single removal clears a mark that was set twice, so marks are not counted.
  interceptor_.remove_group(12);
  EXPECT_FALSE(interceptor_.is_session_group(12));
}

TEST_F(SessionInterceptingStore, VacuumCompactsTheDurableStore) {
  EXPECT_TRUE(interceptor_.vacuum());
  EXPECT_EQ(durable_->vacuums, 1);
}

// Group ids are t * 1000 + i with i below 200, so the four threads never share an id. Each thread
// marks its odd i before storing, which sends 100 groups to the session store and 100 to the
// durable store.
TEST_F(SessionInterceptingStore, MarksAndRoutedCallsFromManyThreads) {
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        uint64_t gid = t * 1000 + i;
        if (i % 2) interceptor_.mark_session_group(gid);
        put(gid, 0, {static_cast<uint8_t>(i)});
      }
    });
  }
  for (auto& th : threads) th.join();
  // The durable store gets the 4 × 100 even-numbered groups. The session store gets the 4 × 100
  // odd-numbered ones.
  EXPECT_EQ(interceptor_.total_groups(), 400u);
  EXPECT_EQ(sessions_->total_groups(), 400u);
}

}  // namespace
