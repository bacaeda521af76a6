// The session block format and session group ids: exact bytes, round trips, every truncation
// and every hostile count.

#include <gtest/gtest.h>

#include <cstring>

#include "clock.h"
#include "session_block.h"

namespace ostrel {
namespace {

// Byte i of the id is first + i, cast back to unsigned char, so idOf(0x10) holds 0x10 through
// 0x1F; ids built from 0x10, 0x20, 0x30 … never share a byte pattern.
uuid idOf(unsigned char first) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(first + i);
  return uuid(b);
}

// created_at starts at -1 and ok at false so a test can tell whether deserialize wrote them;
// EveryTruncatedLength expects 0 on every cut, refused ones included.
struct Decoded {
  uuid sid, uid, did;
  std::vector<uuid> members;
  std::string username;
  std::vector<std::pair<uuid, bool>> results;
  int64_t created_at = -1;
  bool ok = false;
};

Decoded decode(const std::vector<unsigned char>& block) {
  Decoded d;
  d.ok = SessionBlock::deserialize(block, d.sid, d.uid, d.did, d.members, d.username, d.results, d.created_at);
  return d;
}

// A record with two members, a name and three policy results.
std::unique_ptr<SessionData> fullRecord() {
  // Session, user and domain ids come from 0x10, 0x20 and 0x30, the two members from 0x40 and
  // 0x50; FieldsSitAtTheirOffsets and the truncation tests rely on these sizes (2 members, a
  // 5-byte name, 3 results).
  auto r = std::make_unique<SessionData>(idOf(0x10), idOf(0x20), idOf(0x30), std::vector<uuid>{idOf(0x40), idOf(0x50)});
  r->_username = "alice";
  r->setGPOResults({{idOf(0x60), true}, {idOf(0x70), false}, {idOf(0x80), true}});
  return r;
}

TEST(SessionGroupId, FixedSessionIdMapsToKnownGroup) {
  const uuid sid = idOf(0x00);
  // The expected group id is the hash of 17 bytes, a 0xFF marker followed by the 16 session id
  // bytes, as the hashUuids check below confirms.
  EXPECT_EQ(sidGroupId(sid), 0x38c58a2040d6b4b3ULL);
  EXPECT_EQ(sidGroupId(sid), 0x38c58a2040d6b4b3ULL);  // from the cache this time
  unsigned char input[17] = {0xFF};
  std::memcpy(input + 1, sid.data(), 16);
  EXPECT_EQ(hashUuids(input, 17), 0x38c58a2040d6b4b3ULL);
  EXPECT_NE(sidGroupId(idOf(0x01)), sidGroupId(sid));
}

TEST(SessionGroupId, CacheKeyIsFnv1aOfBothRanges) {
  // Both ranges empty yields the FNV-1a 64-bit offset basis; feeding "a" then "b" equals feeding
  // "ab", so the two ranges hash as one concatenated stream.
  EXPECT_EQ(simpleCacheKey(nullptr, 0, nullptr, 0), 0xcbf29ce484222325ULL);
  const unsigned char a[] = {'a'};
  EXPECT_EQ(simpleCacheKey(a, 1, nullptr, 0), 0xaf63dc4c8601ec8cULL);  // FNV-1a of "a"
  const unsigned char ab[] = {'a', 'b'}, b[] = {'b'};
  EXPECT_EQ(simpleCacheKey(a, 1, b, 1), simpleCacheKey(ab, 2, nullptr, 0));
}

// 72 bytes is 4 magic + three 16-byte ids (52) + member count (56) + name length (60) + policy
// count (64) + an 8-byte created_at.
TEST(SessionBlockFormat, EmptyRecordIsSeventyTwoBytes) {
  SessionData empty;
  const auto block = SessionBlock::serialize(empty, 1234);
  ASSERT_EQ(block.size(), 72u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "SESB");
  const Decoded d = decode(block);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.members.empty());
  EXPECT_TRUE(d.username.empty());
  EXPECT_TRUE(d.results.empty());
  EXPECT_EQ(d.created_at, 1234);
}

TEST(SessionBlockFormat, FieldsSitAtTheirOffsets) {
  auto r = fullRecord();
  const auto block = SessionBlock::serialize(*r, 0x0102030405060708LL);
  // 160 bytes in all: members at 56..87, name length at 88, name at 92..96, policy count at 97,
  // three 17-byte results (16-byte id, 1 flag byte) at 101..151, created_at at 152..159.
  ASSERT_EQ(block.size(), 72u + 32 + 5 + 51);
  EXPECT_EQ(0, std::memcmp(block.data() + 4, idOf(0x10).data(), 16));
  EXPECT_EQ(0, std::memcmp(block.data() + 20, idOf(0x20).data(), 16));
  EXPECT_EQ(0, std::memcmp(block.data() + 36, idOf(0x30).data(), 16));
  EXPECT_EQ(block[52], 2);
  EXPECT_EQ(0, std::memcmp(block.data() + 56, idOf(0x40).data(), 16));
  EXPECT_EQ(block[88], 5);
  EXPECT_EQ(std::string(block.begin() + 92, block.begin() + 97), "alice");
  EXPECT_EQ(block[97], 3);
  // The flag of result n sits at 101 + 17 * n + 16.
  EXPECT_EQ(block[101 + 16], 1);
  EXPECT_EQ(block[101 + 17 + 16], 0);
  EXPECT_EQ(block[block.size() - 8], 0x08);  // created_at little-endian
  EXPECT_EQ(block[block.size() - 1], 0x01);
}

