// Cluster sessions on three nodes in one process, as the typical deployment runs them: a login
// on one node is found, reloaded, listed and removed through the others, through node failures
// and recoveries.

#include "cluster_session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cluster_test_support.h"
#include "entity_test_support.h"
#include "gpo.h"
#include "group.h"
#include "user.h"

namespace ostrel {
namespace {

using cluster_test::eventually;
using namespace testing_support;
using Results = std::vector<std::pair<uuid, bool>>;

class ClusterSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_.startAll();
    // Settled first: on a slow run the dead marks of the first health probes can outlast the
    // starts, and waitForPeers stops at the first count that is enough to go on.
    ASSERT_TRUE(nodes_.settle());
    ASSERT_EQ(nodes_[0].waitForPeers(10), 3u);
    addUser(alice_, "alice");
    addGroup(staff_, "staff", {alice_});
    addGroup(fixedId(12), "others", {});
    GpoData gpo(policy_);
    gpo.setName("can-admin");
    gpo.setDesc("test policy");
    gpo.setGpoValue(false);
    gpo.setAllowed({staff_});
    Gpo::create(db_.backend(), &gpo);
  }
  void TearDown() override { g_Cluster = nullptr; }

  void addUser(const uuid& id, const std::string& name) {
    class UserData user(id);
    user.setUserName(name);
    User::create(db_.backend(), &user);
  }
  void addGroup(const uuid& id, const std::string& name, const std::vector<uuid>& members) {
    class GroupData group(id);
    group.setName(name);
    for (const uuid& m : members) group.addMember(m);
    Group::create(db_.backend(), &group);
  }
  // Makes node i the process's node, as a host on that node would.
  Cluster& on(size_t i) {
    g_Cluster = &nodes_[i];
    return nodes_[i];
  }
  // A session made through node i and written by its worker.
  uuid loginThrough(size_t i, ClusterSession& manager) {
    on(i);
    const SessionData* s = manager.addSession(db_.backend(), domain_, alice_);
    EXPECT_TRUE(nodes_[i].forceSync());
    uuid sid;
    s->getSid(sid);
    return sid;
  }

  cluster_test::ThreeNodes nodes_;
  TempDatabase db_;
  const uuid alice_ = fixedId(1);
  const uuid staff_ = fixedId(11);
  const uuid policy_ = fixedId(20);
  const uuid domain_ = fixedId(40);
};

void expectSame(const SessionData& a, const SessionData& b) {
  uuid x, y;
  a.getSid(x), b.getSid(y);
  EXPECT_EQ(x, y);
  a.getUid(x), b.getUid(y);
  EXPECT_EQ(x, y);
  a.getDid(x), b.getDid(y);
  EXPECT_EQ(x, y);
  std::vector<uuid> ma, mb;
  a.getMembers(ma), b.getMembers(mb);
  EXPECT_EQ(ma, mb);
  EXPECT_STREQ(a.getUsername(), b.getUsername());
  Results ra, rb;
  a.getGPOResults(ra), b.getGPOResults(rb);
  EXPECT_EQ(ra, rb);
}

TEST_F(ClusterSessions, SessionCreatedOnAIsFoundOnB) {
  ClusterSession onA, onB;
  on(0);
  const SessionData* created = onA.addSession(db_.backend(), domain_, alice_);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->checkGPO(policy_)) << "staff is allowed: the default false is inverted";
  uuid sid;
  created->getSid(sid);
  EXPECT_EQ(onA.getSession(sid), created) << "the creating node answers from its cache";
  ASSERT_TRUE(nodes_[0].forceSync());

  on(1);
  const SessionData* found = onB.getSession(sid);
  ASSERT_NE(found, nullptr);
  expectSame(*created, *found);
  EXPECT_TRUE(nodes_[1].hasSessionBySid(sid));
  // A second login of the same user is a new session.
  on(0);
  uuid other;
  onA.addSession(db_.backend(), domain_, alice_)->getSid(other);
  EXPECT_NE(other, sid);
}

