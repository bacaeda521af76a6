// Sessions: the record and its policy-result chain, login evaluation of stored and built-in
// policies, reload, and the in-memory manager with its 24-hour expiry on a test clock.

#include "session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entity_test_support.h"
#include "gpo.h"
#include "gpo_default.h"
#include "group.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;
using Results = std::vector<std::pair<uuid, bool>>;

namespace {

// The test clock: far from the clock's zero, moved only by the tests.
std::atomic<int64_t> g_testNowSeconds{0};
// The offset is an atomic, so a thread reading the clock always sees a whole value. For example,
// after advance(24 h - 30 s) the clock reads 1000 h + 86370 s.
SessionTime testNow() { return SessionTime(std::chrono::hours(1000) + std::chrono::seconds(g_testNowSeconds.load())); }
// Moves the clock forward only when a test calls this; time never passes on its own.
void advance(std::chrono::seconds by) { g_testNowSeconds += by.count(); }

// Reads the policy id from column 0 of a built-in table row and parses it as a uuid.
uuid builtinId(int row) { return uuid(std::string(gpo_default[row][0])); }
// A default counts as true only when column 3 holds exactly "true"; any other text gives false.
bool builtinDefault(int row) { return std::strcmp(gpo_default[row][3], "true") == 0; }
// The number of built-in rows these tests expect. Every check on chain size and stored count
// depends on it.
constexpr int kBuiltins = 6;

class SessionTest : public ::testing::Test {
 protected:
  // The offset is reset before the clock is installed, so each test starts at the same instant no
  // matter what an earlier test advanced.
  void SetUp() override {
    g_testNowSeconds = 0;
    setSessionClock(testNow);
  }
  // Passes nullptr to setSessionClock, the counterpart of the install in SetUp, after every test.
  void TearDown() override { setSessionClock(nullptr); }

  AuthBackend& backend() { return db_.backend(); }

  void addUser(const uuid& id, const std::string& name) {
    class UserData user(id);
    user.setUserName(name);
    User::create(backend(), &user);
  }
  // All members are added before the single create, so the group is stored with its members in one
  // step.
  void addGroup(const uuid& id, const std::string& name, const std::vector<uuid>& members) {
    class GroupData group(id);
    group.setName(name);
    for (const uuid& m : members) group.addMember(m);
    Group::create(backend(), &group);
  }
  // When the allowed list is empty, setAllowed is never called, so the policy has no listed groups
  // and its value is the default for everyone.
  void addPolicy(const uuid& id, const std::string& name, bool value, const std::vector<uuid>& allowed) {
    GpoData gpo(id);
    gpo.setName(name.c_str());
    gpo.setDesc("test policy");
    gpo.setGpoValue(value);
    if (!allowed.empty()) gpo.setAllowed(allowed);
    Gpo::create(backend(), &gpo);
  }
  // Counts the policy ids that Gpo::list returns; used to check how many policies the backend
  // holds.
  size_t storedPolicies() {
    std::vector<uuid> ids;
    Gpo::list(backend(), ids);
    return ids.size();
  }

