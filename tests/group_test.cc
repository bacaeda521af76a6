// Groups: the member list in the data object, its byte layout, and what reaches storage
// through Group::edit, an emptied list included.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entity_test_support.h"
#include "group.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// Runs over every storage: what holds for one backend holds for all.
class GroupTest : public ::testing::TestWithParam<Storage> {
 protected:
  // Every helper and test reaches storage through this accessor, so the same steps run against
  // whichever storage the suite instance was built for.
  AuthBackend& backend() { return db_.backend(); }

  // The members are added in the order given, so the list written by Group::create holds them in
  // that order, which storedMembers then compares.
  void storeGroup(const uuid& id, const std::string& name, const std::vector<uuid>& members) {
    // The elaborated `class` specifier is needed because ostrel::GroupData also names a non-type,
    // which is passed as a value to storeRawField, and that name hides the class.
    class ostrel::GroupData group(id);
    group.setName(name);
    for (const uuid& m : members) group.addMember(m);
    Group::create(backend(), &group);
  }
  // A fresh object is filled by Group::info, so the result reflects what storage holds rather than
  // any object a test has edited; getMembers appends, and the vector starts empty here.
  std::vector<uuid> storedMembers(const uuid& id) {
    class ostrel::GroupData group(id);
    size_t position = 280;
    Group::info(backend(), group, position);
    std::vector<uuid> members;
    group.getMembers(members);
    return members;
  }

  // Built from the suite parameter, so each storage instance of every test gets its own database.
  TempDatabase db_{GetParam()};
};

// Three 16-byte ids make 48 bytes; removing the middle one closes the gap, leaving 2 × 16 = 32
// bytes with id 10 at offset 0 and id 12 at offset 16.
TEST_P(GroupTest, MembersKeepTheirOrderAndTheirBytes) {
  class ostrel::GroupData group(fixedId(1));
  group.addMember(fixedId(10));
  group.addMember(fixedId(11));
  group.addMember(fixedId(12));
  group.remMember(fixedId(11));
  ASSERT_NE(group._Members, nullptr);
  ASSERT_EQ(group._Members->datasize, 32u);
  EXPECT_EQ(group._Members->storage, BinaryStorage);
  EXPECT_EQ(std::memcmp(group._Members->data, fixedId(10).data(), 16), 0);
  EXPECT_EQ(std::memcmp(group._Members->data + 16, fixedId(12).data(), 16), 0);
  EXPECT_TRUE(group.isMember(fixedId(12)));
  EXPECT_FALSE(group.isMember(fixedId(11)));
}

// errorOf captures the message of the refused add, and the list still holds the single earlier
// entry.
TEST_P(GroupTest, DuplicateMemberIsRefusedAndTheListKept) {
  class ostrel::GroupData group(fixedId(1));
  group.addMember(fixedId(10));
  EXPECT_EQ(errorOf([&] { group.addMember(fixedId(10)); }), "User is already member!");
  std::vector<uuid> members;
  group.getMembers(members);
  EXPECT_EQ(members, std::vector<uuid>{fixedId(10)});
}

// With nothing ever added, removing an absent id is a no-op that creates no list record, so next()
// stays null and the data size stays zero.
TEST_P(GroupTest, GroupWithoutMembers) {
  class ostrel::GroupData group(fixedId(1));
  EXPECT_FALSE(group.isMember(fixedId(10)));
  std::vector<uuid> members{fixedId(9)};
  group.getMembers(members);
  EXPECT_EQ(members, std::vector<uuid>{fixedId(9)}) << "getMembers appends";
  group.remMember(fixedId(10));
  EXPECT_EQ(group.next(), nullptr);
  EXPECT_EQ(group.Data.datasize, 0u) << "no list record was made";
}

// Removing the last member keeps the list record with size zero instead of dropping it, and a
// later add grows that empty record again.
TEST_P(GroupTest, RemovingTheOnlyMemberLeavesAnEmptyList) {
  class ostrel::GroupData group(fixedId(1));
  group.addMember(fixedId(10));
  group.remMember(fixedId(10));
  ASSERT_NE(group._Members, nullptr);
  EXPECT_EQ(group._Members->datasize, 0u);
  EXPECT_FALSE(group.isMember(fixedId(10)));
  group.addMember(fixedId(10));
  EXPECT_TRUE(group.isMember(fixedId(10)));
}

