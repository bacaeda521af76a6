// Stored values other systems wrote: every crypt(3) form of the system's libcrypt and the other
// argon2 types, made at test time with fresh salts (crypt_gensalt_rn and crypt_rn, libargon2,
// and Debian's mkpasswd where it is installed); their costs read from the value; the forms too
// weak to keep; costs beyond the limits refused without being run; names of unknown forms.

#include "password_forms.h"

#include <argon2.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "password_hasher.h"
#include "password_test_support.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

const std::string kPassword = "Correct Horse 9";

// crypt(3) of password under setting, through libcrypt directly.
std::string cryptWith(const std::string& setting, const std::string& password) {
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
  return out ? out : "";
}

// crypt(3) of password under a fresh setting of the given prefix and count.
std::string cryptValue(const char* prefix, unsigned long count, const std::string& password = kPassword) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  unsigned char entropy[16];
  EXPECT_EQ(RAND_bytes(entropy, sizeof entropy), 1);
  if (crypt_gensalt_rn(prefix, count, reinterpret_cast<const char*>(entropy), sizeof entropy, setting,
                       sizeof setting) == nullptr)
    return "";
  return cryptWith(setting, password);
}

std::string argonValue(argon2_type type, uint32_t m, uint32_t t, uint32_t p, const std::string& password = kPassword) {
  unsigned char salt[16];
  EXPECT_EQ(RAND_bytes(salt, sizeof salt), 1);
  char encoded[256];
  EXPECT_EQ(argon2_hash(t, m, p, password.data(), password.size(), salt, sizeof salt, nullptr, 32, encoded,
                        sizeof encoded, type, ARGON2_VERSION_13),
            ARGON2_OK);
  return encoded;
}

