// Hostile images: files that are not images, records whose value runs past the end, huge sizes,
// field names without a terminator, and random corruption. Nothing may crash, hang or read
// outside a buffer; reads return what the reading rule allows.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "backend.h"
#include "data.h"
#include "index.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

class BadInput : public RecordStoreTest {
 protected:
  // Everything a reader may do, under one shared section; returns the ids the index lists.
  std::vector<uuid> readEverything(AuthBackend& front, const std::vector<uuid>& ids) {
    AuthBackend::Guard guard(front, AuthBackend::Shared);
    RecordIndex& index = front.getIndex();
    index.refreshIfStale(front);
    EXPECT_TRUE(index.valid());
    for (const uuid& id : ids) {
      for (int type = 0; type <= 6; ++type) {
        AuthData rec(id);
        front.getRecord(rec, type);
        index.findByUuid(type, id);
      }
    }
    const int found = front.searchValue("username", "nobody");
    EXPECT_GE(found, static_cast<int>(kHeader));
    front.getRevesion();
    std::vector<uuid> listed;
    for (int type = 0; type <= 6; ++type) index.listByType(type, listed);
    return listed;
  }
  // An image with two whole users, a blanked record and a group.
  Bytes soundImage() {
    Bytes image = imageHeader("example.org", 1, 4);
    appendRecord(image, idFrom(1), UserData, TextStorage, "username", text("alice"));
    appendRecord(image, idFrom(1), UserData, TextStorage, "mail", text("a@example.org"));
    appendBlank(image, 17);
    appendRecord(image, idFrom(2), UserData, TextStorage, "username", text("bob"));
    appendRecord(image, idFrom(3), GroupData, TextStorage, "groupname", text("staff"));
    appendRecord(image, idFrom(3), GroupData, BinaryStorage, "members", Bytes(32, 7));
    return image;
  }
};

TEST_F(BadInput, FilesThatAreNotImagesAreRefusedByNameAndLeftAlone) {
  std::mt19937 random(1234);
  Bytes noise(4096);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
  std::string prose;
  for (int i = 0; i < 100; ++i) prose += "hello world, this is not a database\n";
  const Bytes cases[] = {noise, bytesOf(prose), bytesOf(prose.substr(0, 300)), bytesOf(prose.substr(0, 100)), Bytes(100, 0)};
  int n = 0;
  for (const Bytes& content : cases) {
    const std::string path = _tmp.path("not-an-image-" + std::to_string(n++));
    writeFile(path, content);
    EXPECT_THROW(AuthBackend(0, path, "example.org"), InvalidInputError);
    EXPECT_EQ(errorOf([&] { AuthBackend front(0, path, "example.org"); }),
              "could not open file: " + path + " is not an ostrel database!");
    EXPECT_EQ(readFile(path), content) << "refusing changes nothing";
  }
}

TEST_F(BadInput, DatabaseOfAnotherDomainIsRefusedUnlessNoDomainIsNamed) {
  writeFile(_db, soundImage());
  EXPECT_EQ(errorOf([&] { AuthBackend front(0, _db, "other.org"); }),
            "could not open file: " + _db + " holds the domain 'example.org', not 'other.org'!");
  EXPECT_NO_THROW(AuthBackend(0, _db, ""));
  EXPECT_NO_THROW(AuthBackend(0, _db, "example.org"));
  EXPECT_EQ(readFile(_db), soundImage());
}

TEST_F(BadInput, EmptyFileReadsAsAnEmptyImage) {
  writeFile(_db, Bytes());
  AuthBackend front(0, _db, "example.org");
  EXPECT_TRUE(readEverything(front, {idFrom(1)}).empty());
  EXPECT_EQ(front.getRevesion(), 0u);
  EXPECT_EQ(front.searchValue("username", "x"), static_cast<int>(kHeader));
  EXPECT_EQ(errorOf([&] { vacuumRecords(front); }), "vacuum: could not read header!");
  EXPECT_EQ(readFile(_db).size(), 0u) << "an empty file does not get a header";
}

// A record created in an empty file (what a create cut short leaves) must not vanish: either
// the create is refused with an error, or the record can be read back.
TEST_F(BadInput, CreateInAFileWithoutAHeaderIsNotSilentlyLost) {
  for (size_t size : {size_t{0}}) {
    const std::string path = _tmp.path("headerless-" + std::to_string(size));
    writeFile(path, Bytes(size, 0));
    AuthBackend front(0, path, "example.org");
    bool refused = false;
    try {
      createUser(front, idFrom(1), "alice");
    } catch (const AuthBackendError&) {
      refused = true;
    }
    if (refused) continue;
    AuthData rec(idFrom(1));
    EXPECT_TRUE(front.getRecord(rec, UserData)) << "an acknowledged create in a " << size << "-byte file cannot be read back";
  }
}