TEST_F(ClusterSessions, ReloadPicksUpANewGroupAndHandedOutRecordsStayValid) {
  ClusterSession onA, onB, onC;
  const uuid sid = loginThrough(0, onA);
  addGroup(fixedId(13), "newcomers", {alice_});
  on(1);
  const SessionData* before = onB.getSession(sid);
  ASSERT_NE(before, nullptr);
  onB.relSession(db_.backend(), sid);
  // The record handed out before the reload is still readable (it was retired, not freed).
  EXPECT_STREQ(before->getUsername(), "alice");
  EXPECT_FALSE(before->isMemberOf(fixedId(13)));
  EXPECT_TRUE(onB.getSession(sid)->isMemberOf(fixedId(13)));
  ASSERT_TRUE(nodes_[1].forceSync());
  on(2);
  const SessionData* onThird = onC.getSession(sid);
  ASSERT_NE(onThird, nullptr);
  EXPECT_TRUE(onThird->isMemberOf(fixedId(13)));
  EXPECT_TRUE(onThird->checkGPO(policy_)) << "policy results stay those of the login";
}

TEST_F(ClusterSessions, ReloadOfAnUnwrittenSessionFails) {
  ClusterSession manager;
  on(0);
  EXPECT_EQ(errorOf([&] { manager.relSession(db_.backend(), fixedId(99)); }), "reload session: sessionid not found !");
}

TEST_F(ClusterSessions, ListingShowsEachSessionOnce) {
  ClusterSession onA;
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) made.insert(loginThrough(static_cast<size_t>(i), onA).c_str());
  ClusterSession onC;
  on(2);
  std::vector<SessionInfo> listed;
  onC.listSessions(listed);
  std::set<std::string> seen;
  for (const SessionInfo& s : listed) {
    EXPECT_TRUE(seen.insert(s.sid.c_str()).second) << "listed twice: " << s.sid.c_str();
    EXPECT_EQ(s.username, "alice");
    EXPECT_EQ(s.uid, alice_);
  }
  EXPECT_EQ(seen, made);
}

// The session clock of these tests: the steady clock moved on by what a test adds.
std::atomic<int64_t> g_sessionClockOffsetMs{0};
SessionTime movedNow() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_sessionClockOffsetMs.load());
}
void moveSessionClock(std::chrono::milliseconds by) { g_sessionClockOffsetMs.fetch_add(by.count()); }

class SessionClockMoved : public ClusterSessions {
 protected:
  void SetUp() override {
    ClusterSessions::SetUp();
    setSessionClock(movedNow);
  }
  void TearDown() override {
    setSessionClock(nullptr);
    ClusterSessions::TearDown();
  }
};

// A node that cached a session refuses it once its re-check is due after a removal through
// another node: at once with a bound of 0, after the bound otherwise, and never later.
TEST_F(SessionClockMoved, RemovalThroughOneNodeIsRefusedByEveryNodeWithinTheBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
  };
  for (const Case& c : {Case{"default bound", ClusterSession::kDefaultRecheck}, Case{"checked every time", std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.name);
    ClusterSession onA, onB, onC;
    onA.setRecheckInterval(c.bound);
    const uuid sid = loginThrough(0, onA);
    on(1);
    ASSERT_NE(onB.getSession(sid), nullptr);
    onB.remSession(sid);
    EXPECT_EQ(onB.getSession(sid), nullptr);
    on(2);
    EXPECT_EQ(onC.getSession(sid), nullptr);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(nodes_[i].hasSessionBySid(sid)) << i;
    on(0);
    if (c.bound.count() > 0) {
      EXPECT_NE(onA.getSession(sid), nullptr) << "served from the cache within the bound";
      moveSessionClock(c.bound);
    }
    EXPECT_EQ(onA.getSession(sid), nullptr) << "refused once the bound passed";
    EXPECT_EQ(onA.cachedRecords(), 0u);
  }
}

// A confirmed record is served again without being replaced; one the set cannot confirm (too
// few nodes) is refused.
TEST_F(SessionClockMoved, ARecheckKeepsTheRecordAndRefusesWhatCannotBeChecked) {
  ClusterSession onA;
  const uuid sid = loginThrough(0, onA);
  const SessionData* first = onA.getSession(sid);
  moveSessionClock(std::chrono::seconds(2));
  EXPECT_EQ(onA.getSession(sid), first) << "unchanged in the set: the same record";
  EXPECT_EQ(onA.retiredRecords(), 0u);
  nodes_.destroy(1);
  nodes_.destroy(2);
  ASSERT_TRUE(eventually([&] { return nodes_[0].isCritical(); }));
  on(0);
  moveSessionClock(std::chrono::seconds(2));
  EXPECT_EQ(onA.getSession(sid), nullptr) << "a record that cannot be checked is not served";
  EXPECT_EQ(onA.cachedRecords(), 1u) << "kept, to be served again once the set confirms it";
}

