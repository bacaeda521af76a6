// Damage and torn tails in the file backend: which trailing bytes a writer may cut, and what
// writers and readers do with an image damaged in the middle.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend.h"
#include "data.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Each case in the test below rebuilds its ten-user image from scratch through these helpers.
class FileDamage : public RecordStoreTest {
 protected:
  // An image of ten users written by the library; returns the offsets of their name records.
  std::vector<size_t> tenUsers() {
    {
      // The backend is scoped so that the writer is destroyed before the image is read back and
      // parsed.
      AuthBackend front(0, _db, "example.org");
      for (unsigned char seed = 1; seed <= 10; ++seed) createUser(front, idFrom(seed), "user" + std::to_string(seed));
    }
    std::vector<size_t> offsets;
    // The offsets come in stream order, so records[k] is the k-th record; the cases below index up
    // to records[9].
    for (const ParsedRecord& rec : parseImage(readFile(_db))) offsets.push_back(rec.offset);
    return offsets;
  }
  bool found(AuthBackend& front, unsigned char seed) {
    AuthData rec(idFrom(seed));
    return front.getRecord(rec, UserData);
  }
};

struct TailCase {
  const char* label;
  // Changes a sound image of ten users; returns the offset where its stream now ends early.
  std::function<size_t(Bytes& image, const std::vector<size_t>& records)> damage;
  bool torn;  // a torn append, which the next writer cuts; otherwise damage, which nothing cuts
};

// Builds a complete record header whose declared value length is datasize; the cases follow it
// with fewer value bytes than declared.
Bytes recordHeaderOf(const std::string& name, uint64_t datasize) {
  Bytes rec;
  appendRecordHeader(rec, idFrom(50).data(), UserData, TextStorage, name, datasize);
  return rec;
}

const TailCase kTails[] = {
    {"partial record header at the end",
     [](Bytes& image, const std::vector<size_t>&) {
       size_t at = image.size();
       Bytes header = recordHeaderOf("username", 8);
       // Only the first 100 bytes of the header go in, so the stream ends inside a header.
       image.insert(image.end(), header.begin(), header.begin() + 100);
       return at;
     },
     true},
    {"last record's value runs past the end",
     [](Bytes& image, const std::vector<size_t>&) {
       size_t at = image.size();
       Bytes header = recordHeaderOf("username", 1000);
       image.insert(image.end(), header.begin(), header.end());
       // The header declares 1000 value bytes but only 10 follow, so the value runs past the end
       // of the file.
       image.insert(image.end(), 10, 'x');
       return at;
     },
     true},
    {"junk bytes at the end",
     [](Bytes& image, const std::vector<size_t>&) {
       size_t at = image.size();
       // These bytes are not a cut-off header or value, so torn is false and a writer must refuse
       // to cut them.
       image.insert(image.end(), 100, 0x07);
       return at;
     },
     false},
    {"a middle record's length raised past the end",
     [](Bytes& image, const std::vector<size_t>& records) {
       Bytes big = le64(image.size());
       // Copies le64 of the image size over the bytes starting 288 into records[4], so the stream
       // stops at that record while later records stay behind it.
       std::copy(big.begin(), big.end(), image.begin() + records[4] + 288);
       return records[4];
     },
     false},
    {"a middle record header overwritten",
     [](Bytes& image, const std::vector<size_t>& records) {
       std::fill(image.begin() + records[6], image.begin() + records[6] + 312, 0xEE);
       return records[6];
     },
     false},
    {"the last record's header overwritten with a length past the end",
     [](Bytes& image, const std::vector<size_t>& records) {
       // The damage sits at the tail here, yet it is not a torn append and must not be cut like
       // one.
       std::fill(image.begin() + records[9], image.begin() + records[9] + 312, 0xEE);
       return records[9];
     },
     false},
};

TEST_F(FileDamage, MidFileDamageIsNotCutAsATornTail) {
  for (const TailCase& c : kTails) {
    SCOPED_TRACE(c.label);
    ::unlink(_db.c_str());
    ::unlink((_db + "-journal").c_str());
    const std::vector<size_t> records = tenUsers();
    Bytes image = readFile(_db);
    const size_t stop = c.damage(image, records);
    writeFile(_db, image);

    AuthBackend front(0, _db, "example.org");
    EXPECT_TRUE(found(front, 1)) << "records before the damage stay readable";
    if (c.torn) {
      createUser(front, idFrom(60), "after-the-tear");
      EXPECT_TRUE(found(front, 60));
      // The new record comes right where the damaged stream stopped, which shows the torn bytes
      // were cut before the append.
      EXPECT_EQ(parseImage(readFile(_db)).back().offset, stop) << "the torn tail was cut before the append";
      continue;
    }
    testing::internal::CaptureStderr();
    // Standard error is captured so the message naming the stop offset can be checked.
    const std::string error = errorOf([&] { createUser(front, idFrom(60), "after-the-damage"); });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "could not write file!");
    EXPECT_NE(said.find("offset " + std::to_string(stop)), std::string::npos) << said;
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { vacuumRecords(front); }), "could not write file!") << "a compaction would drop the rest";
    testing::internal::GetCapturedStderr();
    // After both refused writes, the file must still match the damaged image byte for byte.
    EXPECT_EQ(readFile(_db), image) << "damage is never cut or rewritten";
    EXPECT_FALSE(found(front, 60));
  }
}

}  // namespace
}  // namespace ostrel
