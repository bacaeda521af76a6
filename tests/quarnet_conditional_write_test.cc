// Conditional stores, group write leases and reads around a stopped node, on three loopback
// nodes served over TLS: two writers built on one base never both win; a lease is held by one
// writer at a time; a read succeeds whenever k nodes hold the newest committed write, whatever
// the client believes about the others.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarnet.h"
#include "quarnet_test_support.h"

namespace {

using quarnet_test::pattern_bytes;

uint64_t store_if(quarnet::client& c, uint64_t gid, const std::vector<uint8_t>& data, uint64_t base) {
  return c.store_if(gid, data.data(), data.size(), base);
}

class ConditionalWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = quarnet_test::make_certificate(dir_, "nodes");
    for (auto& n : nodes_) {
      n = std::make_unique<quarnet_test::node>();
      n->config().cert_file = cert_.cert_file;
      n->config().key_file = cert_.key_file;
      n->start();
    }
  }

  std::unique_ptr<quarnet::client> make_client(size_t k = 2, size_t m = 1) {
    std::vector<quarnet::client::node_info> infos;
    for (auto& n : nodes_) infos.push_back(n->info());
    auto c = std::make_unique<quarnet::client>(k, m, infos);
    c->set_tls(cert_.cert_file);
    c->set_connect_timeout(std::chrono::milliseconds(300));
    return c;
  }

  static quarnet::client::lease_owner owner(uint8_t tag) {
    quarnet::client::lease_owner o{};
    o[0] = tag;
    return o;
  }

  static constexpr uint64_t kGroup = 7302;
  quarnet_test::scratch_dir dir_;
  quarnet_test::certificate cert_;
  std::unique_ptr<quarnet_test::node> nodes_[3];
};

TEST_F(ConditionalWrites, TwoWritersBuiltOnOneBaseNeverBothWin) {
  auto a = make_client();
  auto b = make_client();
  // On a group that never held a write, then on one that does.
  uint64_t base = 0;
  for (int round = 0; round < 6; ++round) {
    std::atomic<uint64_t> won_a{0}, won_b{0};
    std::thread ta([&] { won_a = store_if(*a, kGroup, pattern_bytes(300, 2 * round), base); });
    std::thread tb([&] { won_b = store_if(*b, kGroup, pattern_bytes(300, 2 * round + 1), base); });
    ta.join();
    tb.join();
    EXPECT_LE((won_a != 0) + (won_b != 0), 1) << "round " << round;
    uint64_t read = 0;
    const auto now = a->retrieve(kGroup, read);
    if (won_a != 0) {
      EXPECT_EQ(now, pattern_bytes(300, 2 * round));
    }
    if (won_b != 0) {
      EXPECT_EQ(now, pattern_bytes(300, 2 * round + 1));
    }
    if (won_a == 0 && won_b == 0) {
      EXPECT_EQ(read, base);  // both lost: the base still stands
    } else {
      EXPECT_EQ(read, won_a != 0 ? won_a.load() : won_b.load());
    }
    base = read;
  }
  // A writer built on an old base loses to the write after it, and changes nothing.
  const uint64_t current = base;
  ASSERT_NE(store_if(*a, kGroup, pattern_bytes(10, 90), current), 0u);
  EXPECT_EQ(store_if(*b, kGroup, pattern_bytes(10, 91), current), 0u);
  EXPECT_EQ(b->retrieve(kGroup), pattern_bytes(10, 90));
}

TEST_F(ConditionalWrites, AGroupLeaseHasOneHolderAtATime) {
  auto a = make_client();
  auto b = make_client();
  ASSERT_TRUE(a->take_group_lease(kGroup, owner(1), std::chrono::seconds(10)));
  EXPECT_TRUE(a->take_group_lease(kGroup, owner(1), std::chrono::seconds(10)));  // renewed
  EXPECT_FALSE(b->take_group_lease(kGroup, owner(2), std::chrono::seconds(10)));
  EXPECT_TRUE(b->take_group_lease(kGroup + 1, owner(2), std::chrono::seconds(10)));  // another group
  a->drop_group_lease(kGroup, owner(1));
  EXPECT_TRUE(b->take_group_lease(kGroup, owner(2), std::chrono::milliseconds(100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a lapsed grant binds no one
  EXPECT_TRUE(a->take_group_lease(kGroup, owner(1), std::chrono::seconds(10)));
  // With two of three nodes away no majority can grant it: that is an error, not a refusal.
  nodes_[1]->stop();
  nodes_[2]->stop();
  auto c = make_client();
  EXPECT_THROW(c->take_group_lease(kGroup + 2, owner(3), std::chrono::seconds(10)), halvix::NetException)
      << "too few nodes answer: no waiting for a lease";
}

// Stored with every node up (and with one stopped), read by a client that has never seen a
// node fail, with node 0's server stopped and its store kept.
TEST_F(ConditionalWrites, ReadsGoAroundAStoppedNodeInTheSameCall) {
  const size_t sizes[] = {1, 4095, 4096, (size_t{1} << 20) + 3};
  for (bool stopped_while_storing : {false, true}) {
    SCOPED_TRACE(stopped_while_storing ? "stored with node 0 stopped" : "stored with all up");
    {
      auto writer = make_client();
      if (stopped_while_storing) nodes_[0]->stop();
      for (size_t i = 0; i < std::size(sizes); ++i)
        writer->store(201 + i + 10 * stopped_while_storing, pattern_bytes(sizes[i], static_cast<int>(i)));
      if (!stopped_while_storing) nodes_[0]->stop();
    }
    for (size_t i = 0; i < std::size(sizes); ++i) {
      auto reader = make_client();
      uint64_t generation = 0;
      EXPECT_EQ(reader->retrieve(201 + i + 10 * stopped_while_storing, generation),
                pattern_bytes(sizes[i], static_cast<int>(i)))
          << sizes[i] << " bytes";
      EXPECT_NE(generation, 0u);
    }
    nodes_[0]->start();
  }
}

}  // namespace
