// The login view kept beside the index: a login answers exactly what loading every group and
// every policy would, after changes of this front, of another writer (a front with an index of
// its own, as another process has) and of a section that did not commit.

#include "login_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "entity_test_support.h"
#include "gpo.h"
#include "group.h"
#include "record_store_testing.h"
#include "session.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// What a login froze, in the order it froze it.
struct Frozen {
  // Group ids in the order the session reported them. The comparison keeps that order, so a change
  // of order alone makes two answers unequal.
  std::vector<uuid> groups;
  std::vector<std::pair<uuid, bool>> policies;
  bool operator==(const Frozen& other) const { return groups == other.groups && policies == other.policies; }
};

// Lets gtest print both sides of a failed comparison as readable ids and policy values.
std::ostream& operator<<(std::ostream& os, const Frozen& f) {
  os << "groups:";
  for (const uuid& g : f.groups) os << ' ' << g.c_str();
  os << " policies:";
  for (const auto& [id, value] : f.policies) os << ' ' << id.c_str() << '=' << value;
  return os;
}

class LoginViewTest : public ::testing::Test {
 public:  // the change table of a test reaches the fixture's helpers and ids
  // The twelve extra groups all hold alice, so her answer spans fifteen groups. The last line
  // creates and deletes a session only for its side effect of storing the built-in policies, so
  // the first login of a test meets the same set of policies that fromScratch lists.
  void SetUp() override {
    for (const auto& [id, name] : {std::pair{alice_, "alice"}, {bob_, "bob"}, {carol_, "carol"}}) {
      class UserData user(id);
      user.setUserName(name);
      User::create(ours(), &user);
    }
    addGroup(ours(), admins_, "admins", {alice_});
    addGroup(ours(), staff_, "staff", {bob_, alice_});
    addGroup(ours(), guests_, "guests", {bob_});
    // Alice is in many groups, so that any change of the directory's group order shows.
    for (unsigned char g = 0; g < 12; ++g) addGroup(ours(), fixedId(50 + g), "g" + std::to_string(g), {alice_});
    // p20 is false, but it flips for members of admins. Traced: alice is in admins, so her p20 is
    // true, while bob and carol get false.
    addPolicy(ours(), fixedId(20), "p20", false, {admins_});
    // p21 is true and flips for guests or staff. Bob and alice are both members, so they get false
    // and carol gets true.
    addPolicy(ours(), fixedId(21), "p21", true, {guests_, staff_});
    // p22 has no allowed groups, so it is false for every user until its stored value changes.
    addPolicy(ours(), fixedId(22), "p22", false, {});
    delete createSessionData(ours(), domain_, alice_);  // stores the built-in policies
  }

  AuthBackend& ours() { return db_.backend(); }

  static void addGroup(AuthBackend& b, const uuid& id, const std::string& name, const std::vector<uuid>& members) {
    class GroupData group(id);
    group.setName(name);
    for (const uuid& m : members) group.addMember(m);
    Group::create(b, &group);
  }
  static void addPolicy(AuthBackend& b, const uuid& id, const std::string& name, bool value,
                        const std::vector<uuid>& allowed) {
    GpoData gpo(id);
    gpo.setName(name.c_str());
    gpo.setDesc("test policy");
    gpo.setGpoValue(value);
    if (!allowed.empty()) gpo.setAllowed(allowed);
    Gpo::create(b, &gpo);
  }
  // Reading and editing happen under one exclusive guard, so no other writer's change lands
  // between them. The same position value is passed to info and then to edit.
  static void changeGroup(AuthBackend& b, const uuid& id, const std::function<void(class GroupData&)>& change) {
    AuthBackend::Guard guard(b, AuthBackend::Exclusive);
    class GroupData group(id);
    size_t pos = 280;
    Group::info(b, group, pos);
    change(group);
    Group::edit(b, group, pos);
  }
  static void changeMail(AuthBackend& b, const uuid& id, const std::string& mail) {
    class UserData user(id);
    size_t pos = 280;
    User::info(b, user, pos);
    user.setMail(mail);
    User::edit(b, user, pos);
  }
  // Like changeGroup, but Gpo::edit takes no position.
  static void changePolicy(AuthBackend& b, const uuid& id, const std::function<void(GpoData&)>& change) {
    AuthBackend::Guard guard(b, AuthBackend::Exclusive);
    GpoData policy(id);
    size_t pos = 280;
    Gpo::info(b, policy, pos);
    change(policy);
    Gpo::edit(b, policy);
  }

  // Goes through this front, so the answer comes from whatever view the front keeps. The groups
  // and policies are copied in the session's own order.
  Frozen login(const uuid& user) {
    std::unique_ptr<SessionData> session(createSessionData(ours(), domain_, user));
    Frozen f;
    session->getMembers(f.groups);
    session->getGPOResults(f.policies);
    return f;
  }

