// Large sections and compaction in bounded memory: a section whose changes outgrow the bound on
// held bytes moves them into the journal, and compaction streams the new image through a
// bounded buffer. The bounds are made tiny here, so that small databases take those paths; the
// images must come out byte for byte as with the bounds at their defaults.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "backend.h"
#include "data.h"
#include "file.h"
#include "file_test_hooks.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Sets the held-bytes bound and the stream buffer for the scope of one case.
class ScopedBounds {
 public:
  ScopedBounds(size_t held, size_t stream)
      : _held(testhooks::fileHeldBytesLimit), _stream(testhooks::fileStreamBuffer) {
    testhooks::fileHeldBytesLimit = held;
    testhooks::fileStreamBuffer = stream;
  }
  ~ScopedBounds() {
    testhooks::fileHeldBytesLimit = _held;
    testhooks::fileStreamBuffer = _stream;
  }

 private:
  size_t _held, _stream;
};

Bytes valueOf(int n, size_t size) { return Bytes(size, static_cast<unsigned char>('a' + n % 26)); }

std::string loadedBlob(AuthBackend& front, const uuid& id) {
  AuthData loaded(id);
  if (!front.getRecord(loaded, UserData)) return "<missing>";
  AuthData::Record* blob = nullptr;
  const unsigned char* bytes = getAuthData<unsigned char>(UserData, BinaryStorage, &loaded, &blob, "blob");
  return bytes == nullptr ? "<no blob>" : std::string(reinterpret_cast<const char*>(bytes), blob->datasize);
}

void editBlob(AuthBackend& front, const uuid& id, const Bytes& value) {
  AuthData rec(id);
  setFields(rec, UserData, {{"blob", BinaryStorage, value}});
  front.editRecord(rec, UserData);
}

// One exclusive section of many creates, edits and a delete, checking its own reads as it goes;
// values larger than a tiny stream buffer among them.
void bulkSection(AuthBackend& front, bool compactInside) {
  AuthBackend::Guard guard(front, AuthBackend::Exclusive);
  for (int n = 1; n <= 40; ++n)
    createEntity(front, idFrom(static_cast<unsigned char>(n)), UserData,
                 {{"username", TextStorage, text("user" + std::to_string(n))}, {"blob", BinaryStorage, valueOf(n, 100 + 37 * n)}});
  for (int n = 1; n <= 40; n += 3) editBlob(front, idFrom(static_cast<unsigned char>(n)), valueOf(n + 1, 900));
  deleteQuietly(front, idFrom(2), UserData);
  if (compactInside) vacuumRecords(front);
  createEntity(front, idFrom(77), UserData, {{"username", TextStorage, text("late")}, {"blob", BinaryStorage, valueOf(7, 50)}});
  for (int n : {1, 3, 4, 40, 77}) {
    Bytes expected = n == 77 ? valueOf(7, 50) : (n % 3 == 1 ? valueOf(n + 1, 900) : valueOf(n, 100 + 37 * n));
    EXPECT_EQ(loadedBlob(front, idFrom(static_cast<unsigned char>(n))), std::string(expected.begin(), expected.end()))
        << "the section reads its own write of user " << n;
  }
  EXPECT_EQ(loadedBlob(front, idFrom(2)), "<missing>");
}

struct BoundsCase {
  const char* name;
  size_t held;
  size_t stream;
  bool compactInside;
};

class HeldWrites : public RecordStoreTest, public testing::WithParamInterface<BoundsCase> {};

TEST_P(HeldWrites, SpilledSectionCommitsTheImageAHeldOneWould) {
  const BoundsCase& bounds = GetParam();
  const std::string reference = _tmp.path("reference.db");
  {
    AuthBackend front(0, reference, "example.org");
    createUser(front, idFrom(200), "before");
    bulkSection(front, bounds.compactInside);
  }
  {
    AuthBackend front(0, _db, "example.org");
    createUser(front, idFrom(200), "before");
    ScopedBounds tiny(bounds.held, bounds.stream);
    bulkSection(front, bounds.compactInside);
  }
  EXPECT_EQ(readFile(_db), readFile(reference));
  AuthBackend reopened(0, _db, "example.org");
  EXPECT_EQ(loadedBlob(reopened, idFrom(3)), std::string(100 + 37 * 3, 'a' + 3));
}

