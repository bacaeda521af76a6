// Logins through authenticate: SHA-512 values written before argon2id verify and are replaced on
// the first login, weaker argon2id values move to the policy, every refusal reads the same, and
// stored strings survive export and import unchanged.

#include "authenticate.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "entity_test_support.h"
#include "export.h"
#include "hash.h"
#include "import.h"
#include "password_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

class AuthenticateTest : public ::testing::Test {
 protected:
  AuthBackend& backend() { return db_.backend(); }

  // Each seed gives a fixed id. An empty stored string leaves "pwhash" unset, which is how these
  // tests make a user with no password.
  uuid addUser(unsigned char seed, const std::string& name, const std::string& stored) {
    uuid id = fixedId(seed);
    class UserData user(id);
    user.setUserName(name);
    if (!stored.empty()) user.setPwHash(stored);
    User::create(backend(), &user);
    return id;
  }

  std::string storedOf(const uuid& id) {
    class UserData user(id);
    // The value 280 equals layout::kFirstRecord, where the record stream starts.
    size_t position = 280;
    User::info(backend(), user, position);
    return user.getPwHash();
  }

  Authentication login(const std::string& name, const std::string& password, const PasswordHasher& hasher) {
    return authenticate(backend(), domain_, name, password, sessions_, hasher);
  }

  // The message of a refused login, or "" when it succeeded.
  std::string refusal(const std::string& name, const std::string& password, const PasswordHasher& hasher) {
    try {
      login(name, password, hasher);
    } catch (const AuthBackendError& e) {
      return e.what();
    }
    return "";
  }

  TempDatabase db_;
  // The session manager that every login of this fixture writes into; some tests clear it between
  // two logins of the same user.
  LocalSession sessions_;
  uuid domain_ = fixedId(200);
  // The fixture's default policy. Tests build stronger or weaker hashers beside it to force an
  // upgrade or to avoid one.
  PasswordHasher hasher_{cheapPolicy()};
};

TEST_F(AuthenticateTest, Sha512ValueVerifiesAndIsUpgradedOnFirstLogin) {
  const std::string old = sha512Hex("old pw");
  uuid id = addUser(1, "ada", old);

  Authentication first = login("ada", "old pw", hasher_);
  ASSERT_NE(first.session, nullptr);
  EXPECT_TRUE(first.upgraded);
  EXPECT_EQ(first.userid, id);
  EXPECT_STREQ(first.session->getUsername(), "ada");
  uuid sid, uid, did;
  first.session->getUid(uid);
  first.session->getDid(did);
  EXPECT_EQ(uid, id);
  EXPECT_EQ(did, domain_);

  // The first login must have replaced the SHA-512 value with an argon2id value that the same
  // policy accepts with no further upgrade.
  std::string upgraded = storedOf(id);
  EXPECT_NE(upgraded, old);
  EXPECT_EQ(PasswordHasher::kindOf(upgraded), StoredPasswordKind::Argon2id);
  EXPECT_FALSE(hasher_.verify(upgraded, "old pw").needsUpgrade);

  // The next login verifies the new value and leaves it alone.
  sessions_.clear();
  Authentication second = login("ada", "old pw", hasher_);
  EXPECT_FALSE(second.upgraded);
  EXPECT_EQ(storedOf(id), upgraded);
  // After the upgrade, a wrong password is refused with the same text as every other refusal.
  EXPECT_EQ(refusal("ada", "other", hasher_), kAuthenticationFailed);
}

TEST_F(AuthenticateTest, WeakerArgon2idValueMovesToThePolicy) {
  // The value is hashed with cheapPolicy(256, 1). The stronger hasher's second argument is what
  // the ",t=2," check below finds in the replaced value.
  uuid id = addUser(1, "ada", PasswordHasher(cheapPolicy(256, 1)).hash("pw"));
  PasswordHasher stronger(cheapPolicy(256, 2));
  EXPECT_TRUE(login("ada", "pw", stronger).upgraded);
  EXPECT_NE(storedOf(id).find(",t=2,"), std::string::npos) << storedOf(id);
  EXPECT_FALSE(login("ada", "pw", stronger).upgraded);
  EXPECT_FALSE(login("ada", "pw", hasher_).upgraded);  // a weaker policy never downgrades
}