  // The same answer worked out from scratch: every group and policy loaded through a new front
  // (a new index built from the file), in the order this front's directory lists them.
  Frozen fromScratch(const uuid& user) {
    // Each call adds one more slash to the directory. Repeated slashes name the same file, so
    // every call opens that file under a new spelling, different from db_'s and from other_'s
    // "/./". The front is built from the file, never from a kept index.
    AuthBackend fresh(0, db_.dir() + std::string(++fronts_, '/') + "domain.db", "example.org");
    std::vector<uuid> groups, policies;
    // The lists come from this front to fix the order, while each record's contents are read
    // through the fresh front.
    Group::list(ours(), groups);
    Gpo::list(ours(), policies);
    Frozen f;
    for (const uuid& id : groups) {
      class GroupData group(id);
      size_t pos = 280;
      Group::info(fresh, group, pos);
      if (group.isMember(user)) f.groups.push_back(id);
    }
    for (const uuid& id : policies) {
      GpoData policy(id);
      size_t pos = 280;
      Gpo::info(fresh, policy, pos);
      std::vector<uuid> allowed;
      policy.getAlowed(allowed);
      bool value = policy.getGpoValue();
      // Any match among the allowed groups sets the value to the inverse of the stored one. A
      // second match sets it again rather than toggling it back. Traced: p21 is stored true and
      // alice is in staff, so her p21 is false.
      for (const uuid& a : allowed)
        for (const uuid& g : f.groups)
          if (a == g) value = !policy.getGpoValue();
      f.policies.emplace_back(id, value);
    }
    return f;
  }

  // Must be declared before other_, because other_'s initializer reads db_.dir() and members are
  // built in declaration order.
  TempDatabase db_;
  // Another writer on the same file: its own front and index, as another process has.
  FrontOfAnotherProcess other_{db_.dir() + "/./domain.db", "example.org"};
  // Starts at 2, so the first fresh path has three slashes and can match neither other spelling.
  int fronts_ = 2;
  const uuid alice_ = fixedId(1), bob_ = fixedId(2), carol_ = fixedId(3);
  const uuid admins_ = fixedId(10), staff_ = fixedId(11), guests_ = fixedId(12), late_ = fixedId(13);
  const uuid domain_ = fixedId(40);
};