// After edit the list reads 11, 12: removing 10 moves 11 to the front and the new member goes at
// the end.
TEST_P(GroupTest, MembersSurviveCreateAndEdit) {
  storeGroup(fixedId(1), "staff", {fixedId(10), fixedId(11)});
  EXPECT_EQ(storedMembers(fixedId(1)), (std::vector<uuid>{fixedId(10), fixedId(11)}));

  class ostrel::GroupData group(fixedId(1));
  size_t position = 280;
  Group::info(backend(), group, position);
  group.remMember(fixedId(10));
  group.addMember(fixedId(12));
  Group::edit(backend(), group, position);
  EXPECT_EQ(storedMembers(fixedId(1)), (std::vector<uuid>{fixedId(11), fixedId(12)}));
}

TEST_P(GroupTest, EmptiedMemberListReachesStorage) {
  storeGroup(fixedId(1), "staff", {fixedId(10)});
  class ostrel::GroupData group(fixedId(1));
  size_t position = 280;
  Group::info(backend(), group, position);
  group.remMember(fixedId(10));
  Group::edit(backend(), group, position);

  // The reopened front reads the file afresh, so the emptied list, the name and the name lookup
  // are checked against what edit wrote.
  std::unique_ptr<AuthBackend> reopenedFront = db_.reopen();
  AuthBackend& reopened = *reopenedFront;
  class ostrel::GroupData reloaded(fixedId(1));
  Group::info(reopened, reloaded, position);
  EXPECT_FALSE(reloaded.isMember(fixedId(10)));
  EXPECT_EQ(reloaded.getName(), "staff");
  int out = 0;
  EXPECT_TRUE(Group::exits(reopened, uuid(), "staff", out));

  reloaded.addMember(fixedId(11));  // a list can grow again after it was emptied
  Group::edit(reopened, reloaded, position);
  // Read back through the first backend, which sees the edit made through the reopened one.
  EXPECT_EQ(storedMembers(fixedId(1)), std::vector<uuid>{fixedId(11)});
}

// The object only renames and never touches its members, so edit leaves the stored member list as
// it was.
TEST_P(GroupTest, EditWithoutAListKeepsTheStoredOne) {
  storeGroup(fixedId(1), "staff", {fixedId(10)});
  class ostrel::GroupData rename(fixedId(1));
  rename.setName("crew");
  size_t position = 280;
  Group::edit(backend(), rename, position);
  EXPECT_EQ(storedMembers(fixedId(1)), std::vector<uuid>{fixedId(10)});
}

TEST_P(GroupTest, StoredListWithAPartialEntryYieldsItsWholeEntries) {
  const uuid member = fixedId(10);
  std::vector<unsigned char> bytes(member.data(), member.data() + 16);
  bytes.insert(bytes.end(), {1, 2, 3, 4});
  // The raw field is 16 + 4 = 20 bytes; reading keeps only whole 16-byte entries, one here.
  storeRawField(backend(), fixedId(1), ostrel::GroupData, BinaryStorage, "groupmembers", bytes);
  class ostrel::GroupData group(fixedId(1));
  size_t position = 280;
  Group::info(backend(), group, position);
  EXPECT_EQ(storedMembers(fixedId(1)), std::vector<uuid>{fixedId(10)});
  group.addMember(fixedId(11));
  // Adding member 11 rewrites the list from the one whole entry, giving 2 × 16 = 32 bytes, not 36.
  EXPECT_EQ(group._Members->datasize, 32u) << "the partial entry is dropped on rewrite";
}

// The copy starts with null record pointers yet still finds member 10, and its own add does not
// reach the original.
TEST_P(GroupTest, CopyHasItsOwnMemberList) {
  class ostrel::GroupData group(fixedId(1));
  group.addMember(fixedId(10));
  class ostrel::GroupData copy(group);
  EXPECT_EQ(copy._Members, nullptr);
  EXPECT_EQ(copy._Name, nullptr);
  copy.addMember(fixedId(11));
  EXPECT_FALSE(group.isMember(fixedId(11)));
  EXPECT_TRUE(copy.isMember(fixedId(10)));
}

// A thousand generated ids, 16000 bytes of list, come back from storage in the order they were
// added.
TEST_P(GroupTest, ThousandMembersRoundTrip) {
  class ostrel::GroupData group(fixedId(1));
  group.setName("everyone");
  std::vector<uuid> ids(1000);
  for (uuid& id : ids) {
    id.generate();
    group.addMember(id);
  }
  Group::create(backend(), &group);
  EXPECT_EQ(storedMembers(fixedId(1)), ids);
}

INSTANTIATE_TEST_SUITE_P(Storages, GroupTest, OSTREL_EVERY_STORAGE);

}  // namespace