TEST_F(BadInput, RecordWhoseValueRunsPastTheEndEndsEveryScan) {
  Bytes image = imageHeader("example.org", 1, 3);
  appendRecord(image, idFrom(1), UserData, TextStorage, "username", text("alice"));
  const size_t tornAt = appendRecordHeader(image, idFrom(2).data(), UserData, TextStorage, "username", 2000);
  // Inside the phantom value: what looks like a whole record of a third user.
  appendRecord(image, idFrom(3), UserData, TextStorage, "username", text("hidden"));
  writeFile(_db, image);

  AuthBackend front(0, _db, "example.org");
  std::vector<uuid> listed = readEverything(front, {idFrom(1), idFrom(2), idFrom(3)});
  EXPECT_EQ(listed, std::vector<uuid>{idFrom(1)});
  AuthData alice(idFrom(1)), torn(idFrom(2)), hidden(idFrom(3));
  EXPECT_TRUE(front.getRecord(alice, UserData));
  EXPECT_FALSE(front.getRecord(torn, UserData));
  EXPECT_FALSE(front.getRecord(hidden, UserData));
  EXPECT_EQ(front.searchValue("username", "hidden"), static_cast<int>(tornAt)) << "where the scan stopped";
  EXPECT_EQ(readFile(_db), image);

  // A whole record behind the break: damage, not a torn tail. No writer cuts it away.
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { vacuumRecords(front); }), "could not write file!");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("offset " + std::to_string(tornAt)), std::string::npos);
  EXPECT_EQ(readFile(_db), image);
}

TEST_F(BadInput, PartialRecordHeaderAtTheEndIsIgnored) {
  // 311 bytes of a record header, as an append cut short leaves them, are cut by the next
  // writer; 311 bytes that no writer puts there are damage and refuse writes.
  Bytes sound = imageHeader("example.org");
  appendRecord(sound, idFrom(1), UserData, TextStorage, "username", text("alice"));
  const size_t partialAt = sound.size();
  Bytes torn = sound;
  appendRecordHeader(torn, idFrom(5).data(), UserData, TextStorage, "username", 8);
  torn.resize(partialAt + kRecord - 1);
  Bytes junk = sound;
  junk.resize(partialAt + kRecord - 1, 0x41);
  for (const bool isTorn : {true, false}) {
    const Bytes& image = isTorn ? torn : junk;
    const std::string path = _tmp.path(isTorn ? "torn" : "junk");
    writeFile(path, image);
    AuthBackend front(0, path, "example.org");
    EXPECT_EQ(readEverything(front, {idFrom(1)}), std::vector<uuid>{idFrom(1)});
    EXPECT_EQ(front.searchValue("username", "x"), static_cast<int>(partialAt));
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { createUser(front, idFrom(2), "bob"); });
    testing::internal::GetCapturedStderr();
    AuthData bob(idFrom(2));
    if (isTorn) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_TRUE(front.getRecord(bob, UserData));
    } else {
      EXPECT_EQ(error, "could not write file!");
      EXPECT_EQ(readFile(path), image);
    }
  }
}

TEST_F(BadInput, HugeDataSizesNeitherCrashNorHang) {
  // The hostile record follows one whole record of 6 value bytes.
  constexpr uint64_t kAfterHostileHeader = kHeader + kRecord + 6 + kRecord;
  const uint64_t sizes[] = {
      UINT64_MAX,
      uint64_t{1} << 63,
      uint64_t{1} << 31,
      0 - uint64_t{kRecord},                         // the next position wraps around to itself
      0 - (kAfterHostileHeader - kHeader),           // ... to the first record
      0 - kAfterHostileHeader,                       // ... to 0
      0 - kAfterHostileHeader + kHeader + 1,         // ... into the image header
  };
  int n = 0;
  for (uint64_t size : sizes) {
    const std::string path = _tmp.path("huge-" + std::to_string(n++));
    Bytes image = imageHeader("example.org", 1, 9);
    appendRecord(image, idFrom(1), UserData, TextStorage, "username", text("alice"));
    const size_t hostileAt = appendRecordHeader(image, idFrom(2).data(), UserData, TextStorage, "username", size);
    appendRecord(image, idFrom(3), UserData, TextStorage, "username", text("behind"));
    writeFile(path, image);

    AuthBackend front(0, path, "example.org");
    EXPECT_EQ(readEverything(front, {idFrom(1), idFrom(2), idFrom(3)}), std::vector<uuid>{idFrom(1)}) << size;
    EXPECT_EQ(front.searchValue("username", "behind"), static_cast<int>(hostileAt)) << size;
    // The record behind the hostile one makes it damage: nothing is cut or compacted away.
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { vacuumRecords(front); }), "could not write file!") << size;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), image) << size;
  }
}

