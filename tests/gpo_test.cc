// Group policies: their fields, the allowed list and what reaches storage through Gpo::edit,
// the create checks in their order, and the built-in policy table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entity_test_support.h"
#include "gpo.h"
#include "gpo_default.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// Owns a TempDatabase and reads policies back through its backend, the way a caller of Gpo would.
class GpoTest : public ::testing::Test {
 protected:
  AuthBackend& backend() { return db_.backend(); }

  // Starts from an empty vector because getAlowed leaves its output untouched when no list, or an
  // empty list, is stored. Either case therefore returns an empty vector.
  std::vector<uuid> storedAllowed(const uuid& id) {
    GpoData gpo(id);
    size_t position = 280;
    Gpo::info(backend(), gpo, position);
    std::vector<uuid> allowed;
    gpo.getAlowed(allowed);
    return allowed;
  }

  TempDatabase db_;
};

// All fields survive a round trip. The stored sizes are 1 byte for the bool and 32 bytes for the
// two ids, 16 each.
TEST_F(GpoTest, FieldsSurviveCreateAndInfo) {
  GpoData gpo(fixedId(1));
  gpo.setName("Can Fly");
  gpo.setDesc("Allows flying");
  gpo.setGpoValue(true);
  gpo.setAllowed({fixedId(10), fixedId(11)});
  Gpo::create(backend(), &gpo);

  GpoData loaded(fixedId(1));
  size_t position = 280;
  Gpo::info(backend(), loaded, position);
  EXPECT_STREQ(loaded.getName(), "Can Fly");
  EXPECT_STREQ(loaded.getDesc(), "Allows flying");
  EXPECT_TRUE(loaded.getGpoValue());
  ASSERT_NE(loaded._GpoDefault, nullptr);
  EXPECT_EQ(loaded._GpoDefault->datasize, 1u);
  std::vector<uuid> allowed;
  loaded.getAlowed(allowed);
  EXPECT_EQ(allowed, (std::vector<uuid>{fixedId(10), fixedId(11)}));
  ASSERT_NE(loaded._Allowed, nullptr);
  EXPECT_EQ(loaded._Allowed->datasize, 32u);
}

// Each getter on a GpoData with nothing loaded throws a message naming its own field.
TEST_F(GpoTest, MissingFieldsThrowTheReadersMessage) {
  GpoData gpo(fixedId(1));
  EXPECT_EQ(errorOf([&] { gpo.getName(); }), "gponame data not found !");
  EXPECT_EQ(errorOf([&] { gpo.getDesc(); }), "gpodesc data not found !");
  EXPECT_EQ(errorOf([&] { gpo.getGpoValue(); }), "gpodefault data not found !");
}

// getAlowed keeps the caller's vector both without a list and with an empty one, so callers have
// to clear the vector first.
TEST_F(GpoTest, AllowedListWithoutOrEmpty) {
  GpoData gpo(fixedId(1));
  std::vector<uuid> allowed{fixedId(9)};
  gpo.getAlowed(allowed);
  EXPECT_EQ(allowed, std::vector<uuid>{fixedId(9)});
  // An empty list is still a field, present with size 0, unlike a list that was never set.
  gpo.setAllowed({});
  ASSERT_NE(gpo._Allowed, nullptr);
  EXPECT_EQ(gpo._Allowed->datasize, 0u);
  gpo.getAlowed(allowed);
  EXPECT_EQ(allowed, std::vector<uuid>{fixedId(9)});
}

// The id is checked before the name: an all-zero id fails first. A missing name fails the create
// and leaves the file bytes as they were.
TEST_F(GpoTest, CreateChecksTheIdBeforeTheName) {
  GpoData nameless(uuid{});
  EXPECT_EQ(errorOf([&] { Gpo::create(backend(), &nameless); }), "Create GPO: GUID not set !");
  GpoData noName(fixedId(1));
  noName.setGpoValue(false);
  const auto before = db_.bytes();
  EXPECT_EQ(errorOf([&] { Gpo::create(backend(), &noName); }), "gponame data not found !");
  EXPECT_EQ(db_.bytes(), before);
}