// An upgrade changes how the password is stored, not the password: the user's other live
// sessions stay. A change of the password still ends them.
TEST_F(AuthenticateTest, AnUpgradeOfTheStoredFormKeepsTheUsersLiveSessions) {
  const uuid id = addUser(1, "ada", PasswordHasher(cheapPolicy(256, 1)).hash("pw"));
  // Logging in with the policy that wrote the value leaves it as it is, so this first session is
  // made without an upgrade.
  const Authentication first = login("ada", "pw", PasswordHasher(cheapPolicy(256, 1)));
  ASSERT_FALSE(first.upgraded);
  uuid sid;
  first.session->getSid(sid);
  // This login upgrades the stored form; the first session's sid must still resolve afterwards.
  ASSERT_TRUE(login("ada", "pw", PasswordHasher(cheapPolicy(256, 2))).upgraded);
  EXPECT_NE(sessions_.getSession(sid), nullptr) << "an upgrade ended the user's session";

  class UserData user(id);
  size_t position = 280;
  User::info(backend(), user, position);
  user.setPwHash(hasher_.hash("another pw"));
  // A real change of password goes through User::edit, and the same sid must be gone after it.
  User::edit(backend(), user, position);
  EXPECT_EQ(sessions_.getSession(sid), nullptr) << "a change of password left the session";
}

// With the SHA-512 format chosen, a SHA-512 value counts as current: there is no upgrade and the
// stored bytes stay identical.
TEST_F(AuthenticateTest, Sha512PolicyLeavesSha512ValuesAsTheyAre) {
  PasswordPolicy policy = cheapPolicy();
  policy.format = PasswordFormat::Sha512;
  uuid id = addUser(1, "ada", sha512Hex("pw"));
  EXPECT_FALSE(login("ada", "pw", PasswordHasher(policy)).upgraded);
  EXPECT_EQ(storedOf(id), sha512Hex("pw"));
}

// Users that moved in with a value another system wrote log in with it, and leave argon2id behind.
TEST_F(AuthenticateTest, ForeignValuesLogInAndAreReplacedByArgon2id) {
  auto cryptValue = [](const char* setting, const char* password) {
    crypt_data data{};
    const char* out = crypt_rn(password, setting, &data, sizeof data);
    // crypt_rn writes into the caller's crypt_data and returns null on failure. A failure becomes
    // the empty string, which the assertion in the loop rejects.
    return std::string(out ? out : "");
  };
  struct Case {
    const char* name;
    std::string stored;
  };
  const Case cases[] = {{"yes", cryptValue("$y$j5T$kjJLqOt33smTDaeVLm2m4.$", "pw")},
                        {"sha", cryptValue("$6$rounds=1000$c2FsdHNhbHQ$", "pw")},
                        {"bcr", cryptValue("$2b$04$c2FsdHNhbHRzYWx0c2FsdH", "pw")},
                        {"md5", cryptValue("$1$c2FsdHNh$", "pw")}};
  // Two passes: more than the yescrypt value makes, so it moves as well.
  const PasswordHasher hasher(cheapPolicy(256, 2));
  // Each case gets its own seed and so its own id; the user name comes from the case.
  unsigned char seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_FALSE(c.stored.empty());
    uuid id = addUser(seed++, c.name, c.stored);
    // A password differing only in case is refused and must leave the foreign value untouched.
    // Only the right password triggers the replacement.
    EXPECT_EQ(refusal(c.name, "PW", hasher), kAuthenticationFailed);
    EXPECT_EQ(storedOf(id), c.stored);
    EXPECT_TRUE(login(c.name, "pw", hasher).upgraded);
    std::string upgraded = storedOf(id);
    EXPECT_EQ(PasswordHasher::kindOf(upgraded), StoredPasswordKind::Argon2id) << upgraded;
    // The upgrading login's session is cleared, and the repeat login must verify the new argon2id
    // value without another upgrade.
    sessions_.clear();
    EXPECT_FALSE(login(c.name, "pw", hasher).upgraded);
    EXPECT_EQ(storedOf(id), upgraded);
  }
}

TEST_F(AuthenticateTest, StrongerArgon2idValueIsKeptAtLogin) {
  PasswordPolicy strong = cheapPolicy(1024, 3);
  strong.parallelism = 4;
  const std::string stored = PasswordHasher(strong).hash("pw");
  uuid id = addUser(1, "ada", stored);
  // A value hashed with higher parameters than the fixture's policy verifies without an upgrade
  // and stays byte for byte.
  EXPECT_FALSE(login("ada", "pw", hasher_).upgraded);
  EXPECT_EQ(storedOf(id), stored);
}