  TempDatabase db_;
  const uuid alice_ = fixedId(1);
  const uuid bob_ = fixedId(2);
  const uuid admins_ = fixedId(10);
  const uuid staff_ = fixedId(11);
  const uuid guests_ = fixedId(12);
  const uuid domain_ = fixedId(40);
};

// ---- The record ----

TEST_F(SessionTest, DefaultRecordIsEmptyAndClearEmptiesAgainButKeepsNameAndResults) {
  SessionData fresh;
  EXPECT_TRUE(fresh.empty());
  EXPECT_STREQ(fresh.getUsername(), "");
  EXPECT_EQ(fresh.next(), nullptr);
  Results none;
  fresh.getGPOResults(none);
  EXPECT_TRUE(none.empty());

  SessionData rec(fixedId(30), alice_, domain_, {admins_});
  rec._username = "alice";
  rec.setGPOResults({{fixedId(20), true}});
  EXPECT_FALSE(rec.empty());
  EXPECT_TRUE(rec.isMemberOf(admins_));
  EXPECT_FALSE(rec.isMemberOf(staff_));
  uuid sid, uid, did;
  rec.getSid(sid);
  rec.getUid(uid);
  rec.getDid(did);
  EXPECT_EQ(sid, fixedId(30));
  EXPECT_EQ(uid, alice_);
  EXPECT_EQ(did, domain_);

  // Afterwards the record reads as empty again, yet getUsername and checkGPO still see what was
  // set before.
  rec.clear();
  EXPECT_TRUE(rec.empty());
  EXPECT_STREQ(rec.getUsername(), "alice");
  EXPECT_TRUE(rec.checkGPO(fixedId(20)));
}

TEST_F(SessionTest, SetGPOResultsKeepsEveryElementInTheChainAndTheLastValueInTheIndex) {
  struct Case {
    const char* what;
    Results given;
    Results chain;
    std::vector<std::pair<uuid, bool>> checks;
  };
  const uuid p = fixedId(20), q = fixedId(21);
  // Each case gives the input list, the chain expected back, and the checkGPO answers. The
  // "repeated id" case keeps both entries for p in the chain, but checkGPO(p) answers with the
  // later one, false.
  const Case cases[] = {
      {"empty", {}, {}, {{p, false}, {q, false}}},
      {"two", {{p, true}, {q, false}}, {{p, true}, {q, false}}, {{p, true}, {q, false}}},
      {"repeated id", {{p, true}, {q, true}, {p, false}}, {{p, true}, {q, true}, {p, false}}, {{p, false}, {q, true}}},
  };
  for (const Case& c : cases) {
    SessionData rec;
    // Three other results are set first, so every case also shows that setGPOResults replaces the
    // whole chain instead of adding to it.
    rec.setGPOResults({{fixedId(25), true}, {fixedId(26), true}, {fixedId(27), true}});  // replaced whole
    rec.setGPOResults(c.given);
    Results chain;
    rec.getGPOResults(chain);
    EXPECT_EQ(chain, c.chain) << c.what;
    for (const auto& [id, value] : c.checks) EXPECT_EQ(rec.checkGPO(id), value) << c.what;
    EXPECT_FALSE(rec.checkGPO(fixedId(25))) << c.what << ": a result of the earlier set survived";
  }
}

TEST_F(SessionTest, CopiesAreDeepAndGetTheirOwnCreationTime) {
  SessionData original(fixedId(30), alice_, domain_, {admins_, staff_});
  original._username = "alice";
  original.setGPOResults({{fixedId(20), true}, {fixedId(21), false}, {fixedId(22), true}});
  // The clock moves 5 s between the original and the copies, so their own creation times differ
  // from the original's by exactly 5 s.
  advance(std::chrono::seconds(5));

  SessionData byReference(original);
  SessionData byPointer(&original);
  // The original is emptied after copying. The copies keeping all three results and both members
  // shows they hold their own data.
  original.setGPOResults({});
  original._members.clear();
  for (const SessionData* copy : {&byReference, &byPointer}) {
    Results chain;
    copy->getGPOResults(chain);
    EXPECT_EQ(chain, (Results{{fixedId(20), true}, {fixedId(21), false}, {fixedId(22), true}}));
    EXPECT_TRUE(copy->checkGPO(fixedId(22)));
    std::vector<uuid> members;
    copy->getMembers(members);
    EXPECT_EQ(members, (std::vector<uuid>{admins_, staff_}));
    EXPECT_STREQ(copy->getUsername(), "alice");
    EXPECT_EQ(copy->_created - original._created, std::chrono::seconds(5));
    EXPECT_EQ(copy->next(), nullptr);
  }
  // Building from a null pointer gives an empty record rather than a failure.
  SessionData fromNull(static_cast<const SessionData*>(nullptr));
  EXPECT_TRUE(fromNull.empty());
}

TEST_F(SessionTest, LongPolicyChainIsFreedWithoutRecursion) {
  // A recursive free of a million nodes would run out of stack.
  auto* head = new SessionData::GPOResult();
  SessionData::GPOResult* tail = head;
  for (int i = 0; i < 1000000; ++i) {
    tail->next = new SessionData::GPOResult();
    tail = tail->next;
  }
  // Deleting the head must free all million nodes that follow it. A free that recursed once per
  // node would overflow the stack.
  delete head;
}

// ---- Login evaluation ----

TEST_F(SessionTest, LoginFreezesNameMembershipsAndPolicyValues) {
  addUser(alice_, "alice");
  addUser(bob_, "bob");
  addGroup(admins_, "admins", {alice_});
  addGroup(staff_, "staff", {bob_, alice_});
  addGroup(guests_, "guests", {bob_});
  struct Policy {
    uuid id;
    bool value;
    std::vector<uuid> allowed;
    bool forAlice;
    bool forBob;
  };
  // A listed group the user belongs to flips the default. For fixedId(20), alice is in admins, so
  // false becomes true; bob is not, so he keeps false. For fixedId(22), alice is in both listed
  // groups but the value flips only once, true to false; bob is in staff, so false. For
  // fixedId(23) only a user id is listed, so both keep false.
  const Policy policies[] = {
      {fixedId(20), false, {admins_}, true, false},          // listed group inverts the default
      {fixedId(21), false, {guests_}, false, true},
      {fixedId(22), true, {admins_, staff_}, false, false},  // two listed groups invert once
      {fixedId(23), false, {alice_}, false, false},          // a user id in the list does nothing
      {fixedId(24), true, {}, true, true},
  };
  int n = 0;
  // Each policy gets a distinct name, "policy 0" to "policy 4", so no create is refused over a
  // duplicate name.
  for (const Policy& p : policies) addPolicy(p.id, "policy " + std::to_string(n++), p.value, p.allowed);

  std::unique_ptr<SessionData> forAlice(createSessionData(backend(), domain_, alice_));
  std::unique_ptr<SessionData> forBob(createSessionData(backend(), domain_, bob_));
  EXPECT_STREQ(forAlice->getUsername(), "alice");
  std::vector<uuid> members;
  forAlice->getMembers(members);
  // The order of memberships is not asserted, so the list is sorted before comparing.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<uuid>{admins_, staff_}));
  uuid did, sid;
  forAlice->getDid(did);
  forAlice->getSid(sid);
  EXPECT_EQ(did, domain_);
  EXPECT_FALSE(sid.empty());
  uuid bobSid;
  forBob->getSid(bobSid);
  EXPECT_NE(sid, bobSid) << "every session gets its own id";

  for (const Policy& p : policies) {
    EXPECT_EQ(forAlice->checkGPO(p.id), p.forAlice) << p.id.c_str();
    EXPECT_EQ(forBob->checkGPO(p.id), p.forBob) << p.id.c_str();
  }
  EXPECT_FALSE(forAlice->checkGPO(fixedId(29))) << "a policy never evaluated";

  // Stored policies come first, then the built-in ones in table order.
  Results chain;
  forAlice->getGPOResults(chain);
  // The 5 stored policies plus the 6 built-in ones make a chain of 11.
  ASSERT_EQ(chain.size(), std::size(policies) + kBuiltins);
  for (int row = 0; row < kBuiltins; ++row) {
    EXPECT_EQ(chain[std::size(policies) + row].first, builtinId(row));
    EXPECT_EQ(chain[std::size(policies) + row].second, builtinDefault(row));
  }
}

TEST_F(SessionTest, FirstLoginStoresTheBuiltInPoliciesAndTheNextEvaluatesThemAsStored) {
  addUser(alice_, "alice");
  addGroup(admins_, "admins", {alice_});
  std::unique_ptr<SessionData> first(createSessionData(backend(), domain_, alice_));
  Results chain;
  first->getGPOResults(chain);
  ASSERT_EQ(chain.size(), static_cast<size_t>(kBuiltins));
  for (int row = 0; row < kBuiltins; ++row) {
    EXPECT_EQ(chain[row], std::make_pair(builtinId(row), builtinDefault(row)));
    GpoData stored(builtinId(row));
    size_t pos = 280;
    Gpo::info(backend(), stored, pos);
    EXPECT_STREQ(stored.getName(), gpo_default[row][1]);
    EXPECT_STREQ(stored.getDesc(), gpo_default[row][2]);
    EXPECT_EQ(stored.getGpoValue(), builtinDefault(row));
  }

  // Stored now, a built-in policy is edited like any other and wins over the table.
  GpoData manage(builtinId(2));
  manage.setAllowed({admins_});
  Gpo::edit(backend(), manage);
  // The image end is recorded before the second login. If it is unchanged afterwards, that login
  // wrote nothing to the backend.
  const size_t imageSize = backend().end();
  std::unique_ptr<SessionData> second(createSessionData(backend(), domain_, alice_));
  // Alice is in admins, which the edit just listed on this built-in policy, so her result is the
  // stored policy's, not the table's.
  EXPECT_TRUE(second->checkGPO(builtinId(2)));
  EXPECT_TRUE(second->checkGPO(builtinId(1)));
  EXPECT_EQ(storedPolicies(), static_cast<size_t>(kBuiltins));
  EXPECT_EQ(backend().end(), imageSize) << "the second login stored something";
}

TEST_F(SessionTest, BuiltInPolicyThatCannotBeStoredStillGetsItsDefault) {
  addUser(alice_, "alice");
  // Another policy holds the built-in name: storing the built-in one is refused.
  addPolicy(fixedId(20), gpo_default[1][1], false, {});
  std::unique_ptr<SessionData> session(createSessionData(backend(), domain_, alice_));
  EXPECT_TRUE(session->checkGPO(builtinId(1)));
  EXPECT_FALSE(session->checkGPO(fixedId(20)));
  int out = 0;
  EXPECT_FALSE(Gpo::exists(backend(), builtinId(1), nullptr, out));
  // Five built-in policies were stored, plus fixedId(20), which makes 6.
  EXPECT_EQ(storedPolicies(), static_cast<size_t>(kBuiltins));  // the five others and fixedId(20)
}

TEST_F(SessionTest, EntityErrorsPropagateAndNoSessionIsStored) {
  addUser(alice_, "alice");
  // A policy without its default, written below the entity layer.
  storeRawField(backend(), fixedId(20), PolicyData, TextStorage, "gponame", {'p', 0});
  LocalSession sessions;
  EXPECT_EQ(errorOf([&] { sessions.addSession(backend(), domain_, alice_); }), "gpodefault data not found !");
  // An empty user id is refused before any session is made.
  EXPECT_EQ(errorOf([&] { sessions.addSession(backend(), domain_, uuid()); }), "user info uid required!");
  std::vector<SessionInfo> listed;
  sessions.listSessions(listed);
  // Neither failed login left a session in the manager.
  EXPECT_TRUE(listed.empty());
}

TEST_F(SessionTest, ReloadRefreshesNameMembershipsAndPolicyResultsTogether) {
  addUser(alice_, "alice");
  addGroup(admins_, "admins", {alice_});
  addGroup(staff_, "staff", {});
  addPolicy(fixedId(20), "admin tools", false, {admins_});
  std::unique_ptr<SessionData> session(createSessionData(backend(), domain_, alice_));
  uuid sidBefore;
  session->getSid(sidBefore);
  const SessionTime createdBefore = session->_created;

  // Alice is renamed and moved from admins to staff, so the reload has a name, memberships and a
  // policy result to refresh.
  class UserData renamed(alice_);
  renamed.setUserName("alice2");
  size_t pos = 280;
  User::edit(backend(), renamed, pos);
  class GroupData admins(admins_);
  Group::info(backend(), admins, pos);
  admins.remMember(alice_);
  Group::edit(backend(), admins, pos);
  class GroupData staff(staff_);
  Group::info(backend(), staff, pos);
  staff.addMember(alice_);
  Group::edit(backend(), staff, pos);

  // The 10 s step shows that reloading keeps the original creation time and does not restamp it.
  advance(std::chrono::seconds(10));
  reloadSessionData(backend(), session.get());
  EXPECT_STREQ(session->getUsername(), "alice2");
  std::vector<uuid> members;
  session->getMembers(members);
  EXPECT_EQ(members, std::vector<uuid>{staff_});
  uuid sid;
  session->getSid(sid);
  EXPECT_EQ(sid, sidBefore);
  EXPECT_EQ(session->_created, createdBefore);
  // The result is recomputed from the new memberships: alice left admins, so the default false is
  // no longer flipped.
  EXPECT_FALSE(session->checkGPO(fixedId(20))) << "the policy came from admins, which alice left";
  for (int row = 0; row < kBuiltins; ++row) EXPECT_EQ(session->checkGPO(builtinId(row)), builtinDefault(row)) << row;
}

TEST_F(SessionTest, FailedReloadLeavesTheRecordAsItWas) {
  // The empty user id makes the reload fail. The test then checks that the earlier memberships and
  // name are still there.
  SessionData orphan(fixedId(30), uuid(), domain_, {admins_});
  orphan._username = "ghost";
  EXPECT_EQ(errorOf([&] { reloadSessionData(backend(), &orphan); }), "user info uid required!");
  EXPECT_TRUE(orphan.isMemberOf(admins_));
  EXPECT_STREQ(orphan.getUsername(), "ghost");
  // A null record is refused with an error of its own.
  EXPECT_EQ(errorOf([&] { reloadSessionData(backend(), nullptr); }), "reload session: no session given!");
}

// ---- The manager ----

TEST_F(SessionTest, AddSessionReturnsTheLiveSessionOfTheSameUserAndDomain) {
  addUser(alice_, "alice");
  LocalSession sessions;
  const SessionData* first = sessions.addSession(backend(), domain_, alice_);
  const SessionData* again = sessions.addSession(backend(), domain_, alice_);
  // The same user in a different domain gets a separate session.
  const SessionData* otherDomain = sessions.addSession(backend(), fixedId(41), alice_);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, otherDomain);

