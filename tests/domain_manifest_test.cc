// The domain manifest: layout of encoded manifests, decoding with every kind of bad input, the
// entity split, the image checks, group ids and the merge of two images.

#include "domain_manifest.h"

#include <gtest/gtest.h>

#include "../fuzz/domain_manifest_fuzz.h"
#include "halvix.h"
#include "record_store_testing.h"

using namespace ostrel;
using namespace ostrel::testing_support;
namespace mf = ostrel::manifest;

namespace {

// Builds an image of one entity (idFrom(1), UserData) with three text records after an
// "example.org" header; the revision is written into the header, where bufferRevision reads it
// back (9 in, 9 out below).
Bytes userImage(uint64_t revision = 3) {
  Bytes image = imageHeader("example.org", 1, revision);
  appendRecord(image, idFrom(1), UserData, TextStorage, "username", text("ada"));
  appendRecord(image, idFrom(1), UserData, TextStorage, "mail", text("ada@example.org"));
  appendRecord(image, idFrom(1), UserData, TextStorage, "firstname", text("Ada"));
  return image;
}

// Builds the key splitEntities and listedKeys use, the 16 id bytes plus the kind, so tests can
// compare keys with ==.
mf::EntityKey keyOf(const uuid& id, int32_t type) {
  mf::EntityKey key;
  std::memcpy(key.ruid.data(), id.data(), 16);
  key.type = type;
  return key;
}

// The smallest manifest is the 280-byte image header copied as is, a four-byte magic at 280, and a
// 32-bit key count at 284: 280 + 4 + 4 = 288 bytes.
TEST(DomainManifest, HeaderOnlyImageGivesTheSmallestManifest) {
  Bytes image = imageHeader("example.org", 1, 7);
  Bytes m = mf::encode(image, {});
  ASSERT_EQ(m.size(), 288u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), m.begin()));
  EXPECT_EQ(Bytes(m.begin() + 280, m.begin() + 284), (Bytes{0x59, 0x54, 0x4E, 0x45}));
  EXPECT_EQ(i32At(m, 284), 0);
  Bytes back;
  ASSERT_EQ(mf::decode(m, back), mf::Reading::Image);
  EXPECT_EQ(back, image);
}

// Three entities arise: idFrom(0) as a user, idFrom(1) as a user and idFrom(1) as a group, because
// a key is the id together with the kind.
TEST(DomainManifest, KeysAreWrittenInOrderAndTheStreamUnchanged) {
  Bytes image = userImage();
  appendRecord(image, idFrom(1), GroupData, TextStorage, "groupname", text("staff"));  // same id, other kind
  appendRecord(image, idFrom(0), UserData, TextStorage, "username", text("bob"));
  const mf::Entities entities = mf::splitEntities(image);
  ASSERT_EQ(entities.size(), 3u);
  Bytes m = mf::encode(image, mf::keysOf(entities));
  ASSERT_EQ(i32At(m, 284), 3);
  std::vector<mf::EntityKey> keys = mf::listedKeys(m);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0] < keys[1] && keys[1] < keys[2]);
  EXPECT_EQ(keys[1], keyOf(idFrom(1), UserData));
  EXPECT_EQ(keys[2], keyOf(idFrom(1), GroupData)) << "same id: ordered by kind";
  // Each key takes 20 bytes (16 id + 4 kind), so three keys put the record stream at 288 + 60,
  // byte for byte as it follows the image header.
  EXPECT_TRUE(std::equal(image.begin() + 280, image.end(), m.begin() + 288 + 60));
  Bytes back;
  ASSERT_EQ(mf::decode(m, back), mf::Reading::Image);
  EXPECT_EQ(back, image);
  // Splitting the decoded image again gives the same sorted keys, so a second encode reproduces
  // the manifest exactly.
  EXPECT_EQ(mf::encode(back, mf::keysOf(mf::splitEntities(back))), m) << "encode, decode, encode";
}