// An administrator looking for why a user cannot log in sees the stored value's form, never the
// value nor the password.
TEST_F(AuthenticateTest, UnverifiableFormsAreReportedToTheDebugLogByFormOnly) {
  const std::string pbkdf2 = "$pbkdf2-sha256$29000$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", des = "abJnggxhB/yWI";
  addUser(1, "web", pbkdf2);
  addUser(2, "old", des);
  addUser(3, "nopw", "");
  std::vector<std::string> lines;
  // A copy of the fixture hasher, so the debug sink set here stays local to this test.
  PasswordHasher hasher = hasher_;
  hasher.setDebugLog([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(refusal("web", "secret", hasher), kAuthenticationFailed);
  EXPECT_EQ(refusal("old", "secret", hasher), kAuthenticationFailed);
  EXPECT_EQ(refusal("nopw", "", hasher), kAuthenticationFailed);
  // The user with no stored password is refused without a debug line, so only the two unusable
  // forms each write one line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "login of 'web' refused: its stored password is of no form that can be verified (unknown: $pbkdf2-sha256$)");
  EXPECT_EQ(lines[1], "login of 'old' refused: its stored password is of a form refused as too weak (descrypt)");
  // No line may hold part of either stored value or the password that was tried.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("c2Fsd"), std::string::npos);
    EXPECT_EQ(line.find("abJn"), std::string::npos);
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

// Whoever tries names must not learn which exist: every refusal is the same text.
TEST_F(AuthenticateTest, UnknownUserAndWrongPasswordGiveTheSameError) {
  addUser(1, "ada", hasher_.hash("pw"));
  addUser(2, "bob", "");                       // no password set
  addUser(3, "eve", "not a password hash");    // unusable stored value
  addUser(4, "old", sha512Hex("pw"));
  struct Case {
    const char* name;
    const char* password;
  };
  // Covered here: wrong and empty passwords, unknown and empty names, and a user with no password.
  // Also an unusable stored value tried as the password, a SHA-512 user with a wrong-case
  // password, and a name differing only in case.
  for (const Case& c : {Case{"ada", "wrong"}, Case{"ada", ""}, Case{"nobody", "pw"}, Case{"", "pw"}, Case{"bob", ""},
                        Case{"bob", "pw"}, Case{"eve", "not a password hash"}, Case{"old", "PW"}, Case{"ADA", "pw"}}) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    EXPECT_EQ(refusal(c.name, c.password, hasher_), kAuthenticationFailed);
  }
  // None of the refused logins may leave a session behind.
  std::vector<SessionInfo> live;
  sessions_.listSessions(live);
  EXPECT_TRUE(live.empty());
  // The same user still logs in with the right password after all those refusals.
  EXPECT_EQ(refusal("ada", "pw", hasher_), "");
}

TEST_F(AuthenticateTest, TwoUsersWithOnePasswordStoreDifferentValues) {
  // hash() gives a different string on each call with the same password, and both users still log
  // in.
  uuid a = addUser(1, "ada", hasher_.hash("shared"));
  uuid b = addUser(2, "bob", hasher_.hash("shared"));
  EXPECT_NE(storedOf(a), storedOf(b));
  EXPECT_NO_THROW(login("ada", "shared", hasher_));
  EXPECT_NO_THROW(login("bob", "shared", hasher_));
}

TEST_F(AuthenticateTest, ExportAndImportCarryStoredStringsUnchanged) {
  const std::string argon = hasher_.hash("pw"), old = sha512Hex("pw");
  uuid a = addUser(1, "ada", argon);
  uuid b = addUser(2, "bob", old);
  json_object* document = Export::toJson(backend());
  ASSERT_NE(document, nullptr);
  // The copy is a separate database file beside the fixture's own.
  AuthBackend copy(0, db_.sibling("copy.db"), "example.org");
  Import::fromJson(copy, document);
  // Drops the test's reference to the exported document once Import::fromJson has returned.
  json_object_put(document);

  // Both the argon2id string and the SHA-512 string must arrive in the copy unchanged.
  for (const auto& [id, stored] : {std::pair{a, argon}, std::pair{b, old}}) {
    class UserData user(id);
    size_t position = 280;
    User::info(copy, user, position);
    EXPECT_EQ(user.getPwHash(), stored);
  }
  LocalSession sessions;
  // In the copy, the argon2id value is current for hasher_, while the SHA-512 value is still
  // upgraded on its first login, as in the original.
  EXPECT_FALSE(authenticate(copy, domain_, "ada", "pw", sessions, hasher_).upgraded);
  EXPECT_TRUE(authenticate(copy, domain_, "bob", "pw", sessions, hasher_).upgraded);
}

}  // namespace