  uuid sid, otherSid;
  first->getSid(sid);
  otherDomain->getSid(otherSid);
  EXPECT_EQ(sessions.getSession(sid), first);
  EXPECT_EQ(sessions.getSession(fixedId(99)), nullptr);

  // The vector starts with one element. A listing of size 2, not 3, shows that listSessions
  // replaces the contents instead of appending.
  std::vector<SessionInfo> listed{SessionInfo{}};
  sessions.listSessions(listed);
  ASSERT_EQ(listed.size(), 2u);
  // The listing order is not fixed, so entries are sorted by domain id before being compared.
  std::sort(listed.begin(), listed.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.did < b.did; });
  EXPECT_EQ(listed[0].sid, sid);
  EXPECT_EQ(listed[0].uid, alice_);
  EXPECT_EQ(listed[0].did, domain_);
  EXPECT_EQ(listed[0].username, "alice");
  EXPECT_EQ(listed[1].sid, otherSid);

  sessions.remSession(sid);
  sessions.remSession(sid);  // an unknown id does nothing
  EXPECT_EQ(sessions.getSession(sid), nullptr);
  // Refreshing a removed session throws instead of creating it again.
  EXPECT_EQ(errorOf([&] { sessions.relSession(backend(), sid); }), "reload session: sessionid not found !");
  EXPECT_NO_THROW(sessions.relSession(backend(), otherSid));

  // clear drops every session, including the one in the other domain.
  sessions.clear();
  EXPECT_EQ(sessions.getSession(otherSid), nullptr);
  sessions.listSessions(listed);
  EXPECT_TRUE(listed.empty());
}