TEST_F(BadInput, FieldNameOf255BytesWithoutNul) {
  const std::string hostile(255, 'F');
  Bytes image = imageHeader("example.org", 1, 1);
  appendRecord(image, idFrom(1), UserData, TextStorage, "username", text("alice"));
  const size_t hostileAt = appendRecordHeader(image, idFrom(1).data(), UserData, BinaryStorage, hostile, 3);
  image.insert(image.end(), {'v', 'a', 'l'});
  // "username" followed by junk up to the end of the field: not a name record.
  appendRecordHeader(image, idFrom(2).data(), UserData, TextStorage, "username" + std::string(247, 'x'), 0);
  writeFile(_db, image);

  AuthBackend front(0, _db, "example.org");
  EXPECT_EQ(readEverything(front, {idFrom(1), idFrom(2)}), std::vector<uuid>{idFrom(1)});
  EXPECT_EQ(front.searchValue(hostile.c_str(), "val"), static_cast<int>(hostileAt));
  EXPECT_EQ(front.searchValue(hostile.substr(0, 254).c_str(), "val"), static_cast<int>(image.size()));

  AuthData loaded(idFrom(1));
  ASSERT_TRUE(front.getRecord(loaded, UserData));
  ASSERT_EQ(chainLength(loaded), 2u);
  AuthData::Record* binding = nullptr;
  const unsigned char* value = getAuthData<unsigned char>(UserData, BinaryStorage, &loaded, &binding, hostile.c_str());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), 3), "val");
  EXPECT_EQ(errorOf([&] { getAuthData<unsigned char>(UserData, BinaryStorage, &loaded, &binding, hostile.substr(0, 254).c_str()); }),
            hostile.substr(0, 254) + " data not found !");

  EXPECT_FALSE(front.editRecord(loaded, UserData)) << "the stored values, unchanged";
  loaded.next()->Data.data[0] = 'V';
  EXPECT_TRUE(front.editRecord(loaded, UserData));
  const std::vector<ParsedRecord> records = parseImage(readFile(_db));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[1].isBlank());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&records[3].header[28]), 255), hostile) << "the name is kept whole";
  EXPECT_EQ(records[3].value, bytesOf("Val"));

  vacuumRecords(front);
  const std::vector<ParsedRecord> compacted = parseImage(readFile(_db));
  ASSERT_EQ(compacted.size(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&compacted[2].header[28]), 255), hostile);
  EXPECT_EQ(compacted[2].value, bytesOf("Val"));
}

TEST_F(BadInput, RandomCorruptionOfASoundImage) {
  const Bytes sound = soundImage();
  const std::vector<uuid> ids = {idFrom(1), idFrom(2), idFrom(3), uuid()};
  // The fields most likely to mislead a reader: lengths, kinds, ids and names.
  const size_t hotSpots[] = {288, 289, 293, 295, 20, 4, 28, 35};
  std::mt19937 random(20240601);
  for (int round = 0; round < 80; ++round) {
    Bytes image = sound;
    const int mode = round % 3;
    if (mode == 0) {
      image.resize(kHeader + random() % (image.size() - kHeader));
    } else {
      const std::vector<ParsedRecord> records = parseImage(sound);
      for (int flips = 1 + random() % 3; flips > 0; --flips) {
        size_t at = mode == 1 ? records[random() % records.size()].offset + hotSpots[random() % std::size(hotSpots)]
                              : kHeader + random() % (image.size() - kHeader);
        image[at] ^= static_cast<unsigned char>(1u << (random() % 8));
      }
    }
    const std::string path = _tmp.path("corrupt-" + std::to_string(round));
    writeFile(path, image);
    AuthBackend front(0, path, "example.org");
    readEverything(front, ids);
    EXPECT_EQ(readFile(path), image) << "round " << round << ": reading changed the file";
    // Damage (anything but a torn append) refuses every write and leaves the file as it is.
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { vacuumRecords(front); });
    testing::internal::GetCapturedStderr();
    if (error != "(no error)") {
      EXPECT_EQ(error, "could not write file!") << "round " << round;
      EXPECT_EQ(readFile(path), image) << "round " << round << ": a refused compaction changed the file";
      continue;
    }
    // After a section the stream is whole again and holds no blanked record.
    const Bytes after = readFile(path);
    size_t stop = 0;
    for (const ParsedRecord& rec : parseImage(after, &stop)) EXPECT_NE(rec.type(), 0) << "round " << round;
    EXPECT_EQ(stop, after.size()) << "round " << round;
    createUser(front, idFrom(9), "after");
    AuthData rec(idFrom(9));
    EXPECT_TRUE(front.getRecord(rec, UserData)) << "round " << round;
    readEverything(front, ids);
  }
}

}  // namespace
}  // namespace ostrel
