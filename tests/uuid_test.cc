// The uuid value type: nil id, text form, parsing, generation, comparison and hashing.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel_uuid.h"

namespace ostrel {
namespace {

// The canonical text of kBytes; the tests below check that each converts to the other.
const char kText[] = "00112233-4455-6677-8899-aabbccddeeff";
const unsigned char kBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Checks layout and character set only: 36 characters, hyphens at 8, 13, 18 and 23 (groups of
// 8-4-4-4-12 hex digits) and lower-case hex everywhere else.
bool isCanonicalText(const char* text) {
  if (std::strlen(text) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    // Upper-case digits fail here, so generated ids must also be written in lower case.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(UuidTest, DefaultIsNil) {
  uuid id;
  EXPECT_TRUE(id.empty());
  EXPECT_STREQ(id.c_str(), "00000000-0000-0000-0000-000000000000");
  const unsigned char zeros[16] = {};
  // operator== takes a pointer to 16 raw bytes as well as another uuid.
  EXPECT_TRUE(id == zeros);
}

TEST(UuidTest, TextAndBytesAgree) {
  uuid fromBytes(kBytes);
  EXPECT_STREQ(fromBytes.c_str(), kText);
  EXPECT_FALSE(fromBytes.empty());
  EXPECT_EQ(std::memcmp(fromBytes.data(), kBytes, 16), 0);

  uuid parsed;
  ASSERT_TRUE(parsed.parse(kText));
  EXPECT_EQ(parsed, fromBytes);
  EXPECT_EQ(uuid(std::string(kText)), fromBytes);

  // Upper-case text is read, and always written back in lower case.
  ASSERT_TRUE(parsed.parse("00112233-4455-6677-8899-AABBCCDDEEFF"));
  EXPECT_STREQ(parsed.c_str(), kText);
}

TEST(UuidTest, BadTextLeavesTheIdUnchanged) {
  // Each entry fails on one point: length, stray spaces, hyphen count or place, a non-hex
  // character or an embedded NUL.
  const std::string bad[] = {
      "",
      "00112233-4455-6677-8899-aabbccddeef",    // 35 characters
      "00112233-4455-6677-8899-aabbccddeeff0",  // 37 characters
      "00112233-4455-6677-8899-aabbccddeeff ",
      " 00112233-4455-6677-8899-aabbccddeef",
      "0011223344556677-8899-aabbccddeeff",     // hyphen missing
      "001122334-455-6677-8899-aabbccddeeff",   // hyphen moved
      "00112233_4455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeefg",   // not hexadecimal
      "0x112233-4455-6677-8899-aabbccddeeff",
      std::string("00112233-4455-6677-8899-aabbccdd\0eff", 36),
      "{0112233-4455-6677-8899-aabbccddeef}",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    uuid id;
    // The id starts generated and not nil, so an id left unchanged can be told apart from one
    // reset to nil.
    id.generate();
    const uuid before = id;
    const std::string beforeText = id.c_str();
    EXPECT_FALSE(id.parse(text));
    EXPECT_EQ(id, before);
    EXPECT_EQ(id.c_str(), beforeText);
    // Built from bad text, an id comes out nil and does not throw.
    EXPECT_TRUE(uuid(text).empty());
  }
}

TEST(UuidTest, GeneratedIdsAreDistinctCanonicalAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    uuid id;
    id.generate();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(isCanonicalText(id.c_str())) << id.c_str();
    // insert returns false as its second value when the text is already in the set, so any repeat
    // among the 1000 ids fails.
    EXPECT_TRUE(seen.insert(id.c_str()).second) << "repeated " << id.c_str();

    uuid again;
    ASSERT_TRUE(again.parse(id.c_str()));
    EXPECT_EQ(again, id);
    EXPECT_STREQ(again.c_str(), id.c_str());
    EXPECT_TRUE(again == id.data());
  }
}

TEST(UuidTest, CopiesAreIndependentAndClearMakesNil) {
  uuid original(kBytes);
  uuid copy = original;
  // Generating into the copy must not touch the original's bytes or text.
  copy.generate();
  EXPECT_STREQ(original.c_str(), kText);
  EXPECT_NE(copy, original);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_STREQ(copy.c_str(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, EqualityWithRawBytes) {
  uuid id(kBytes);
  unsigned char other[16];
  std::memcpy(other, kBytes, 16);
  EXPECT_TRUE(id == other);
  other[15] ^= 1;
  EXPECT_FALSE(id == other);
  other[15] ^= 1;
  // Changing the top bit of the first byte shows that every byte takes part in the comparison.
  other[0] ^= 0x80;
  EXPECT_FALSE(id == other);
  // A null pointer compares unequal rather than being read.
  EXPECT_FALSE(id == static_cast<const unsigned char*>(nullptr));
}

TEST(UuidTest, OrderingFollowsTheBytes) {
  unsigned char low[16] = {}, high[16] = {};
  high[0] = 1;
  // low is 00…ff and high is 01 00…00; the order goes byte by byte from the first, so low < high.
  low[15] = 0xff;  // a later byte does not outweigh an earlier one
  uuid a(low), b(high);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(uuid() < a);

  // The second a is a duplicate, so four values give three elements, with nil first because all
  // its bytes are zero.
  std::set<uuid> ordered{b, a, uuid(), a};
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_TRUE(ordered.begin()->empty());
  EXPECT_EQ(*ordered.rbegin(), b);
}

TEST(UuidTest, UsableAsUnorderedMapKey) {
  std::unordered_map<uuid, int> map;
  std::vector<uuid> ids(200);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i].generate();
    map[ids[i]] = static_cast<int>(i);
  }
  ASSERT_EQ(map.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The key is rebuilt from text, so lookup depends on the id's value, not on which object is
    // used.
    auto found = map.find(uuid(std::string(ids[i].c_str())));
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->second, static_cast<int>(i));
  }
  // Nil was never inserted, so this shows that nil is not a match for everything.
  EXPECT_EQ(map.count(uuid()), 0u);
  EXPECT_EQ(std::hash<uuid>()(uuid(kBytes)), std::hash<uuid>()(uuid(std::string(kText))));
}

}  // namespace
}  // namespace ostrel