TEST_F(LoginViewTest, LoginsAfterEachChangeEqualAComputationFromScratch) {
  struct Change {
    const char* what;
    bool byOther;  // through another writer rather than this front
    std::function<void(LoginViewTest&, AuthBackend&)> apply;
    // False for changes that must leave every answer as it was. Such rows only check agreement
    // with fromScratch.
    bool changesLogins = true;
  };
  const Change changes[] = {
      {"a user's mail changed by this front", false,
       [](LoginViewTest& t, AuthBackend& b) { changeMail(b, t.bob_, "bob@example.org"); }, false},
      {"many users created by this front, one commit each (the index's maps grow)", false,
       [](LoginViewTest&, AuthBackend& b) {
         for (int n = 0; n < 300; ++n) {
           // The first byte is 0xab and the next two hold n, the rest being zero. This keeps all
           // 300 ids distinct from each other and from the fixture's ids.
           unsigned char bytes[16] = {0xab, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
           class UserData user{uuid(bytes)};
           user.setUserName("bulk" + std::to_string(n));
           User::create(b, &user);
         }
       },
       false},
      {"carol added to admins by this front", false,
       [](LoginViewTest& t, AuthBackend& b) { changeGroup(b, t.admins_, [&](class GroupData& g) { g.addMember(t.carol_); }); }},
      {"carol added to guests by another writer", true,
       [](LoginViewTest& t, AuthBackend& b) { changeGroup(b, t.guests_, [&](class GroupData& g) { g.addMember(t.carol_); }); }},
      {"alice removed from staff by another writer", true,
       [](LoginViewTest& t, AuthBackend& b) { changeGroup(b, t.staff_, [&](class GroupData& g) { g.remMember(t.alice_); }); }},
      {"a policy's value changed by another writer", true,
       [](LoginViewTest&, AuthBackend& b) { changePolicy(b, fixedId(22), [](GpoData& p) { p.setGpoValue(true); }); }},
      {"a policy's allowed groups changed by this front", false,
       [](LoginViewTest& t, AuthBackend& b) {
         // From here on, p20 flips for guests rather than admins. By this row carol has joined
         // guests, so bob and carol now get true and alice loses hers.
         changePolicy(b, fixedId(20), [&](GpoData& p) { p.setAllowed({t.guests_}); });
       }},
      {"a group holding alice and carol created by another writer", true,
       [](LoginViewTest& t, AuthBackend& b) { addGroup(b, t.late_, "late", {t.carol_, t.alice_}); }},
      {"a policy created by another writer", true,
       [](LoginViewTest& t, AuthBackend& b) { addPolicy(b, fixedId(23), "p23", false, {t.late_}); }},
      {"a user's mail changed by another writer (the view is kept)", true,
       [](LoginViewTest& t, AuthBackend& b) { changeMail(b, t.alice_, "alice@example.org"); }, false},
      {"bob swapped for alice in guests by another writer: a member list as long as before", true,
       [](LoginViewTest& t, AuthBackend& b) {
         // The member count stays the same, so only a view that compares actual members sees the
         // swap.
         changeGroup(b, t.guests_, [&](class GroupData& g) {
           g.remMember(t.bob_);
           g.addMember(t.alice_);
         });
       }},
      {"the image compacted by another writer after it edited a group", true,
       [](LoginViewTest& t, AuthBackend& b) {
         // The group edit commits before vacuum runs, so the login must reflect both the edit and
         // the compacted image.
         changeGroup(b, t.staff_, [&](class GroupData& g) { g.addMember(t.carol_); });
         AuthBackend::Guard guard(b, AuthBackend::Exclusive);
         b.vacuum();
       }},
      {"a group removed by another writer (its records only blanked)", true,
       [](LoginViewTest&, AuthBackend& b) { Group::remove(b, fixedId(50)); }},
      {"a group removed by this front", false, [](LoginViewTest& t, AuthBackend& b) { Group::remove(b, t.admins_); }},
  };
  for (const Change& change : changes) {
    std::vector<Frozen> before;
    for (const uuid& user : {alice_, bob_, carol_}) {
      // Logging in before each change fills the view, so the login after the change has to notice
      // the change rather than build the view afresh.
      before.push_back(login(user));  // fills the view for the image before the change
      ASSERT_EQ(before.back(), fromScratch(user)) << "before: " << change.what;
    }
    ::testing::internal::CaptureStdout();
    // Anything the change prints to stdout is captured and thrown away.
    change.apply(*this, change.byOther ? other_ : ours());
    ::testing::internal::GetCapturedStdout();
    bool anyDiffers = false;
    int n = 0;
    for (const uuid& user : {alice_, bob_, carol_}) {
      Frozen after = login(user);
      EXPECT_EQ(after, fromScratch(user)) << change.what;
      // n walks the users in the same order as the first loop, so before[n] belongs to this user.
      anyDiffers = anyDiffers || !(after == before[n++]);
    }
    if (change.changesLogins) {
      EXPECT_TRUE(anyDiffers) << "the change must show in some login: " << change.what;
    }
  }
}

TEST_F(LoginViewTest, ChangesOfOtherKindsKeepTheViewAndChangesOfGroupsDropIt) {
  // The view is compared by pointer, which tells whether LoginView::of rebuilt it or handed back
  // the kept one.
  std::shared_ptr<const LoginView> first = LoginView::of(ours());
  EXPECT_EQ(LoginView::of(ours()), first) << "made again without any change";
  changeMail(ours(), bob_, "bob@example.org");
  EXPECT_EQ(LoginView::of(ours()), first) << "a user's edit cannot change memberships or policies";
  changeGroup(ours(), guests_, [&](class GroupData& g) { g.addMember(carol_); });
  std::shared_ptr<const LoginView> second = LoginView::of(ours());
  EXPECT_NE(second, first);
  class UserData dave(fixedId(4));
  dave.setUserName("dave");
  User::create(other_, &dave);
  EXPECT_EQ(LoginView::of(ours()), second) << "another writer's change left every group and policy as it was";
  // Adds dave, by his id, to staff, so a group record changes through the other front.
  changeGroup(other_, staff_, [&](class GroupData& g) { g.addMember(fixedId(4)); });
  EXPECT_NE(LoginView::of(ours()), second) << "another writer changed a group";
}

TEST_F(LoginViewTest, SectionsSeeTheirOwnChangesAndAnAbandonedSectionLeavesNothingBehind) {
  const Frozen committed = login(carol_);
  ASSERT_TRUE(committed.groups.empty());
  // The throw unwinds the guard while the section is still open, abandoning the section's group
  // change.
  try {
    AuthBackend::Guard guard(ours(), AuthBackend::Exclusive);
    changeGroup(ours(), admins_, [&](class GroupData& g) { g.addMember(carol_); });
    Frozen inside = login(carol_);
    EXPECT_EQ(inside.groups, std::vector<uuid>{admins_}) << "a section reads its own change";
    throw std::runtime_error("abandon");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(login(carol_), committed) << "what the abandoned section saw is gone";
  // Another writer now commits a change under the revision the abandoned section had reached.
  changeGroup(other_, guests_, [&](class GroupData& g) { g.addMember(carol_); });
  EXPECT_EQ(login(carol_).groups, std::vector<uuid>{guests_});
  EXPECT_EQ(login(carol_), fromScratch(carol_));
}

TEST_F(LoginViewTest, ReloadTakesMembershipsFromTheCurrentImage) {
  // The session is created before the other writer's change. Reload must therefore read staff from
  // the current image instead of keeping what the session first saw.
  std::unique_ptr<SessionData> session(createSessionData(ours(), domain_, carol_));
  changeGroup(other_, staff_, [&](class GroupData& g) { g.addMember(carol_); });
  reloadSessionData(ours(), session.get());
  std::vector<uuid> groups;
  session->getMembers(groups);
  EXPECT_EQ(groups, std::vector<uuid>{staff_});
}

}  // namespace
