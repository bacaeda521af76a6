// The push queues and their worker (merging, bounded retries, pacing while critical, newer
// data winning over a retried older buffer) and the sweep of expired sessions with the marks
// it leaves in the interceptor.

#include <gtest/gtest.h>

#include "cluster_test_support.h"

namespace ostrel {
namespace {

using cluster_test::eventually;
using cluster_test::fastTiming;
using cluster_test::LogLines;

uuid idOf(unsigned char seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(seed + i);
  return uuid(b);
}

// A node whose two peers never answer, so every write through it fails. Not started unless a
// test starts it, so no health probe marks it critical behind the test's back.
class LonelyNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterConfig cfg;
    cfg.port = cluster_test::freePorts(1)[0];
    cfg.peers.push_back({"127.0.0.1", cfg.port});
    for (int p : peersDown_.ports()) cfg.peers.push_back({"127.0.0.1", p});
    cfg.bind_address = "127.0.0.1";
    node_.setTiming(fastTiming());
    node_.setLogObserver([this](const std::string& l) { log_.add(l); });
    node_.init(cfg);
  }

  cluster_test::SilentPorts peersDown_{2};  // its two peers never answer
  LogLines log_;
  Cluster node_;
};

TEST_F(LonelyNode, DataRequestsForOneGroupMergeWhileQueued) {
  node_.queueDataPush(7, {1, 2, 3});
  node_.queueDataPush(8, {8});
  node_.queueDataPush(7, {4, 5});
  EXPECT_EQ(node_.pendingDataPushes(), 2u);
  node_.queueDataRemove(7);
  auto queued = ClusterTestPeer::takeData(node_);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].dgid, 7u);
  EXPECT_TRUE(queued[0].is_remove);
  EXPECT_TRUE(queued[0].buf.empty());
  EXPECT_EQ(queued[1].dgid, 8u);
  // Session pushes are never merged.
  SessionData record(idOf(1), idOf(2), idOf(3), {});
  node_.pushSession(record);
  node_.pushSession(record);
  EXPECT_EQ(node_.pendingSessionPushes(), 2u);
}

// A session write is tried again, after pauses that grow, for as long as the session lives: an
// outage shorter than that never costs a login. Data stores are tried 3 times, a removal once.
TEST_F(LonelyNode, FailingWritesAreRetriedAsLongAsTheSessionLives) {
  ManualClock clock;
  ClusterTiming timing = fastTiming();
  timing.clock = &clock;
  node_.setTiming(timing);
  SessionData record(idOf(1), idOf(2), idOf(3), {});
  node_.pushSession(record);
  node_.queueDataPush(20, {1});
  node_.queueDataRemove(21);
  int sessionAttempts = 0, dataAttempts = 0, removeAttempts = 0;
  std::chrono::steady_clock::duration lastPause{};
  auto sessions = ClusterTestPeer::takeSessions(node_);
  for (int round = 0; round < 10; ++round) {
    auto data = ClusterTestPeer::takeData(node_);
    sessionAttempts += static_cast<int>(sessions.size());
    for (const auto& d : data) (d.is_remove ? removeAttempts : dataAttempts)++;
    const auto sent = std::chrono::steady_clock::now();
    ClusterTestPeer::sendSessions(node_, std::move(sessions));
    ClusterTestPeer::sendData(node_, std::move(data));
    sessions = ClusterTestPeer::takeSessions(node_);
    ASSERT_EQ(sessions.size(), 1u) << "round " << round;
    const auto pause = sessions[0].due - sent;
    if (round > 0 && round < 6) {
      EXPECT_GT(pause, lastPause) << "the pause grows, round " << round;
    }
    EXPECT_LE(pause, timing.push_retry_pause_max + std::chrono::seconds(1));
    lastPause = pause;
  }
  EXPECT_EQ(sessionAttempts, 10);
  EXPECT_EQ(dataAttempts, 3);
  EXPECT_EQ(removeAttempts, 1);
  EXPECT_EQ(log_.count("[CLUSTER] push_worker: dropped session"), 0u) << log_.all();
  EXPECT_EQ(log_.count("[CLUSTER] push_worker: dropped data push after 3 retries: "), 1u);
  EXPECT_EQ(log_.count("[CLUSTER] push_worker: dropped data push after 1 retries: "), 1u);
  EXPECT_EQ(node_.droppedDataPushes(), 2u);

  // Past the session's lifetime the write is given up, logged and counted.
  clock.advance(std::chrono::seconds(timing.session_ttl_seconds + 1));
  ClusterTestPeer::sendSessions(node_, std::move(sessions));
  EXPECT_EQ(node_.pendingSessionPushes(), 0u);
  EXPECT_EQ(node_.droppedSessionPushes(), 1u);
  EXPECT_EQ(log_.count("[CLUSTER] push_worker: dropped session after 11 retries: past the session's lifetime"), 1u)
      << log_.all();
}