TEST(SessionBlockFormat, RoundTripKeepsEverythingInOrder) {
  auto r = fullRecord();
  const Decoded d = decode(SessionBlock::serialize(*r, 99));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.sid, idOf(0x10));
  EXPECT_EQ(d.uid, idOf(0x20));
  EXPECT_EQ(d.did, idOf(0x30));
  EXPECT_EQ(d.members, (std::vector<uuid>{idOf(0x40), idOf(0x50)}));
  EXPECT_EQ(d.username, "alice");
  std::vector<std::pair<uuid, bool>> expected{{idOf(0x60), true}, {idOf(0x70), false}, {idOf(0x80), true}};
  EXPECT_EQ(d.results, expected);
  EXPECT_EQ(d.created_at, 99);
}

TEST(SessionBlockFormat, SerializeStampsTheSystemClock) {
  SessionData empty;
  const int64_t before = Clock::real().unixSeconds();
  const Decoded d = decode(SessionBlock::serialize(empty));
  EXPECT_GE(d.created_at, before);
  EXPECT_LE(d.created_at, Clock::real().unixSeconds());
}

// Every cut of a whole block: accepted exactly where a field ends that may be missing (after
// the user name, after the policy results), with the later fields empty; refused everywhere
// else, and never a read past the end (ASan watches).
TEST(SessionBlockBadInput, EveryTruncatedLength) {
  auto r = fullRecord();
  const auto block = SessionBlock::serialize(*r, 77);
  ASSERT_EQ(block.size(), 160u);
  // Lengths 97..100 (name whole, policy count absent) and 152..159 (results whole, created_at
  // absent) decode; every other cut is refused, and created_at stays 0 in both cases.
  const size_t afterName = 97, resultsStart = 101, afterResults = 152;
  for (size_t len = 0; len < block.size(); ++len) {
    SCOPED_TRACE(len);
    const Decoded d = decode(std::vector<unsigned char>(block.begin(), block.begin() + len));
    if (len < afterName || (len >= resultsStart && len < afterResults)) {
      EXPECT_FALSE(d.ok);
    } else {
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.username, "alice");
      EXPECT_EQ(d.results.size(), len < resultsStart ? 0u : 3u);
    }
    EXPECT_EQ(d.created_at, 0);
  }
}

// 60 bytes ends right after the empty name's length field, so only the optional policy count and
// created_at are missing; 59 cuts into that length field.
TEST(SessionBlockBadInput, SixtyBytesAcceptedFiftyNineRefused) {
  SessionData empty;
  auto block = SessionBlock::serialize(empty, 5);
  block.resize(60);
  const Decoded d = decode(block);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.created_at, 0);
  EXPECT_TRUE(d.results.empty());
  block.resize(59);
  EXPECT_FALSE(decode(block).ok);
}

TEST(SessionBlockBadInput, CountsThatPromiseMoreThanIsThere) {
  auto r = fullRecord();
  const auto good = SessionBlock::serialize(*r, 1);
  struct Case {
    const char* what;
    size_t offset;  // of a little-endian uint32 count
    uint32_t value;
  } cases[] = {
      {"member count one too many", 52, 3},
      {"member count huge", 52, 0xFFFFFFFF},
      {"user name past the end", 88, 1000},
      {"user name length huge", 88, 0xFFFFFFFF},
      {"policy count one too many", 97, 4},
      {"policy count huge", 97, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = good;
    // Overwrites the 4-byte count little-endian, e.g. 3 at offset 52 becomes 03 00 00 00.
    for (int i = 0; i < 4; ++i) block[c.offset + i] = static_cast<unsigned char>(c.value >> (8 * i));
    const Decoded d = decode(block);
    EXPECT_FALSE(d.ok);
    // The session id decoded before the bad count reached the caller's variable and is not reset
    // on refusal.
    EXPECT_EQ(d.sid, idOf(0x10));  // what was read before the fault stays
  }
}

TEST(SessionBlockBadInput, BlocksOfOtherGroupsAreRefused) {
  auto r = fullRecord();
  auto block = SessionBlock::serialize(*r, 1);
  block[0] = 'X';
  EXPECT_FALSE(decode(block).ok);
  // A database image header (start marker 254) as a domain group holds.
  std::vector<unsigned char> image(400, 0);
  image[0] = 254;
  // Marker 254 and a zero-filled data operation layout are both refused because the first four
  // bytes are not "SESB".
  EXPECT_FALSE(decode(image).ok);
  // A data operation block: operation byte, name length, name...
  std::vector<unsigned char> op{1, 3, 0, 0, 0, 'a', 'b', 'c'};
  op.resize(80, 0);
  EXPECT_FALSE(decode(op).ok);
}

TEST(SessionBlockBadInput, PolicyValueTwoReadsTrue) {
  SessionData r;
  r.setGPOResults({{idOf(0x60), false}});
  auto block = SessionBlock::serialize(r, 1);
  // With no members and no name the results start at 64, so byte 80 is the flag of the only
  // result; the value 2 shows any nonzero flag decodes as true.
  block[64 + 16] = 2;
  const Decoded d = decode(block);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.results.at(0).second);
}

}  // namespace
}  // namespace ostrel