// mkpasswd's value of kPassword for a method, or "" when mkpasswd is not installed.
std::string mkpasswdValue(const std::string& method, const std::string& rounds) {
  if (access("/usr/bin/mkpasswd", X_OK) != 0) return "";
  std::string command = "printf '%s' '" + kPassword + "' | /usr/bin/mkpasswd --stdin -m " + method +
                        (rounds.empty() ? "" : " -R " + rounds);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[512] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Foreign {
  std::string label;
  std::string stored;
  StoredPasswordKind kind;
};

// One value of every accepted form, at cheap costs.
std::vector<Foreign> foreignValues() {
  std::vector<Foreign> values = {
      {"yescrypt", cryptValue("$y$", 1), StoredPasswordKind::Yescrypt},
      {"gost-yescrypt", cryptValue("$gy$", 1), StoredPasswordKind::GostYescrypt},
      // scrypt's smallest generated setting takes 32 MiB; N = 2^10, r = 1, p = 1 by hand.
      {"scrypt", cryptWith("$7$8/..../....c2FsdHNhbHQ", kPassword), StoredPasswordKind::Scrypt},
      {"bcrypt $2b$", cryptValue("$2b$", 4), StoredPasswordKind::Bcrypt},
      {"bcrypt $2y$", cryptValue("$2y$", 4), StoredPasswordKind::Bcrypt},
      {"bcrypt $2a$", cryptValue("$2a$", 4), StoredPasswordKind::Bcrypt},
      {"sha512crypt", cryptValue("$6$", 1000), StoredPasswordKind::Sha512Crypt},
      {"sha512crypt default rounds", cryptValue("$6$", 0), StoredPasswordKind::Sha512Crypt},
      {"sha256crypt", cryptValue("$5$", 1000), StoredPasswordKind::Sha256Crypt},
      {"sha1crypt", cryptValue("$sha1$", 1000), StoredPasswordKind::Sha1Crypt},
      {"sunmd5crypt", cryptWith("$md5,rounds=100$c2FsdHNh$", kPassword), StoredPasswordKind::SunMd5Crypt},
      {"md5crypt", cryptValue("$1$", 0), StoredPasswordKind::Md5Crypt},
      {"argon2i", argonValue(Argon2_i, 256, 2, 1), StoredPasswordKind::Argon2i},
      {"argon2d", argonValue(Argon2_d, 256, 2, 1), StoredPasswordKind::Argon2d},
  };
  for (auto [method, rounds, kind] : {std::tuple{"yescrypt", "1", StoredPasswordKind::Yescrypt},
                                      std::tuple{"sha512crypt", "", StoredPasswordKind::Sha512Crypt},
                                      std::tuple{"bcrypt", "4", StoredPasswordKind::Bcrypt},
                                      std::tuple{"md5crypt", "", StoredPasswordKind::Md5Crypt}}) {
    std::string value = mkpasswdValue(method, rounds);
    if (!value.empty()) values.push_back({std::string("mkpasswd ") + method, value, kind});
  }
  return values;
}

TEST(PasswordFormsTest, ForeignValuesVerifyAndMoveToArgon2id) {
  // Two passes: more than the cheap yescrypt values make, so they move to argon2id too.
  PasswordHasher hasher(cheapPolicy(256, 2));
  for (const Foreign& f : foreignValues()) {
    SCOPED_TRACE(f.label + ": " + f.stored);
    ASSERT_FALSE(f.stored.empty());
    EXPECT_EQ(PasswordHasher::kindOf(f.stored), f.kind);
    EXPECT_TRUE(PasswordHasher::isVerifiable(f.kind));

    PasswordCheck right = hasher.verify(f.stored, kPassword);
    EXPECT_TRUE(right.matched);
    EXPECT_TRUE(right.needsUpgrade);
    for (const std::string& wrong : {std::string("correct horse 9"), kPassword + "!", std::string(""),
                                     kPassword.substr(0, kPassword.size() - 1)}) {
      PasswordCheck check = hasher.verify(f.stored, wrong);
      EXPECT_FALSE(check.matched) << wrong;
      EXPECT_FALSE(check.needsUpgrade);
    }
    // crypt(3) reads a C string: a NUL must not cut the password short.
    EXPECT_FALSE(hasher.verify(f.stored, kPassword + std::string(1, '\0') + "tail").matched);

    std::string upgraded = hasher.upgrade(f.stored, kPassword);
    EXPECT_EQ(PasswordHasher::kindOf(upgraded), StoredPasswordKind::Argon2id) << upgraded;
    PasswordCheck after = hasher.verify(upgraded, kPassword);
    EXPECT_TRUE(after.matched);
    EXPECT_FALSE(after.needsUpgrade);
    EXPECT_FALSE(hasher.verify(upgraded, "correct horse 9").matched);
  }
}

// A host that writes SHA-512 for its peers keeps foreign values: unsalted SHA-512 is weaker.
TEST(PasswordFormsTest, Sha512PolicyVerifiesForeignValuesWithoutReplacingThem) {
  PasswordPolicy policy = cheapPolicy();
  policy.format = PasswordFormat::Sha512;
  PasswordHasher hasher(policy);
  std::string stored = cryptValue("$6$", 1000);
  PasswordCheck check = hasher.verify(stored, kPassword);
  EXPECT_TRUE(check.matched);
  EXPECT_FALSE(check.needsUpgrade);
  EXPECT_EQ(hasher.upgrade(stored, kPassword), stored);
}

TEST(PasswordFormsTest, DesCryptAndNtHashAreRefusedAsTooWeak) {
  PasswordHasher hasher(cheapPolicy());
  const std::vector<std::string> weak = {cryptValue("", 0), cryptValue("_", 725), cryptValue("$3$", 0)};
  for (const std::string& stored : weak) {
    SCOPED_TRACE(stored);
    ASSERT_FALSE(stored.empty());
    StoredPasswordKind kind = PasswordHasher::kindOf(stored);
    EXPECT_TRUE(PasswordHasher::isTooWeak(kind));
    EXPECT_FALSE(PasswordHasher::isVerifiable(kind));
    EXPECT_FALSE(hasher.verify(stored, kPassword).matched);
  }
  EXPECT_STREQ(PasswordHasher::kindName(PasswordHasher::kindOf(weak[0])), "descrypt");
  EXPECT_STREQ(PasswordHasher::kindName(PasswordHasher::kindOf(weak[1])), "descrypt");
  EXPECT_STREQ(PasswordHasher::kindName(PasswordHasher::kindOf(weak[2])), "nt");
}

// The cost part of each form, read as libcrypt's own settings write it.
TEST(PasswordFormsTest, CostsAreReadFromTheValue) {
  using password_forms::Cost;
  for (unsigned long count : {1ul, 5ul, 11ul}) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$y$", count, nullptr, 0, setting, sizeof setting), nullptr);
    Cost cost;
    ASSERT_TRUE(password_forms::parseCryptCost(std::string(setting) + "$", cost)) << setting;
    // yescrypt's count c asks for 2^(c+9) KiB (N blocks of r x 128 bytes): 16 MiB at the default 5.
    EXPECT_EQ(cost.memoryKiB, uint64_t{1} << (count + 9)) << setting;
    EXPECT_EQ(cost.passes, 1u);
    EXPECT_EQ(cost.lanes, 1u);
  }
  struct Case {
    const char* stored;
    uint64_t memoryKiB;
    uint32_t passes, lanes, log2Rounds;
    uint64_t rounds;
  };
  const Case cases[] = {
      {"$y$j9T$salt$hash", 16384, 1, 1, 0, 0},
      {"$y$j9T./$salt$hash", 16384, 1, 3, 0, 0},   // mask 1: p (3, stored above its minimum 2)
      {"$y$j9T//$salt$hash", 16384, 2, 1, 0, 0},   // mask 2: t = 2
      {"$y$j9T0//$salt$hash", 16384, 2, 3, 0, 0},  // mask 3: both
      {"$gy$j8T$salt$hash", 8192, 1, 1, 0, 0},
      {"$7$CU..../....salt$hash", 65536, 2, 1, 0, 0},
      {"$7$8/..../....salt$", 128, 2, 1, 0, 0},
      {"$7$8/....0....salt$", 128, 4, 1, 0, 0},      // p = 2 runs twice
      {"$2b$12$abc", 0, 0, 0, 12, 0},
      {"$6$rounds=656000$salt$hash", 0, 0, 0, 0, 656000},
      {"$5$salt$hash", 0, 0, 0, 0, 5000},
      {"$sha1$48000$salt$hash", 0, 0, 0, 0, 48000},
      {"$md5,rounds=904$salt$$hash", 0, 0, 0, 0, 5000},
      {"$md5$salt$$hash", 0, 0, 0, 0, 4096},
      {"$1$salt$hash", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Cost cost;
    ASSERT_TRUE(password_forms::parseCryptCost(c.stored, cost));
    EXPECT_EQ(cost.memoryKiB, c.memoryKiB);
    EXPECT_EQ(cost.passes, c.passes);
    EXPECT_EQ(cost.lanes, c.lanes);
    EXPECT_EQ(cost.log2Rounds, c.log2Rounds);
    EXPECT_EQ(cost.rounds, c.rounds);
  }
  // The yescrypt settings with p and t above are ones libcrypt runs.
  EXPECT_FALSE(cryptWith("$y$j7T0//$kjJLqOt33smTDaeVLm2m4.$", kPassword).empty());
  for (const char* bad : {"$y$", "$y$j$", "$y$j9T~$s$h", "$y$j9T5$s$h", "$7$C$", "$7$CU..$", "$2b$1$x",
                          "$2b$x1$", "$6$rounds=$s$h", "$6$rounds=12x$s", "$sha1$$s", "$md5,rounds=$s", "$md5x"}) {
    Cost cost;
    EXPECT_FALSE(password_forms::parseCryptCost(bad, cost)) << bad;
  }
}

// A stored value names its own cost; one from an import or a peer could ask for hours. Values
// beyond the policy's limits are refused before libcrypt runs: the table's worst would take
// minutes each if they were run.
TEST(PasswordFormsTest, CostsBeyondTheLimitsAreRefusedUnrun) {
  PasswordHasher hasher(cheapPolicy());
  const std::string tail = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0";
  for (std::string stored : {"$2b$31$" + tail, "$2y$17$" + tail, "$6$rounds=999999999$salt$" + tail,
                             "$5$rounds=10000001$salt$" + tail, "$sha1$4294967295$salt$" + tail,
                             "$md5,rounds=4294967295$salt$$" + tail, "$y$jGT$salt$" + tail, "$y$jZT$salt$" + tail,
                             "$y$j9T/~~~~~$salt$" + tail, "$7$Z/..../....salt$" + tail,
                             "$7$C/..../zzzzzsalt$" + tail, "$y$j9T.z$salt$" + tail}) {
    SCOPED_TRACE(stored);
    PasswordCheck check;
    EXPECT_NO_THROW(check = hasher.verify(stored, kPassword));
    EXPECT_FALSE(check.matched);
  }
  // The debug log says which form and why, never the value.
  std::vector<std::string> lines;
  PasswordHasher logging = hasher;
  logging.setDebugLog([&](const std::string& line) { lines.push_back(line); });
  logging.verify("$2y$17$" + tail, kPassword);
  logging.verify("$y$jZT$salt$" + tail, kPassword);
  logging.verify("$6$rounds=12x$salt$" + tail, kPassword);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "a stored bcrypt value was refused without verifying: a bcrypt cost above the limit",
                       "a stored yescrypt value was refused without verifying: more memory than the limit",
                       "a stored sha512crypt value was refused without verifying: it is malformed"}));

  // Limits lowered below real values: the right password is refused too.
  struct Case {
    std::string stored;
    PasswordPolicy policy;
  };
  PasswordPolicy bcrypt = cheapPolicy(), rounds = cheapPolicy(), memory = cheapPolicy(), lanes = cheapPolicy();
  bcrypt.maxBcryptCost = 4;
  rounds.maxCryptRounds = 1999;
  memory.maxMemoryKiB = 1024;
  lanes.maxParallelism = 2;
  for (const Case& c : {Case{cryptValue("$2b$", 5), bcrypt}, Case{cryptValue("$6$", 2000), rounds},
                        Case{cryptValue("$y$", 3), memory}, Case{argonValue(Argon2_i, 256, 1, 4), lanes}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_TRUE(PasswordHasher(cheapPolicy()).verify(c.stored, kPassword).matched);
    EXPECT_FALSE(PasswordHasher(c.policy).verify(c.stored, kPassword).matched);
  }
}

TEST(PasswordFormsTest, UnknownFormsAreNamedWithoutShowingTheValue) {
  struct Case {
    std::string stored, form;
  };
  for (const Case& c : {Case{"$pbkdf2-sha256$29000$c2FsdA$aGFzaA", "unknown: $pbkdf2-sha256$"},
                        Case{"$argon2$v=19$x", "unknown: $argon2$"}, Case{"{SSHA}c2VjcmV0", "unknown: no prefix"},
                        Case{"5f4dcc3b5aa765d61d8327deb882cf99", "unknown: hex, 32 characters"},
                        Case{"hunter2", "unknown: no prefix"}, Case{"$averyveryverylongname$x", "unknown: no prefix"},
                        Case{"$has space$x", "unknown: no prefix"}, Case{"$y$j9T$s$h", "yescrypt"},
                        Case{"", "none"}, Case{sha512Hex("x"), "sha512"}}) {
    EXPECT_EQ(PasswordHasher::formName(c.stored), c.form) << c.stored;
    EXPECT_EQ(PasswordHasher::formName(c.stored).find("c2Vj"), std::string::npos);
  }
}

}  // namespace