// An explicitly emptied list is written by edit. A second front on the same path reads it back
// empty, while the name and value stay.
TEST_F(GpoTest, EmptiedAllowedListReachesStorage) {
  GpoData gpo(fixedId(1));
  gpo.setName("Can Fly");
  gpo.setGpoValue(false);
  gpo.setAllowed({fixedId(10)});
  Gpo::create(backend(), &gpo);

  GpoData loaded(fixedId(1));
  size_t position = 280;
  Gpo::info(backend(), loaded, position);
  loaded.setAllowed({});
  Gpo::edit(backend(), loaded);

  AuthBackend reopened(0, db_.path(), "example.org");
  GpoData reloaded(fixedId(1));
  Gpo::info(reopened, reloaded, position);
  std::vector<uuid> allowed;
  reloaded.getAlowed(allowed);
  EXPECT_TRUE(allowed.empty());
  EXPECT_STREQ(reloaded.getName(), "Can Fly");
  EXPECT_FALSE(reloaded.getGpoValue());
}

// Unlike the emptied list above, a GpoData that never set a list leaves the stored list as it is
// on edit.
TEST_F(GpoTest, EditWithoutAllowedListKeepsTheStoredOne) {
  GpoData gpo(fixedId(1));
  gpo.setName("Can Fly");
  gpo.setAllowed({fixedId(10)});
  Gpo::create(backend(), &gpo);
  GpoData change(fixedId(1));
  change.setGpoValue(true);
  Gpo::edit(backend(), change);
  EXPECT_EQ(storedAllowed(fixedId(1)), std::vector<uuid>{fixedId(10)});
}

// Raw fields written outside GpoData: text without a terminating NUL still reads as "pol", and a
// two-byte bool is refused with a size error.
TEST_F(GpoTest, StoredTextWithoutNulIsReadWithinItsValue) {
  storeRawField(backend(), fixedId(1), PolicyData, TextStorage, "gponame", {'p', 'o', 'l'});
  storeRawField(backend(), fixedId(1), PolicyData, BoolStorage, "gpodefault", {1, 1});
  GpoData loaded(fixedId(1));
  size_t position = 280;
  Gpo::info(backend(), loaded, position);
  EXPECT_STREQ(loaded.getName(), "pol");
  EXPECT_EQ(errorOf([&] { loaded.getGpoValue(); }), "gpodefault data has a wrong size !");
}

// gpo_default has six rows of id, name, description and default text, then a terminating row. Each
// id must parse and print back unchanged.
TEST(GpoDefault, TableHoldsTheSixBuiltInPoliciesAndEnds) {
  const char* const expected[6][4] = {
      {"888cd19b-352d-11f0-a8cc-3cecefce9ac2", "Ostrel: Can Login Admin Interface",
       "Make it possible to Login into Admin Interface from Ostrel", "false"},
      {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e01", "Ostrel: Can Change Password",
       "Allow users to change their own password via the API", "true"},
      {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e02", "Ostrel: Can Manage Users",
       "Allow creating, editing and deleting users in admin interface", "false"},
      {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e03", "Ostrel: Can Manage Groups",
       "Allow creating, editing and deleting groups in admin interface", "false"},
      {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e04", "Ostrel: Can Manage Services",
       "Allow creating, editing and deleting services in admin interface", "false"},
      {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e05", "Ostrel: Can Export Import Database",
       "Allow exporting and importing domain databases", "false"},
  };
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 4; ++column) EXPECT_STREQ(gpo_default[row][column], expected[row][column]);
    uuid id;
    EXPECT_TRUE(id.parse(gpo_default[row][0]));
    EXPECT_STREQ(id.c_str(), gpo_default[row][0]);
  }
  // The seventh row is all null pointers and marks the end of the table.
  for (int column = 0; column < 4; ++column) EXPECT_EQ(gpo_default[6][column], nullptr);
}

TEST_F(GpoTest, BuiltInPolicyStoresLikeAnyOther) {
  const uuid id{std::string(gpo_default[1][0])};
  GpoData builtin(id);
  builtin.setName(gpo_default[1][1]);
  builtin.setDesc(gpo_default[1][2]);
  // The default column is text, so only the exact string "true" gives a true value.
  builtin.setGpoValue(std::strcmp(gpo_default[1][3], "true") == 0);
  Gpo::create(backend(), &builtin);
  int out = 0;
  EXPECT_TRUE(Gpo::exists(backend(), id, nullptr, out));
  // exists finds the stored built-in policy, and the test expects it to set out to 2.
  EXPECT_EQ(out, 2);
  GpoData loaded(id);
  size_t position = 280;
  Gpo::info(backend(), loaded, position);
  EXPECT_TRUE(loaded.getGpoValue());
}

}  // namespace