INSTANTIATE_TEST_SUITE_P(Bounds, HeldWrites,
                         testing::Values(BoundsCase{"SpillEveryWrite", 1, 1 << 20, false},
                                         BoundsCase{"SpillPastAKilobyte", 1024, 1 << 20, false},
                                         BoundsCase{"CompactAfterSpilling", 1024, 300, true},
                                         BoundsCase{"CompactThroughATinyBuffer", 32 << 20, 64, true}),
                         [](const testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

class LargeSection : public RecordStoreTest {};

TEST_F(LargeSection, DiscardedSpilledSectionLeavesNothing) {
  File file(_db.c_str(), 1, "x");
  const Bytes before = readFile(_db);
  ScopedBounds tiny(64, 1 << 20);
  file.lock();
  Bytes chunk(1000, 'q');
  file.setPos(file.end());
  for (int i = 0; i < 20; ++i) file.write(chunk.data(), chunk.size());
  file.newRevesion();
  struct stat st;
  ASSERT_EQ(::stat((_db + "-journal").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 20000) << "the held bytes went into the journal";
  Bytes back(1000);
  file.setPos(kHeader + 5000);
  file.read(back.data(), back.size());
  EXPECT_EQ(back, chunk) << "the section reads what it spilled";
  EXPECT_EQ(readFile(_db), before);
  file.discardChanges();
  file.unlock();
  EXPECT_EQ(readFile(_db), before);
  ASSERT_EQ(::stat((_db + "-journal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1000) << "the spilled bytes are cut off the journal";

  // The next section commits over the place the discarded one had used.
  file.lock();
  file.setPos(file.end());
  file.write(chunk.data(), 100);
  file.unlock();
  { File again(_db.c_str(), 1, "x"); }
  Bytes after = readFile(_db);
  ASSERT_EQ(after.size(), before.size() + 100);
  EXPECT_TRUE(std::equal(after.begin() + kHeader, after.end(), chunk.begin()));
}

TEST_F(LargeSection, CompactionStreamedThroughASmallBufferKeepsEveryLiveRecordByteForByte) {
  // Values larger than the buffer, blanked records between them, a later live duplicate of a
  // key (dropped: reads return the first), and junk in the value pointer slots.
  Bytes image = imageHeader("example.org", 1, 7);
  Bytes expected = imageHeader("example.org", 1, 8);
  auto both = [&](unsigned char id, int32_t type, const std::string& name, const Bytes& value) {
    size_t at = appendRecord(image, idFrom(id), type, BinaryStorage, name, value);
    std::fill(image.begin() + at + 296, image.begin() + at + 304, 0xCD);
    appendRecord(expected, idFrom(id), type, BinaryStorage, name, value);
  };
  both(1, UserData, "avatar", valueOf(1, 5000));
  appendBlank(image, 700);
  both(1, GroupData, "avatar", valueOf(2, 299));
  both(2, UserData, "avatar", valueOf(3, 1));
  appendRecord(image, idFrom(1), UserData, BinaryStorage, "avatar", valueOf(4, 4000));  // a later copy
  appendBlank(image, 0);
  both(3, UserData, std::string(255, 'n'), valueOf(5, 3001));
  both(3, UserData, std::string(254, 'n'), valueOf(6, 12));
  writeFile(_db, image);

  ScopedBounds tiny(32 << 20, 300);
  {
    File file(_db.c_str(), 1, "example.org");
    file.vacuum();
  }
  EXPECT_EQ(readFile(_db), expected);
}

}  // namespace
}  // namespace ostrel
