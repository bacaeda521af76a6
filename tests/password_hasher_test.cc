// Password storage: argon2id through the linked reference library (RFC 9106 and the reference
// implementation's own PHC strings), salts, SHA-512 values written before argon2id, upgrade
// decisions, and stored values that are malformed, truncated, tampered with or too costly.
// Tests use a cheap policy unless the default itself is the point.

#include "password_hasher.h"

#include <argon2.h>
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "exception.h"
#include "hash.h"
#include "password_test_support.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// RFC 9106, section 5.3: argon2id with secret and associated data. The hasher uses neither, so
// the vector is run through the library the hasher links; the reference strings below then run
// through the hasher itself.
TEST(PasswordHasherTest, LinkedLibraryGivesTheRfc9106Argon2idTag) {
  unsigned char password[32], salt[16], secret[8], ad[12], tag[32];
  std::memset(password, 0x01, sizeof password);
  std::memset(salt, 0x02, sizeof salt);
  std::memset(secret, 0x03, sizeof secret);
  std::memset(ad, 0x04, sizeof ad);
  argon2_context ctx{};
  ctx.out = tag;
  ctx.outlen = sizeof tag;
  ctx.pwd = password;
  ctx.pwdlen = sizeof password;
  ctx.salt = salt;
  ctx.saltlen = sizeof salt;
  ctx.secret = secret;
  ctx.secretlen = sizeof secret;
  ctx.ad = ad;
  ctx.adlen = sizeof ad;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
  EXPECT_EQ(toHex(tag, sizeof tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

struct ReferenceString {
  const char* phc;
  const char* tagHex;  // the raw tag of the reference test set
};

// The reference implementation's argon2id test strings for password "password", salt "somesalt"
// (its cases with 256 KiB of memory; the larger ones only cost time).
const ReferenceString kReference[] = {
    {"$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
     "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe"},
    {"$argon2id$v=19$m=256,t=2,p=2$c29tZXNhbHQ$bQk8UB/VmZZF4Oo79iDXuL5/0ttZwg2f/5U52iv1cDc",
     "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037"},
};

TEST(PasswordHasherTest, ReferenceStringsVerifyThroughTheHasher) {
  PasswordHasher hasher(cheapPolicy());
  for (const ReferenceString& ref : kReference) {
    SCOPED_TRACE(ref.phc);
    PasswordCheck good = hasher.verify(ref.phc, "password");
    EXPECT_TRUE(good.matched);
    // An 8-byte salt is below what the hasher writes: the value asks to be replaced.
    EXPECT_TRUE(good.needsUpgrade);
    EXPECT_FALSE(hasher.verify(ref.phc, "passwore").matched);
    EXPECT_FALSE(hasher.verify(ref.phc, "").matched);

    // The string's hash field is the reference tag.
    unsigned char tag[32];
    std::string phc = ref.phc;
    std::string params = phc.substr(0, phc.rfind('$'));
    uint32_t m = 0, t = 0, p = 0;
    ASSERT_EQ(std::sscanf(params.c_str(), "$argon2id$v=19$m=%u,t=%u,p=%u$", &m, &t, &p), 3);
    ASSERT_EQ(argon2id_hash_raw(t, m, p, "password", 8, "somesalt", 8, tag, sizeof tag), ARGON2_OK);
    EXPECT_EQ(toHex(tag, sizeof tag), ref.tagHex);
  }
}

TEST(PasswordHasherTest, HashIsAPhcStringUnderThePolicyThatVerifies) {
  PasswordHasher hasher(cheapPolicy(512, 2));
  std::string stored = hasher.hash("correct horse");
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\$argon2id\$v=19\$m=512,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << stored;
  PasswordCheck check = hasher.verify(stored, "correct horse");
  EXPECT_TRUE(check.matched);
  EXPECT_FALSE(check.needsUpgrade);
  EXPECT_FALSE(hasher.verify(stored, "correct horsf").matched);
  EXPECT_FALSE(hasher.verify(stored, "correct horse ").matched);
  EXPECT_EQ(PasswordHasher::kindOf(stored), StoredPasswordKind::Argon2id);
}

// Unsalted values made two users with one password look alike; salted ones never do.
TEST(PasswordHasherTest, SamePasswordTwiceGivesDifferentStrings) {
  PasswordHasher hasher(cheapPolicy());
  std::string first = hasher.hash("same password"), second = hasher.hash("same password");
  EXPECT_NE(first, second);
  EXPECT_NE(first.substr(0, first.rfind('$')), second.substr(0, second.rfind('$')));  // the salts differ
  EXPECT_TRUE(hasher.verify(first, "same password").matched);
  EXPECT_TRUE(hasher.verify(second, "same password").matched);
}

TEST(PasswordHasherTest, DefaultPolicyIsTheOwaspArgon2idRecommendation) {
  PasswordHasher hasher;
  EXPECT_EQ(hasher.policy().format, PasswordFormat::Argon2id);
  EXPECT_EQ(hasher.policy().memoryKiB, 19456u);
  EXPECT_EQ(hasher.policy().iterations, 2u);
  EXPECT_EQ(hasher.policy().parallelism, 1u);
  std::string stored = hasher.hash("pw");
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
  PasswordCheck check = hasher.verify(stored, "pw");
  EXPECT_TRUE(check.matched);
  EXPECT_FALSE(check.needsUpgrade);
}

TEST(PasswordHasherTest, Sha512ValuesWrittenBeforeVerifyAndAskForAnUpgrade) {
  PasswordHasher hasher(cheapPolicy());
  std::string old = sha512Hex("old secret");
  PasswordCheck check = hasher.verify(old, "old secret");
  EXPECT_TRUE(check.matched);
  EXPECT_TRUE(check.needsUpgrade);
  std::string upper = old;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hasher.verify(upper, "old secret").matched);
  PasswordCheck wrong = hasher.verify(old, "old secreT");
  EXPECT_FALSE(wrong.matched);
  EXPECT_FALSE(wrong.needsUpgrade);  // nothing is said about a value whose password is not known
  EXPECT_FALSE(hasher.verify(old.substr(0, 127), "old secret").matched);
}

// A host whose peers read only SHA-512 keeps writing it, and argon2id values still verify.
TEST(PasswordHasherTest, Sha512FormatWritesHashHexAndNeverUpgrades) {
  PasswordPolicy policy = cheapPolicy();
  policy.format = PasswordFormat::Sha512;
  PasswordHasher hasher(policy);
  EXPECT_EQ(hasher.hash("pw"), sha512Hex("pw"));
  PasswordCheck check = hasher.verify(sha512Hex("pw"), "pw");
  EXPECT_TRUE(check.matched);
  EXPECT_FALSE(check.needsUpgrade);
  std::string argon = PasswordHasher(cheapPolicy()).hash("pw");
  check = hasher.verify(argon, "pw");
  EXPECT_TRUE(check.matched);
  EXPECT_FALSE(check.needsUpgrade);
}

TEST(PasswordHasherTest, WeakerArgon2idParametersAskForAnUpgrade) {
  std::string stored = PasswordHasher(cheapPolicy(256, 2)).hash("pw");
  struct Case {
    uint32_t memoryKiB, iterations;
    bool upgrade;
  };
  for (const Case& c : {Case{256, 2, false}, Case{128, 1, false}, Case{512, 2, true}, Case{256, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.memoryKiB) + "," + std::to_string(c.iterations));
    PasswordCheck check = PasswordHasher(cheapPolicy(c.memoryKiB, c.iterations)).verify(stored, "pw");
    EXPECT_TRUE(check.matched);
    EXPECT_EQ(check.needsUpgrade, c.upgrade);
  }
  // An argon2id value of the older version 16 of the algorithm.
  char old[128];
  ASSERT_EQ(argon2_hash(1, 256, 1, "pw", 2, "saltsaltsaltsalt", 16, nullptr, 32, old, sizeof old, Argon2_id,
                        ARGON2_VERSION_10),
            ARGON2_OK);
  PasswordCheck check = PasswordHasher(cheapPolicy()).verify(old, "pw");
  EXPECT_TRUE(check.matched) << old;
  EXPECT_TRUE(check.needsUpgrade);
}

// An upgrade only ever raises a cost: a stored argon2id value at least as strong as the policy
// in every parameter is kept, and one weaker in some parameter is replaced by one that keeps
// the stored value's higher parameters.
TEST(PasswordHasherTest, StrongerArgon2idValuesAreKeptAndUpgradesNeverLowerACost) {
  PasswordHasher hasher(cheapPolicy(256, 2));
  struct Case {
    const char* label;
    uint32_t m, t, p;
    bool upgrade;
    const char* after;  // parameters of the replacement
  };
  const Case cases[] = {
      {"as the policy", 256, 2, 1, false, ""},
      {"stronger in memory", 1024, 2, 1, false, ""},
      {"stronger in time", 256, 3, 1, false, ""},
      {"more lanes", 256, 2, 4, false, ""},
      {"stronger in all", 512, 3, 2, false, ""},
      {"more memory, less time", 1024, 1, 1, true, "m=1024,t=2,p=1"},
      {"more lanes, less memory", 128, 2, 2, true, "m=256,t=2,p=2"},
      {"weaker in all", 128, 1, 1, true, "m=256,t=2,p=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PasswordPolicy made = cheapPolicy(c.m, c.t);
    made.parallelism = c.p;
    std::string stored = PasswordHasher(made).hash("pw");
    PasswordCheck check = hasher.verify(stored, "pw");
    EXPECT_TRUE(check.matched);
    EXPECT_EQ(check.needsUpgrade, c.upgrade);
    if (!c.upgrade) continue;
    std::string upgraded = hasher.upgrade(stored, "pw");
    EXPECT_EQ(upgraded.rfind(std::string("$argon2id$v=19$") + c.after + "$", 0), 0u) << upgraded;
    EXPECT_TRUE(hasher.verify(upgraded, "pw").matched);
    EXPECT_FALSE(hasher.verify(upgraded, "pw").needsUpgrade);
  }
  // A stronger value of another argon2 type moves to argon2id at its own parameters.
  char argon2i[256];
  ASSERT_EQ(argon2_hash(3, 1024, 2, "pw", 2, "saltsaltsaltsalt", 16, nullptr, 32, argon2i, sizeof argon2i, Argon2_i,
                        ARGON2_VERSION_13),
            ARGON2_OK);
  EXPECT_TRUE(hasher.verify(argon2i, "pw").needsUpgrade);
  EXPECT_EQ(hasher.upgrade(argon2i, "pw").rfind("$argon2id$v=19$m=1024,t=3,p=2$", 0), 0u);
}

// yescrypt is kept when it holds at least the policy's memory for at least its passes.
TEST(PasswordHasherTest, StrongerYescryptValuesAreKept) {
  auto yescrypt = [](const char* setting) {
    crypt_data data{};
    const char* out = crypt_rn("pw", setting, &data, sizeof data);
    return std::string(out ? out : "");
  };
  PasswordHasher hasher(cheapPolicy(2048, 1));
  // N = 2^10, r = 32: 4 MiB; with mask 2, t = 2.
  std::string strong = yescrypt("$y$j7T//$kjJLqOt33smTDaeVLm2m4.$");
  ASSERT_FALSE(strong.empty());
  PasswordCheck check = hasher.verify(strong, "pw");
  EXPECT_TRUE(check.matched);
  EXPECT_FALSE(check.needsUpgrade);
  // Under a policy that asks for more time, it moves to argon2id with its own 4 MiB kept.
  PasswordHasher longer(cheapPolicy(2048, 3));
  EXPECT_TRUE(longer.verify(strong, "pw").needsUpgrade);
  EXPECT_EQ(longer.upgrade(strong, "pw").rfind("$argon2id$v=19$m=4096,t=3,p=1$", 0), 0u);
  // 1 MiB is below the policy's memory.
  std::string small = yescrypt("$y$j5T$kjJLqOt33smTDaeVLm2m4.$");
  ASSERT_FALSE(small.empty());
  EXPECT_TRUE(hasher.verify(small, "pw").needsUpgrade);
  EXPECT_EQ(hasher.upgrade(small, "pw").rfind("$argon2id$v=19$m=2048,t=1,p=1$", 0), 0u);
}

// Every prefix, every one-character change and a table of hand-made faults of a valid string
// are non-matches, and none of them throws.
TEST(PasswordHasherTest, TamperedOrTruncatedStringsFailCleanly) {
  PasswordHasher hasher(cheapPolicy());
  const std::string good = hasher.hash("pw");
  ASSERT_TRUE(hasher.verify(good, "pw").matched);
  std::vector<std::string> bad;
  for (size_t len = 0; len < good.size(); ++len) bad.push_back(good.substr(0, len));
  for (size_t at = 0; at < good.size(); ++at) {
    std::string changed = good;
    changed[at] = changed[at] == 'B' ? 'C' : 'B';
    bad.push_back(changed);
  }
  const std::string salt = "c29tZXNhbHRzb21lc2FsdA", tag = "nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
  for (std::string fault : {"$argon2id$v=19$m=0,t=1,p=1$", "$argon2id$v=19$m=256,t=0,p=1$",
                            "$argon2id$v=19$m=256,t=1,p=0$", "$argon2id$v=19$m=0256,t=1,p=1$",
                            "$argon2id$v=19$m=-256,t=1,p=1$", "$argon2id$v=19$m=+256,t=1,p=1$",
                            "$argon2id$v=20$m=256,t=1,p=1$", "$argon2id$m=256,t=1,p=1$",
                            "$argon2id$v=19$t=1,m=256,p=1$", "$argon2id$v=19$m=256,t=1,p=1,x=2$",
                            "$argon2id$v=19$m=99999999999,t=1,p=1$", "$argon2id$v=19$m=256,t=1,p=1$$",
                            "$argon2i$v=19$m=256,t=1,p=1$", "$argon2id$v=19$m=256, t=1,p=1$"})
    bad.push_back(fault + salt + "$" + tag);
  std::string prefix = "$argon2id$v=19$m=256,t=1,p=1$";
  bad.push_back(prefix + salt + "$" + tag + "=");
  bad.push_back(prefix + salt + "$" + tag + "$");
  bad.push_back(prefix + salt + "$" + tag + " ");
  bad.push_back(prefix + salt + "$" + std::string("nf65\0EOgLrQMR", 13));
  bad.push_back(prefix + "c29t$" + tag);          // a 3-byte salt
  bad.push_back(prefix + salt + "$" + "nf65");    // a 3-byte hash
  bad.push_back(prefix + salt + "$" + "nf65E");   // base64 of no whole length
  bad.push_back(prefix + salt + "$" + std::string(4000, 'A'));
  bad.push_back(std::string(127, 'a'));
  bad.push_back(std::string(128, 'g'));
  bad.push_back("plain text password");
  for (const std::string& stored : bad) {
    SCOPED_TRACE(stored);
    PasswordCheck check;
    EXPECT_NO_THROW(check = hasher.verify(stored, "pw"));
    EXPECT_FALSE(check.matched);
    EXPECT_FALSE(check.needsUpgrade);
  }
}

// A stored value names its own cost; one from an import could ask for terabytes, years or a
// million threads. Such values are refused before any memory is taken.
TEST(PasswordHasherTest, StoredCostBeyondThePolicyLimitsIsRefusedUnverified) {
  PasswordHasher hasher(cheapPolicy());
  const std::string tail = "$c29tZXNhbHRzb21lc2FsdA$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
  for (const char* params : {"m=4294967295,t=1,p=1", "m=1048577,t=1,p=1", "m=1048576,t=5,p=1",
                             "m=262144,t=4294967295,p=1", "m=4294967295,t=1,p=16777215", "m=1024,t=1,p=17"}) {
    SCOPED_TRACE(params);
    PasswordCheck check;
    EXPECT_NO_THROW(check = hasher.verify(std::string("$argon2id$v=19$") + params + tail, "password"));
    EXPECT_FALSE(check.matched);
  }
}

TEST(PasswordHasherTest, PolicyArgon2idCannotRunIsRefused) {
  struct Case {
    uint32_t m, t, p;
  };
  for (const Case& c : {Case{256, 0, 1}, Case{256, 1, 0}, Case{4, 1, 1}, Case{64, 1, 16}, Case{1u << 21, 1, 1},
                        Case{1u << 20, 8, 1}, Case{1024, 1, 17}}) {
    PasswordPolicy policy = cheapPolicy(c.m, c.t);
    policy.parallelism = c.p;
    try {
      PasswordHasher hasher(policy);
      ADD_FAILURE() << "accepted m=" << c.m << " t=" << c.t << " p=" << c.p;
    } catch (const AuthBackendError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("password policy: ", 0), 0u) << e.what();
    }
  }
}

TEST(PasswordHasherTest, DummyHashCostsAVerificationAndNeverMatches) {
  PasswordHasher hasher(cheapPolicy(512, 2));
  std::string dummy = hasher.dummyHash();
  EXPECT_EQ(dummy.rfind("$argon2id$v=19$m=512,t=2,p=1$", 0), 0u) << dummy;
  EXPECT_EQ(PasswordHasher::kindOf(dummy), StoredPasswordKind::Argon2id);
  for (const char* password : {"", "pw", "password"}) EXPECT_FALSE(hasher.verify(dummy, password).matched);

  PasswordPolicy sha = cheapPolicy();
  sha.format = PasswordFormat::Sha512;
  std::string shaDummy = PasswordHasher(sha).dummyHash();
  EXPECT_EQ(PasswordHasher::kindOf(shaDummy), StoredPasswordKind::Sha512);
  EXPECT_FALSE(PasswordHasher(sha).verify(shaDummy, "").matched);
}

TEST(PasswordHasherTest, KindOfStoredValues) {
  struct Case {
    std::string stored;
    StoredPasswordKind kind;
    const char* name;
  };
  const Case cases[] = {
      {"", StoredPasswordKind::None, "none"},
      {sha512Hex("x"), StoredPasswordKind::Sha512, "sha512"},
      {kReference[0].phc, StoredPasswordKind::Argon2id, "argon2id"},
      {"$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$x", StoredPasswordKind::Argon2i, "argon2i"},
      {"$argon2x$v=19$m=256,t=2,p=1$c29tZXNhbHQ$x", StoredPasswordKind::Unknown, "unknown"},
      {std::string(129, 'a'), StoredPasswordKind::Unknown, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordHasher::kindOf(c.stored), c.kind) << c.stored;
    EXPECT_STREQ(PasswordHasher::kindName(c.kind), c.name);
  }
}

}  // namespace