TEST(DomainManifest, EntityIsItsRecordsBackToBackWithoutBlankedOnes) {
  Bytes image = userImage();
  const mf::Entities before = mf::splitEntities(image);
  ASSERT_EQ(before.size(), 1u);
  // With nothing blanked, the single entity's bytes are the whole stream after the 280-byte
  // header.
  EXPECT_EQ(before.begin()->second, Bytes(image.begin() + 280, image.end()));
  // An edit: the old version blanked in place, the new one appended.
  Bytes edited = imageHeader("example.org", 1, 4);
  appendRecord(edited, idFrom(1), UserData, TextStorage, "username", text("ada"));
  appendBlank(edited, text("ada@example.org").size());
  appendRecord(edited, idFrom(1), UserData, TextStorage, "firstname", text("Ada"));
  appendRecord(edited, idFrom(1), UserData, TextStorage, "mail", text("ada@example.net"));
  const mf::Entities after = mf::splitEntities(edited);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.begin()->first, keyOf(idFrom(1), UserData));
  EXPECT_EQ(after.begin()->second.size(), 3 * 312 + 4 + 4 + 16);
  // The entity's records now come in another order and one value differs, so its hash changes.
  EXPECT_NE(mf::fnv1a_hash(after.begin()->second), mf::fnv1a_hash(before.begin()->second));
}

TEST(DomainManifest, BadManifestsAreNotRead) {
  const Bytes good = mf::encode(userImage(), {keyOf(idFrom(1), UserData)});
  struct Case {
    const char* what;
    Bytes manifest;
    mf::Reading expected;
  };
  Bytes noMagic = good;
  noMagic[280] ^= 0xFF;
  Bytes countTooHigh = good;  // one key more than the bytes after the count could hold
  // The bytes after the count hold one 20-byte key and the records; dividing them by 20 and adding
  // one claims more keys than could fit even if every byte were a key.
  const uint32_t tooMany = static_cast<uint32_t>((good.size() - 288) / 20 + 1);
  std::memcpy(&countTooHigh[284], &tooMany, 4);
  Bytes countHuge = good;
  // A count of 0xFFFFFFFF must be answered by comparing it with what is left, not by reserving
  // room for that many keys.
  std::fill(countHuge.begin() + 284, countHuge.begin() + 288, 0xFF);
  std::vector<Case> cases = {
      {"empty", {}, mf::Reading::TooShort},
      {"header only", Bytes(good.begin(), good.begin() + 280), mf::Reading::TooShort},
      {"without the magic", noMagic, mf::Reading::WrongMagic},
      {"a key count promising more keys than present", countTooHigh, mf::Reading::KeysIncomplete},
      {"a key count of 2^32 - 1", countHuge, mf::Reading::KeysIncomplete},
  };
  for (const Case& c : cases) {
    // The image starts filled so any partial write by a failed decode shows up as a change.
    Bytes image = {1, 2, 3};
    EXPECT_EQ(mf::decode(c.manifest, image), c.expected) << c.what;
    EXPECT_EQ(image, (Bytes{1, 2, 3})) << c.what << ": the image is left alone";
    EXPECT_TRUE(mf::listedKeys(c.manifest).empty()) << c.what;
  }
}

TEST(DomainManifest, EveryTruncationIsHandled) {
  const Bytes good = mf::encode(userImage(), {keyOf(idFrom(1), UserData)});
  for (size_t size = 0; size < good.size(); ++size) {
    const Bytes cut(good.begin(), good.begin() + size);
    Bytes image;
    const mf::Reading reading = mf::decode(cut, image);
    // Below 288 not even the count is whole; the single 20-byte key ends at 308, so 288 to 307 are
    // an incomplete key list.
    if (size < 288) EXPECT_EQ(reading, mf::Reading::TooShort) << size;
    else if (size < 308) EXPECT_EQ(reading, mf::Reading::KeysIncomplete) << size;
    else {
      ASSERT_EQ(reading, mf::Reading::Image) << size;
      // A cut inside a record's value is caught by the image check; a cut that leaves only part
      // of a record header is a tail the readers skip.
      size_t stop = 0;
      // parseImage stops at the first record it cannot read whole and reports that offset in stop.
      parseImage(image, &stop);
      // A leftover shorter than a 312-byte record header is an ignorable tail; a longer one is a
      // header whose value runs past the end, which bufferValid refuses.
      EXPECT_EQ(mf::bufferValid(image), image.size() - stop < 312) << size;
    }
    // Each cut is also fed to the fuzz entry point, so it must survive every prefix too.
    domain_manifest_fuzz::exercise(cut.data(), cut.size());
  }
}