TEST_F(SessionTest, ExpiredSessionGoesAtTheFirstSweepAMinuteAfterThePrevious) {
  addUser(alice_, "alice");
  LocalSession sessions;
  uuid sid;
  sessions.addSession(backend(), domain_, alice_)->getSid(sid);  // sweeps at once

  advance(std::chrono::hours(24) - std::chrono::seconds(30));
  EXPECT_NE(sessions.getSession(sid), nullptr) << "23 h 59 min 30 s old";  // sweeps
  advance(std::chrono::seconds(40));
  EXPECT_NE(sessions.getSession(sid), nullptr) << "expired, but the last sweep was 40 s ago";
  advance(std::chrono::seconds(20));
  EXPECT_EQ(sessions.getSession(sid), nullptr);

  // Logging in again gives a new session.
  const SessionData* next = sessions.addSession(backend(), domain_, alice_);
  uuid nextSid;
  next->getSid(nextSid);
  EXPECT_NE(nextSid, sid);
}

// Alice logs in at 0 and bob at 12 h. At 24 h alice's session has reached the full 24 h, and the
// last sweep, at bob's login, was 12 h ago. Listing sweeps, so only bob's session remains.
TEST_F(SessionTest, ListingSweepsToo) {
  addUser(alice_, "alice");
  addUser(bob_, "bob");
  LocalSession sessions;
  sessions.addSession(backend(), domain_, alice_);
  advance(std::chrono::hours(12));
  sessions.addSession(backend(), domain_, bob_);
  advance(std::chrono::hours(12));
  std::vector<SessionInfo> listed;
  sessions.listSessions(listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].username, "bob");
}

}  // namespace