TEST_F(LonelyNode, OlderDataBufferNeverOverwritesANewerOne) {
  // The worker holds an older buffer of group 30 when a newer one is queued; its write fails.
  node_.queueDataPush(30, {2, 2});
  std::deque<Cluster::PendingDataPush> inFlight;
  inFlight.push_back({30, {1, 1}, false, 0});
  ClusterTestPeer::sendData(node_, std::move(inFlight));
  auto queued = ClusterTestPeer::takeData(node_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].buf, (std::vector<unsigned char>{2, 2}));
  // Without a newer request the failed entry is retried.
  inFlight.push_back({31, {1}, false, 0});
  ClusterTestPeer::sendData(node_, std::move(inFlight));
  EXPECT_EQ(node_.pendingDataPushes(), 1u);
}

TEST_F(LonelyNode, NoBusyLoopWhileCritical) {
  ClusterTiming timing = fastTiming();
  timing.push_wait = std::chrono::milliseconds(200);
  node_.setTiming(timing);
  node_.start();
  ASSERT_TRUE(eventually([&] { return node_.isCritical(); }));
  node_.queueDataPush(40, {1});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t before = ClusterTestPeer::workerPasses(node_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint64_t passes = ClusterTestPeer::workerPasses(node_) - before;
  EXPECT_LE(passes, 7u) << "the worker looks at most once per interval";
  EXPECT_EQ(node_.pendingDataPushes(), 1u) << "nothing is sent or dropped while critical";
  EXPECT_FALSE(node_.forceSync());
  node_.stop();
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterTiming timing = fastTiming();
    timing.clock = &clock_;
    for (size_t i = 0; i < 3; ++i) nodes_.start(i, timing);
    ASSERT_TRUE(nodes_.settle());
  }

  ManualClock clock_;
  cluster_test::ThreeNodes nodes_;
};

TEST_F(Sweep, RemovesSessionsOlderThanADayOnly) {
  SessionData old(idOf(1), idOf(2), idOf(3), {}), timeless(idOf(4), idOf(2), idOf(3), {});
  nodes_[0].pushSession(old);
  ASSERT_TRUE(nodes_[0].forceSync());
  // A block without created_at never expires.
  const auto block = SessionBlock::serialize(timeless, 0);
  ClusterTestPeer::interceptor(nodes_[0]).mark_session_group(sidGroupId(idOf(4)));
  nodes_[0].getSessionReadClient()->store(sidGroupId(idOf(4)), block.data(), block.size());

  clock_.advance(std::chrono::seconds(86400));
  EXPECT_EQ(nodes_[1].sweepExpiredSessions(), 0u) << "exactly a day old stays";
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(nodes_[1].sweepExpiredSessions(), 1u);
  EXPECT_TRUE(nodes_.log(1).has("[CLUSTER-SESSION] cleanup: removed 1 expired sessions"));
  EXPECT_FALSE(nodes_[2].hasSessionBySid(idOf(1)));
  EXPECT_TRUE(nodes_[2].hasSessionBySid(idOf(4)));
}

TEST_F(Sweep, MarksOnlyGroupsThatHoldSessions) {
  SessionData session(idOf(1), idOf(2), idOf(3), {});
  nodes_[0].pushSession(session);
  ASSERT_TRUE(nodes_[0].forceSync());
  const uint64_t sessionGroup = sidGroupId(idOf(1));
  const uint64_t dataGroup = 0x1234;
  const std::vector<uint8_t> image(400, 7);
  nodes_[0].getClient()->store(dataGroup, image.data(), image.size());
  ASSERT_FALSE(nodes_[1].getStore().list_blocks(dataGroup).empty());
  ASSERT_FALSE(nodes_[1].getStore().list_blocks(sessionGroup).empty()) << "peers' session blocks land durable first";

  nodes_[1].sweepExpiredSessions();
  session_intercepting_store& interceptor = ClusterTestPeer::interceptor(nodes_[1]);
  EXPECT_FALSE(interceptor.is_session_group(dataGroup));
  EXPECT_FALSE(nodes_[1].getStore().list_blocks(dataGroup).empty()) << "data stays in the durable store";
  EXPECT_TRUE(interceptor.is_session_group(sessionGroup));
  EXPECT_TRUE(nodes_[1].getStore().list_blocks(sessionGroup).empty()) << "the session block moved to memory";
  EXPECT_FALSE(ClusterTestPeer::sessionStore(nodes_[1]).list_blocks(sessionGroup).empty());
  // Both stay readable through every node.
  EXPECT_EQ(nodes_[2].getReadClient()->retrieve(dataGroup), image);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(nodes_[i].hasSessionBySid(idOf(1))) << i;
}

}  // namespace
}  // namespace ostrel