// The cache and the records retired from it stay bounded; so does the group-id memo.
TEST_F(SessionClockMoved, CachesStayBounded) {
  ClusterSession onA;
  onA.setCacheCapacity(2);
  std::vector<uuid> sids;
  for (int i = 0; i < 4; ++i) sids.push_back(loginThrough(0, onA));
  EXPECT_EQ(onA.cachedRecords(), 2u);
  EXPECT_EQ(onA.retiredRecords(), 2u) << "kept a while for pointers handed out";
  EXPECT_NE(onA.getSession(sids[0]), nullptr) << "fetched again from the set";
  moveSessionClock(ClusterSession::kRetiredGrace);
  onA.getSession(sids[3]);
  EXPECT_EQ(onA.retiredRecords(), 0u);

  for (int i = 0; i < 70000; ++i) {
    uuid id;
    id.generate();
    sidGroupId(id);
  }
  std::lock_guard<std::mutex> lock(g_sgidCacheMtx);
  EXPECT_EQ(g_sgidCache.size(), g_sgidCache.capacity());
}

// A session past its lifetime is over on every read, before any sweep has removed it.
TEST_F(ClusterSessions, ASessionPastItsLifetimeIsNotServed) {
  ClusterSession onA, onB;
  const uuid sid = loginThrough(0, onA);
  ManualClock clock;
  ClusterTiming timing = cluster_test::fastTiming();
  timing.clock = &clock;
  nodes_.start(1, timing);  // node B reads with a clock the test moves
  ASSERT_TRUE(nodes_.settle());
  on(1);
  Cluster::SessionInfo info;
  EXPECT_EQ(nodes_[1].lookupSession(sid, info), Cluster::SessionLookup::found);
  clock.advance(std::chrono::seconds(timing.session_ttl_seconds + 1));
  EXPECT_EQ(nodes_[1].lookupSession(sid, info), Cluster::SessionLookup::absent);
  onB.setRecheckInterval(std::chrono::milliseconds(0));
  EXPECT_EQ(onB.getSession(sid), nullptr);
  EXPECT_EQ(errorOf([&] { onB.relSession(db_.backend(), sid); }), "reload session: sessionid not found !");
  g_Cluster = nullptr;
  nodes_.destroy(1);  // before the clock it reads
}

// Ending a user's sessions (a removed user, a changed password) removes each of them on every
// node and leaves other users' sessions alone.
TEST_F(SessionClockMoved, EndingAUsersSessionsReachesEveryNode) {
  addUser(fixedId(2), "bob");
  ClusterSession onA, onB, onC;
  const uuid first = loginThrough(0, onA);
  const uuid second = loginThrough(1, onB);
  on(0);
  const SessionData* bobs = onA.addSession(db_.backend(), domain_, fixedId(2));
  ASSERT_TRUE(nodes_[0].forceSync());
  uuid bob;
  bobs->getSid(bob);
  on(2);
  EXPECT_EQ(onC.remUserSessions(alice_), 2u);
  moveSessionClock(ClusterSession::kDefaultRecheck);
  for (size_t i = 0; i < 2; ++i) {
    on(i);
    ClusterSession& m = i == 0 ? onA : onB;
    EXPECT_EQ(m.getSession(first), nullptr) << i;
    EXPECT_EQ(m.getSession(second), nullptr) << i;
  }
  on(1);
  EXPECT_NE(onB.getSession(bob), nullptr);
}

TEST_F(ClusterSessions, OneNodeDownIsDegradedAndSessionsStillWork) {
  const std::string degraded = "Cluster: DEGRADED — 2/3 nodes online";
  const size_t before = nodes_.log(0).count(degraded);
  nodes_.stop(2);
  ASSERT_TRUE(eventually([&] { return nodes_[0].isDegraded() && nodes_[1].isDegraded(); }));
  ClusterSession onA, onB;
  const uuid sid = loginThrough(0, onA);
  on(1);
  const SessionData* found = onB.getSession(sid);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->getUsername(), "alice");
  EXPECT_FALSE(nodes_[0].isCritical());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several probes while degraded
  EXPECT_EQ(nodes_.log(0).count(degraded), before + 1) << nodes_.log(0).all();
}

