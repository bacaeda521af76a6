// The cluster-wide lease lock: granted by a majority, refused to a second client, renewed by its
// holder, expired by the clock, handed back when no majority was reached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarnet.h"
#include "quarnet_block_layout.h"
#include "quarnet_node_ops.h"
#include "quarnet_test_support.h"

namespace {

using namespace quarnet::detail;

class QuarnetLease : public ::testing::Test {
 protected:
  void SetUp() override {
    set_wall_clock([this] { return now_ms_.load() * 1000; });
    std::vector<quarnet::client::node_info> infos;
    for (auto& n : nodes_) {
      n = std::make_unique<quarnet_test::node>();
      n->start();
      infos.push_back(n->info());
    }
    for (auto* c : {&a_, &b_}) {
      *c = std::make_unique<quarnet::client>(2, 1, infos);
      (*c)->set_tls("");
    }
  }
  void TearDown() override { set_wall_clock(nullptr); }

  bool lease_group_on(size_t node) {
    std::vector<uint8_t> record;
    return nodes_[node]->store()->fetch(a_->scrub_lock_group_id(), 0, record);
  }

  std::atomic<int64_t> now_ms_{1'000'000};
  std::unique_ptr<quarnet_test::node> nodes_[3];
  std::unique_ptr<quarnet::client> a_, b_;
};

TEST_F(QuarnetLease, HeldByOneRefusedToAnotherThenExpired) {
  ASSERT_TRUE(a_->try_scrub_lock(5));
  EXPECT_FALSE(b_->try_scrub_lock(300));
  EXPECT_TRUE(a_->try_scrub_lock(5));  // renewal by the holder
  now_ms_ += 4'000;
  EXPECT_FALSE(b_->try_scrub_lock(300));
  now_ms_ += 2'000;  // past the renewed lease: a crashed holder blocks no one for ever
  EXPECT_TRUE(b_->try_scrub_lock(5));
  EXPECT_FALSE(a_->try_scrub_lock(300));
}

TEST_F(QuarnetLease, ALongHoldIsRenewedWhileHeldAndLapsesSoonAfterItsHolderDies) {
  a_->set_scrub_lease_slice(std::chrono::seconds(3));
  ASSERT_TRUE(a_->try_scrub_lock(300));
  // The nodes grant a slice of seconds, which the holder renews while it holds the lock.
  now_ms_ += 2'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1'300));  // the holder's renewal is due
  now_ms_ += 2'000;  // past the first slice
  EXPECT_FALSE(b_->try_scrub_lock(300));
  // A holder that dies (nothing released) blocks the others for one slice only, not 300 s.
  a_.reset();
  now_ms_ += 4'000;
  EXPECT_TRUE(b_->try_scrub_lock(300));
  b_->release_scrub_lock();
}

TEST_F(QuarnetLease, ReleaseFreesItAndOnlyTheHolderCanRelease) {
  ASSERT_TRUE(a_->try_scrub_lock(300));
  b_->release_scrub_lock();  // not b's to release
  EXPECT_FALSE(b_->try_scrub_lock(300));
  a_->release_scrub_lock();
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(lease_group_on(i));
  EXPECT_TRUE(b_->try_scrub_lock(300));
}

TEST_F(QuarnetLease, NeedsAMajorityOfNodes) {
  nodes_[0]->stop();
  EXPECT_TRUE(a_->try_scrub_lock(300));  // 2 of 3
  a_->release_scrub_lock();
  nodes_[1]->stop();
  EXPECT_FALSE(a_->try_scrub_lock(300));  // 1 of 3
  EXPECT_FALSE(lease_group_on(2));        // the lone grant was handed back
}

TEST_F(QuarnetLease, MinorityGrantIsHandedBack) {
  // Another holder has nodes 0 and 1; a may win node 2 only and must give it back.
  std::array<uint8_t, kOwnerSize> other{};
  other.fill(0xAB);
  ASSERT_TRUE(lease_take(*nodes_[0]->store(), other, 300));
  ASSERT_TRUE(lease_take(*nodes_[1]->store(), other, 300));
  EXPECT_FALSE(a_->try_scrub_lock(300));
  EXPECT_FALSE(lease_group_on(2));
  EXPECT_TRUE(lease_group_on(0));
}

TEST_F(QuarnetLease, LocalNodeTakesPartLikeAnyOther) {
  a_->set_local_node(0, nodes_[0]->store());
  b_->set_local_node(1, nodes_[1]->store());
  ASSERT_TRUE(a_->try_scrub_lock(300));
  EXPECT_FALSE(b_->try_scrub_lock(300));
  EXPECT_TRUE(lease_group_on(0));
}

TEST(QuarnetLeaseRecord, UnreadableRecordCountsAsFree) {
  quarnet::memory_block_store store;
  std::array<uint8_t, kOwnerSize> me{};
  me.fill(1);
  std::vector<uint8_t> junk(36, 0x77);
  ASSERT_TRUE(store.store(kLeaseGroupId, 0, junk.data(), junk.size()));
  EXPECT_TRUE(lease_take(store, me, 10));
  EXPECT_TRUE(lease_drop(store, me));
  EXPECT_FALSE(lease_drop(store, me));
}

}  // namespace
