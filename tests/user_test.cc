// Users: every field through create and info, the getters that log instead of throwing, the
// avatar, and values from a damaged image that the getters must read safely.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entity_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// Runs over every storage: what holds for one backend holds for all.
class UserTest : public ::testing::TestWithParam<Storage> {
 protected:
  // The backend belongs to the fixture's database, which is built with the storage kind chosen for
  // this test instance.
  AuthBackend& backend() { return db_.backend(); }
  TempDatabase db_{GetParam()};
};

TEST_P(UserTest, EveryFieldSurvivesCreateAndInfo) {
  class ostrel::UserData user(fixedId(1));
  user.setUserName("ada");
  user.setFirstName("Ada");
  user.setLastName("Lovelace");
  user.setMail("ada@example.org");
  user.setPwHash("5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
  user.setKrbKey("krb-key-text");
  user.setAvatar({'\x89', 'P', 'N', 'G', '\0', '\xff'});
  User::create(backend(), &user);

  class ostrel::UserData loaded(fixedId(1));
  size_t position = 280;
  ostrel::User::info(backend(), loaded, position);
  // The name record is stored first, so after info the username pointer is bound to the object's
  // own head record.
  EXPECT_EQ(loaded.username, &loaded.Data) << "the name record comes first and is bound";
  EXPECT_EQ(loaded.getUsername(), "ada");
  EXPECT_EQ(loaded.getFirstname(), "Ada");
  EXPECT_EQ(loaded.getLastname(), "Lovelace");
  EXPECT_EQ(loaded.getMail(), "ada@example.org");
  EXPECT_EQ(loaded.getPwHash(), "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
  EXPECT_EQ(loaded.getKrbKey(), "krb-key-text");
  std::vector<char> picture;
  loaded.getAvatar(picture);
  EXPECT_EQ(picture, (std::vector<char>{'\x89', 'P', 'N', 'G', '\0', '\xff'}));
}

TEST_P(UserTest, TextFieldsStoreTheirNul) {
  class ostrel::UserData user(fixedId(1));
  user.setUserName("ada");
  ASSERT_NE(user.username, nullptr);
  // Four bytes: the three letters of "ada" plus the stored NUL. An empty mail therefore takes 1
  // byte.
  EXPECT_EQ(user.username->datasize, 4u);
  EXPECT_EQ(user.username->type, ostrel::UserData);
  EXPECT_EQ(user.username->storage, TextStorage);
  user.setMail("");
  EXPECT_EQ(user.mail->datasize, 1u);
  EXPECT_EQ(user.getMail(), "");
  user.setUserName("grace");  // a second set reuses the record
  EXPECT_EQ(user.getUsername(), "grace");
  // The object holds two fields, name and mail, in two records. Setting the name a second time
  // added no third record.
  EXPECT_EQ(user.next()->next(), nullptr);
}

TEST_P(UserTest, MissingTextFieldsLogTheReadersMessageAndReadEmpty) {
  class ostrel::UserData user(fixedId(1));
  struct Case {
    // Captureless lambdas convert to plain function pointers, so each case can name its getter.
    std::string (*get)(class ostrel::UserData&);
    const char* field;
  };
  const Case cases[] = {
      {[](class ostrel::UserData& u) { return std::string(u.getUsername()); }, "username"},
      {[](class ostrel::UserData& u) { return std::string(u.getFirstname()); }, "firstname"},
      {[](class ostrel::UserData& u) { return std::string(u.getLastname()); }, "lastname"},
      {[](class ostrel::UserData& u) { return std::string(u.getMail()); }, "mail"},
      {[](class ostrel::UserData& u) { return std::string(u.getPwHash()); }, "pwhash"},
      {[](class ostrel::UserData& u) { return std::string(u.getKrbKey()); }, "krbkey"},
  };
  for (const Case& c : cases) {
    std::string value = "unset";
    // Each getter reports "<field> data not found !" on standard error and returns an empty string
    // instead of throwing.
    EXPECT_EQ(stderrOf([&] { value = c.get(user); }), std::string(c.field) + " data not found !\n");
    EXPECT_EQ(value, "");
  }
}

TEST_P(UserTest, AvatarAppendsAndAMissingOneThrows) {
  class ostrel::UserData user(fixedId(1));
  std::vector<char> out{'x'};
  // A missing avatar throws, unlike the text getters. The out vector keeps its 'x', and later
  // reads append after it.
  EXPECT_EQ(errorOf([&] { user.getAvatar(out); }), "avatar data not found !");
  user.setAvatar({'a', 'b'});
  user.getAvatar(out);
  // Each read appends the stored bytes again: x, then a b, then a b.
  user.getAvatar(out);
  EXPECT_EQ(out, (std::vector<char>{'x', 'a', 'b', 'a', 'b'}));
}

TEST_P(UserTest, InfoIntoAFilledObjectAppendsTheStoredRecords) {
  class ostrel::UserData user(fixedId(1));
  user.setUserName("ada");
  User::create(backend(), &user);
  class ostrel::UserData loaded(fixedId(1));
  size_t position = 280;
  User::info(backend(), loaded, position);
  User::info(backend(), loaded, position);
  ASSERT_NE(loaded.next(), nullptr);
  EXPECT_EQ(loaded.next()->next(), nullptr);
  EXPECT_EQ(loaded.getUsername(), "ada");
}

TEST_P(UserTest, EditKeepsFieldsTheObjectDoesNotHold) {
  class ostrel::UserData user(fixedId(1));
  user.setUserName("ada");
  user.setMail("ada@example.org");
  User::create(backend(), &user);

  // This object holds only the new mail. The edit keeps the stored username, because the object
  // has no record for it.
  class ostrel::UserData change(fixedId(1));
  change.setMail("countess@example.org");
  size_t position = 280;
  User::edit(backend(), change, position);

  class ostrel::UserData loaded(fixedId(1));
  User::info(backend(), loaded, position);
  EXPECT_EQ(loaded.getUsername(), "ada");
  EXPECT_EQ(loaded.getMail(), "countess@example.org");
}

TEST_P(UserTest, CopyFindsItsOwnRecords) {
  class ostrel::UserData user(fixedId(1));
  user.setUserName("ada");
  class ostrel::UserData copy(user);
  // The copy does not share the original's username binding. Setting a name on the copy therefore
  // leaves the original's "ada" untouched.
  EXPECT_EQ(copy.username, nullptr);
  copy.setUserName("grace");
  EXPECT_EQ(user.getUsername(), "ada");
  EXPECT_EQ(copy.getUsername(), "grace");
}

// A stored text value without its NUL (a damaged or foreign image) reads as its bytes.
TEST_P(UserTest, UnterminatedStoredTextReadsWithinItsValue) {
  // The mail field is written without its NUL and the firstname field with no bytes at all. The
  // getters must stay within each stored size.
  storeRawField(backend(), fixedId(1), ostrel::UserData, TextStorage, "mail", {'a', 'b', 'c'});
  storeRawField(backend(), fixedId(1), ostrel::UserData, TextStorage, "firstname", {});
  class ostrel::UserData loaded(fixedId(1));
  size_t position = 280;
  User::info(backend(), loaded, position);
  EXPECT_EQ(loaded.getMail(), "abc");
  EXPECT_EQ(loaded.getFirstname(), "");
  EXPECT_EQ(loaded.mail->datasize, 3u) << "the value itself is unchanged";
}

// The secret goes into both the password hash and the Kerberos key. Then two creates that must
// fail are attempted. Neither the exception text nor anything written to standard error may
// contain it.
TEST_P(UserTest, SecretsNeverReachStandardError) {
  const std::string secret = "pw-hash-SECRET";
  std::string logged = stderrOf([&] {
    class ostrel::UserData user(fixedId(1));
    user.setUserName("ann");
    user.setPwHash(secret);
    user.setKrbKey(secret);
    User::create(backend(), &user);
    // Refused twice: without a name (logged as missing), and for a taken id.
    for (bool named : {false, true}) {
      class ostrel::UserData again(fixedId(1));
      if (named) again.setUserName("bob");
      again.setPwHash(secret);
      try {
        User::create(backend(), &again);
        ADD_FAILURE() << "created";
      } catch (const AuthBackendError& e) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
      }
    }
  });
  EXPECT_EQ(logged.find(secret), std::string::npos);
}

// Runs every test above once for each storage kind that OSTREL_EVERY_STORAGE lists.
INSTANTIATE_TEST_SUITE_P(Storages, UserTest, OSTREL_EVERY_STORAGE);

}  // namespace