TEST(DomainManifest, ImageChecks) {
  EXPECT_TRUE(mf::bufferValid({}));
  // 100 bytes are shorter than the 280-byte header, so they cannot be an image, unlike the empty
  // buffer.
  EXPECT_FALSE(mf::bufferValid(Bytes(100, 0)));
  Bytes withTail = imageHeader("example.org");
  withTail.resize(300, 0);
  EXPECT_TRUE(mf::bufferValid(withTail)) << "20 trailing bytes are too few for a record";
  Bytes torn = userImage();
  // Dropping the last byte tears the final record's value.
  torn.pop_back();
  EXPECT_FALSE(mf::bufferValid(torn));
  Bytes huge = imageHeader("example.org");
  // A datasize near 2^32 that the buffer cannot hold must be refused without the offset arithmetic
  // wrapping around.
  appendRecordHeader(huge, idFrom(1).data(), UserData, TextStorage, "username", 0xFFFFFFF0ull);
  EXPECT_FALSE(mf::bufferValid(huge)) << "a datasize near 2^32";
  appendRecordHeader(huge, idFrom(1).data(), UserData, TextStorage, "x", ~0ull);
  EXPECT_FALSE(mf::bufferValid(huge));
  EXPECT_TRUE(mf::splitEntities(huge).empty());
  // The empty input hashes to the 64-bit FNV-1a offset basis.
  EXPECT_EQ(mf::fnv1a_hash({}), 0xcbf29ce484222325ull);
  EXPECT_EQ(mf::fnv1a_hash(bytesOf("a")), 0xaf63dc4c8601ec8cull);
  // A buffer shorter than the header has no revision and reads as 0.
  EXPECT_EQ(mf::bufferRevision(Bytes(279, 0)), 0u);
  EXPECT_EQ(mf::bufferRevision(userImage(9)), 9u);
}

TEST(DomainManifest, GroupIdIsTheDigestsFirstEightBytesBigEndian) {
  const std::string name = "example.org";
  const std::vector<unsigned char> digest = halvix::sha256_hash(reinterpret_cast<const unsigned char*>(name.data()), name.size());
  uint64_t expected = 0;
  // Shifting left by 8 before each OR makes digest[0] the most significant byte.
  for (int i = 0; i < 8; ++i) expected = expected << 8 | digest[i];
  EXPECT_EQ(mf::domainGroupId(name), expected);
  EXPECT_EQ(mf::domainGroupId(name), mf::domainGroupId(std::string("example.org")));
  EXPECT_NE(mf::domainGroupId(name), mf::domainGroupId("example.net"));
}

TEST(DomainManifest, MergeTakesChangedEntitiesFromOursAndTheRestFromBase) {
  Bytes base = imageHeader("example.org", 1, 5);
  appendRecord(base, idFrom(1), UserData, TextStorage, "username", text("ada"));
  appendRecord(base, idFrom(2), UserData, TextStorage, "username", text("bob-edited-elsewhere"));
  appendRecord(base, idFrom(3), UserData, TextStorage, "username", text("cy"));
  appendBlank(base, 10);
  Bytes ours = imageHeader("example.org", 1, 4);
  appendRecord(ours, idFrom(1), UserData, TextStorage, "username", text("ada-edited-here"));
  mf::Entities changed = mf::splitEntities(ours);
  // operator[] inserts an empty value; a changed entity with no bytes is taken from neither image,
  // which removes it.
  changed[keyOf(idFrom(3), UserData)];  // removed here
  const Bytes merged = mf::mergeImages(ours, base, changed);
  // ours has revision 4 and base 5; getting 4 shows the header comes from ours.
  EXPECT_EQ(mf::bufferRevision(merged), 4u) << "the header is ours";
  const mf::Entities entities = mf::splitEntities(merged);
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities.at(keyOf(idFrom(1), UserData)), changed.at(keyOf(idFrom(1), UserData)));
  EXPECT_TRUE(entities.count(keyOf(idFrom(2), UserData)));
  EXPECT_TRUE(mf::bufferValid(merged));
  // Two records remain, ada's from ours and bob's from base; cy's record and base's 10-byte blank
  // are both gone.
  EXPECT_EQ(parseImage(merged).size(), 2u) << "blanked records are dropped";
}

}  // namespace