TEST_F(ClusterSessions, TwoNodesDownIsCriticalAndQueuedPushesWaitForRecovery) {
  ClusterSession onA;
  const uint64_t epochBefore = nodes_[0].getRecoveryEpoch();
  const size_t criticalBefore = nodes_.log(0).count("Cluster: CRITICAL — only 1/3 nodes online (need 2)");
  nodes_.destroy(1);
  nodes_.destroy(2);
  ASSERT_TRUE(eventually([&] { return nodes_[0].isCritical(); }));
  on(0);
  EXPECT_EQ(errorOf([&] { onA.addSession(db_.backend(), domain_, alice_); }),
            "cluster critical — too few nodes online, please try again later");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several probes while critical
  EXPECT_EQ(nodes_.log(0).count("Cluster: CRITICAL — only 1/3 nodes online (need 2)"), criticalBefore + 1)
      << nodes_.log(0).all();

  // A push queued while critical waits in the queue.
  std::unique_ptr<SessionData> record(createSessionData(db_.backend(), domain_, alice_));
  uuid sid;
  record->getSid(sid);
  nodes_[0].pushSession(*record);
  EXPECT_EQ(nodes_[0].pendingSessionPushes(), 1u);

  nodes_.start(1);
  ASSERT_TRUE(eventually([&] { return !nodes_[0].isCritical(); }));
  EXPECT_TRUE(nodes_.log(0).has("Cluster: recovering — 2/3 nodes online (was CRITICAL)")) << nodes_.log(0).all();
  nodes_.start(2);
  ASSERT_TRUE(eventually([&] { return !nodes_[0].isDegraded(); }));
  EXPECT_TRUE(nodes_.log(0).has("Cluster: recovered — all 3/3 nodes online (scrub deferred — domains not ready)"));
  EXPECT_EQ(nodes_[0].getRecoveryEpoch(), epochBefore + 1);
  ASSERT_TRUE(eventually([&] { return nodes_[0].pendingSessionPushes() == 0; }));
  EXPECT_EQ(nodes_.log(0).count("[CLUSTER] push_worker: dropped session"), 0u) << nodes_.log(0).all();
  ASSERT_TRUE(nodes_[0].forceSync());
  ClusterSession onB;
  on(1);
  EXPECT_NE(onB.getSession(sid), nullptr);
}

TEST_F(ClusterSessions, RecoveryAfterDomainsReadyStartsAScrubThatEndsWithTheNode) {
  nodes_[0].setDomainsReady();
  const uint64_t epochBefore = nodes_[0].getRecoveryEpoch();
  nodes_.destroy(2);
  ASSERT_TRUE(eventually([&] { return nodes_[0].isDegraded(); }));
  nodes_.start(2);
  ASSERT_TRUE(eventually([&] { return nodes_.log(0).has("Cluster: recovered — all 3/3 nodes online, starting scrub"); }))
      << nodes_.log(0).all();
  EXPECT_EQ(nodes_[0].getRecoveryEpoch(), epochBefore + 1);
  // Destroyed at once: the scrub task is joined, never left running on a freed node.
  nodes_.destroy(0);
}

TEST_F(ClusterSessions, WithoutARunningClusterNothingIsCreated) {
  ClusterSession manager;
  g_Cluster = nullptr;
  EXPECT_EQ(errorOf([&] { manager.addSession(db_.backend(), domain_, alice_); }),
            "cluster not ready — please try again later");
  EXPECT_EQ(manager.getSession(fixedId(5)), nullptr);
  EXPECT_EQ(errorOf([&] { manager.relSession(db_.backend(), fixedId(5)); }), "reload session: cluster not available");
  std::vector<SessionInfo> listed{SessionInfo{}};
  manager.listSessions(listed);
  EXPECT_TRUE(listed.empty());
  // A stopped node counts as not running.
  const uuid sid = loginThrough(0, manager);
  nodes_.stop(0);
  EXPECT_EQ(manager.getSession(sid), nullptr);
  manager.remSession(sid);  // still drops the cached copy
  on(1);
  EXPECT_NE(manager.getSession(sid), nullptr) << "the cluster still holds it";
}

}  // namespace
}  // namespace ostrel
