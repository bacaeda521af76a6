// Record operations on a file image: read, create, edit, delete and compact, checked byte by
// byte against images laid out by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend.h"
#include "data.h"
#include "index.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Each test gets a fresh temporary directory from RecordStoreTest and a front on domain.db there
// for domain example.org; backend 0 is the file backend, as ownIndex in the helpers notes.
class RecordOps : public RecordStoreTest {
 protected:
  AuthBackend _front{0, _db, "example.org"};

  // A three-field user: "username" alice, "mail", and an int field.
  void createAlice() {
    // The int is stored as its four native bytes; the expected images spell them {42, 0, 0, 0},
    // which holds on a little-endian host.
    const int quota = 42;
    Bytes quotaBytes(reinterpret_cast<const unsigned char*>(&quota), reinterpret_cast<const unsigned char*>(&quota) + 4);
    createEntity(_front, idFrom(1), UserData,
                 {{"username", TextStorage, text("alice")}, {"mail", TextStorage, text("a@example.org")}, {"quota", IntStorage, quotaBytes}});
  }
  // Builds a one-field chain for id and hands it to editRecord, whose result is true only when the
  // edit wrote something (false for unchanged or zero-size values, as tests below show).
  bool editField(const uuid& id, int type, const char* name, const Bytes& value, int storage = TextStorage) {
    AuthData edit(id);
    AuthData::Record* binding = nullptr;
    setAuthData<unsigned char>(type, storage, &edit, &binding, name, value.data(), value.size());
    return _front.editRecord(edit, type);
  }
  // getRecord appends to rec; a miss yields an empty vector and, when asked, found = false.
  std::vector<ChainEntry> load(const uuid& id, int type, bool* found = nullptr) {
    AuthData rec(id);
    bool got = _front.getRecord(rec, type);
    if (found != nullptr) *found = got;
    return got ? chainOf(rec) : std::vector<ChainEntry>();
  }
};

// createRecord writes one record per node in chain order and stamps the passed kind on every node
// of the caller's chain, overriding the GroupData given to setAuthData.
TEST_F(RecordOps, CreateWritesEveryNodeAsARecord) {
  AuthData rec(idFrom(1));
  const int quota = 42;
  AuthData::Record *name = nullptr, *mail = nullptr, *q = nullptr;
  setAuthData<char>(GroupData, TextStorage, &rec, &name, "username", "alice", 6);
  setAuthData<char>(GroupData, TextStorage, &rec, &mail, "mail", "a@example.org", 14);
  setAuthData<int>(GroupData, IntStorage, &rec, &q, "quota", &quota, 4);
  _front.createRecord(rec, UserData);

  for (const AuthData* node = &rec; node != nullptr; node = node->next()) EXPECT_EQ(node->Data.type, UserData) << "the caller's chain is typed";

  Bytes expected = imageHeader("example.org", 1, 1);
  appendRecord(expected, idFrom(1), UserData, TextStorage, "username", text("alice"));
  appendRecord(expected, idFrom(1), UserData, TextStorage, "mail", text("a@example.org"));
  appendRecord(expected, idFrom(1), UserData, IntStorage, "quota", Bytes{42, 0, 0, 0});
  const Bytes image = readFile(_db);
  // 280 + 3 × 312 + 6 + 14 + 4 = 1240 bytes; the header shows version 1 and revision 1 after one
  // create.
  EXPECT_EQ(image.size(), kHeader + 3 * kRecord + 6 + 14 + 4);
  EXPECT_EQ(image, expected);
  EXPECT_EQ(_front.getRevesion(), 1u);
}

// Even a vacant head becomes a record: EmptyStorage, empty name, datasize 0 and no value bytes.
TEST_F(RecordOps, CreateWritesAVacantHeadToo) {
  AuthData rec(idFrom(2));
  _front.createRecord(rec, UserData);
  Bytes expected = imageHeader("example.org", 1, 1);
  appendRecord(expected, idFrom(2), UserData, EmptyStorage, "", Bytes());
  EXPECT_EQ(readFile(_db), expected);
}

// The stream holds alice's three fields, a group record with the same id, bob, then one more user
// field of id 1; the read gathers only the four UserData records of id 1, in file order.
TEST_F(RecordOps, GetRecordReturnsLiveRecordsOfThatIdAndKindInStreamOrder) {
  createAlice();
  createEntity(_front, idFrom(1), GroupData, {{"groupname", TextStorage, text("same id, other kind")}});
  createUser(_front, idFrom(2), "bob");
  createEntity(_front, idFrom(1), UserData, {{"late", TextStorage, text("appended later")}});

  bool found = false;
  std::vector<ChainEntry> alice = load(idFrom(1), UserData, &found);
  ASSERT_TRUE(found);
  ASSERT_EQ(alice.size(), 4u);
  const char* names[] = {"username", "mail", "quota", "late"};
  for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(reinterpret_cast<const char*>(&alice[i].header[28]), names[i]);
  EXPECT_EQ(alice[3].value, text("appended later"));
  EXPECT_EQ(u64At(alice[0].header, 296), 0u);
}

// A miss returns false and leaves the chain unchanged; the vacant head still counts as empty
// afterwards.
TEST_F(RecordOps, GetRecordThatFindsNothingLeavesTheChainAlone) {
  createAlice();
  AuthData rec(idFrom(9));
  const std::vector<ChainEntry> before = chainOf(rec);
  EXPECT_FALSE(_front.getRecord(rec, UserData));
  EXPECT_EQ(chainOf(rec), before);

  AuthData otherKind(idFrom(1));
  EXPECT_FALSE(_front.getRecord(otherKind, GroupData)) << "the right id under another kind";
  EXPECT_TRUE(otherKind.empty());
}

// getRecord adds to the chain rather than replacing it: the first read fills the vacant head and
// two more nodes, the second appends three more equal to them.
TEST_F(RecordOps, GetRecordTwiceReturnsEveryFieldTwice) {
  createAlice();
  AuthData rec(idFrom(1));
  ASSERT_TRUE(_front.getRecord(rec, UserData));
  ASSERT_TRUE(_front.getRecord(rec, UserData));
  std::vector<ChainEntry> chain = chainOf(rec);
  ASSERT_EQ(chain.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chain[i], chain[i + 3]);
}

// Editing with the values just read returns false, leaves every byte as it was and keeps the
// revision at 1.
TEST_F(RecordOps, EditWithTheStoredValuesChangesNothing) {
  createAlice();
  const Bytes before = readFile(_db);
  AuthData same(idFrom(1));
  ASSERT_TRUE(_front.getRecord(same, UserData));
  EXPECT_FALSE(_front.editRecord(same, UserData));
  EXPECT_EQ(readFile(_db), before);
  EXPECT_EQ(_front.getRevesion(), 1u);
}

TEST_F(RecordOps, EditOfOneFieldAppendsItAndBlanksTheOldRecordInPlace) {
  createAlice();
  const Bytes before = readFile(_db);
  // 280 (header) + 312 (username record) + 6 ("alice" and NUL) = 598, where the mail record
  // begins.
  const size_t mailAt = kHeader + kRecord + 6;
  EXPECT_TRUE(editField(idFrom(1), UserData, "mail", text("alice@example.org")));

  Bytes expected = before;
  // Header bytes 272 to 279 hold the revision, which the edit raises from 1 to 2.
  std::memcpy(&expected[272], le64(2).data(), 8);
  Bytes blanked;
  // The old mail record is blanked at full length (312 + 14 bytes) so every later offset stays
  // put; the new value goes at the end, which makes mail last when read back.
  appendBlank(blanked, 14);
  std::copy(blanked.begin(), blanked.end(), expected.begin() + mailAt);
  appendRecord(expected, idFrom(1), UserData, TextStorage, "mail", text("alice@example.org"));
  const Bytes after = readFile(_db);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(_front.getRevesion(), 2u);

  std::vector<ChainEntry> alice = load(idFrom(1), UserData);
  ASSERT_EQ(alice.size(), 3u);
  EXPECT_EQ(alice[2].value, text("alice@example.org"));
}

TEST_F(RecordOps, EditAddsNewFieldsAndSkipsZeroSizeOnes) {
  createAlice();
  const Bytes before = readFile(_db);
  // Zero-size values are dropped before comparing: the edit neither adds phone nor clears mail,
  // writes nothing and returns false, and the unchanged image shows no revision was spent.
  EXPECT_FALSE(editField(idFrom(1), UserData, "phone", Bytes())) << "a zero-size field takes no part";
  EXPECT_FALSE(editField(idFrom(1), UserData, "mail", Bytes())) << "nor does it clear a stored one";
  EXPECT_EQ(readFile(_db), before);

  EXPECT_TRUE(editField(idFrom(1), UserData, "phone", text("555")));
  Bytes expected = before;
  std::memcpy(&expected[272], le64(2).data(), 8);
  appendRecord(expected, idFrom(1), UserData, TextStorage, "phone", text("555"));
  EXPECT_EQ(readFile(_db), expected);
}

TEST_F(RecordOps, EditKeepsFieldsItDoesNotMention) {
  createAlice();
  // Only username is edited, so its new record moves to the end while mail and quota keep their
  // records and values.
  ASSERT_TRUE(editField(idFrom(1), UserData, "username", text("alicia")));
  std::vector<ChainEntry> alice = load(idFrom(1), UserData);
  ASSERT_EQ(alice.size(), 3u);
  EXPECT_EQ(alice[0].value, text("a@example.org"));
  EXPECT_EQ(alice[1].value, (Bytes{42, 0, 0, 0}));
  EXPECT_EQ(alice[2].value, text("alicia"));
}

// A stored field of zero bytes is read inside sections (edit, compaction) as an empty value;
// under UndefinedBehaviorSanitizer a null buffer handed to memset or memcpy on the way shows.
TEST_F(RecordOps, ZeroSizeFieldSurvivesEditAndCompaction) {
  // After the edit and compaction the order is username, avatar, mail, and avatar still reads back
  // as zero bytes with datasize 0.
  createEntity(_front, idFrom(1), UserData, {{"username", TextStorage, text("alice")}, {"avatar", BinaryStorage, Bytes()}});
  EXPECT_TRUE(editField(idFrom(1), UserData, "mail", text("a@example.org")));
  vacuumRecords(_front);
  std::vector<ChainEntry> alice = load(idFrom(1), UserData);
  ASSERT_EQ(alice.size(), 3u);
  EXPECT_TRUE(alice[1].value.empty());
  EXPECT_EQ(u64At(alice[1].header, 288), 0u);
}

TEST_F(RecordOps, EditOfSeveralFieldsMixesChangedAndNew) {
  createAlice();
  AuthData edit(idFrom(1));
  setFields(edit, UserData,
            {{"username", TextStorage, text("alice")},  // unchanged
             {"mail", TextStorage, text("new@example.org")},
             {"phone", TextStorage, text("555")},
             {"quota", IntStorage, Bytes{43, 0, 0, 0}}});
  ASSERT_TRUE(_front.editRecord(edit, UserData));
  // Expected stream: username kept, old mail and old quota blanked where they stood, then the
  // three written records.
  const std::vector<ParsedRecord> records = parseImage(readFile(_db));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].name(), "username");
  EXPECT_TRUE(records[1].isBlank());
  EXPECT_TRUE(records[2].isBlank());
  // New fields first, then the changed ones in chain order.
  EXPECT_EQ(records[3].name(), "phone");
  EXPECT_EQ(records[4].name(), "mail");
  EXPECT_EQ(records[5].name(), "quota");
  EXPECT_EQ(records[5].value, (Bytes{43, 0, 0, 0}));
  EXPECT_EQ(_front.getRevesion(), 2u) << "one edit, one revision";
}

// The nil id is rejected with an AuthBackendError for each kind before anything is written;
// deleteQuietly rethrows after ending its capture of standard output.
TEST_F(RecordOps, DeleteWithTheNilIdIsRefusedForEveryKind) {
  createAlice();
  const Bytes before = readFile(_db);
  for (int type : {UserData, GroupData, PolicyData, ClientData}) {
    EXPECT_EQ(errorOf([&] { deleteQuietly(_front, uuid(), type); }), "user info uid required!") << type;
  }
  EXPECT_EQ(readFile(_db), before);
}

// A delete that blanks nothing still counts as a write: the revision goes from 1 to 2 for the
// unknown id and from 2 to 3 for id 1 under GroupData.
TEST_F(RecordOps, DeleteOfAnUnknownIdOnlyRaisesTheRevision) {
  createAlice();
  Bytes expected = readFile(_db);
  EXPECT_EQ(deleteQuietly(_front, idFrom(7), UserData), "");
  std::memcpy(&expected[272], le64(2).data(), 8);
  EXPECT_EQ(readFile(_db), expected);
  EXPECT_EQ(deleteQuietly(_front, idFrom(1), GroupData), "") << "the right id under another kind";
  std::memcpy(&expected[272], le64(3).data(), 8);
  EXPECT_EQ(readFile(_db), expected);
}

TEST_F(RecordOps, DeleteBlanksInPlaceAndWritesNothingToStandardOutput) {
  createEntity(_front, idFrom(1), UserData, {{"username", TextStorage, text("alice")}, {"avatar", BinaryStorage, Bytes(1000, 0xAA)}});
  createEntity(_front, idFrom(1), GroupData, {{"groupname", TextStorage, text("kept")}});
  const Bytes before = readFile(_db);
  EXPECT_EQ(deleteQuietly(_front, idFrom(1), UserData), "") << "a host's standard output is its own";

  // Revision 3 counts two creates and the delete; both user records are blanked at their old sizes
  // (6 and 1000), so the group record keeps its offset and the file its length.
  Bytes expected = imageHeader("example.org", 1, 3);
  appendBlank(expected, 6);
  appendBlank(expected, 1000);
  appendRecord(expected, idFrom(1), GroupData, TextStorage, "groupname", text("kept"));
  EXPECT_EQ(readFile(_db), expected);
  EXPECT_EQ(readFile(_db).size(), before.size());
  bool found = true;
  load(idFrom(1), UserData, &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(load(idFrom(1), GroupData).size(), 1u);
}

// Before compaction there are five records, alice's three, bob's and the mail the edit appended,
// of which the old mail and bob's are blanks; compaction keeps the three live ones and raises the
// revision once.
TEST_F(RecordOps, VacuumRecordsDropsEveryBlankedRecord) {
  createAlice();
  createUser(_front, idFrom(2), "bob");
  editField(idFrom(1), UserData, "mail", text("x@example.org"));
  deleteQuietly(_front, idFrom(2), UserData);
  const size_t revision = _front.getRevesion();
  vacuumRecords(_front);
  const Bytes image = readFile(_db);
  for (const ParsedRecord& rec : parseImage(image)) EXPECT_FALSE(rec.isBlank()) << rec.offset;
  EXPECT_EQ(parseImage(image).size(), 3u);
  EXPECT_EQ(_front.getRevesion(), revision + 1);
  EXPECT_EQ(load(idFrom(1), UserData).size(), 3u);
}

TEST_F(RecordOps, RefusedSectionLeavesTheImageByteIdentical) {
  createAlice();
  createUser(_front, idFrom(2), "bob");
  const Bytes before = readFile(_db);
  try {
    // The guard opens an exclusive section; the exception thrown below leaves it through the
    // guard, and the checks after the catch show every change made inside was discarded.
    AuthBackend::Guard guard(_front, AuthBackend::Exclusive);
    createUser(_front, idFrom(3), "carol");
    editField(idFrom(1), UserData, "mail", text("changed@example.org"));
    deleteQuietly(_front, idFrom(2), UserData);
    vacuumRecords(_front);
    // Inside the section the changes are visible and indexed.
    RecordIndex& index = _front.getIndex();
    index.refreshIfStale(_front);
    uuid id;
    ASSERT_TRUE(index.findByName(UserData, "username", "carol", id));
    throw std::runtime_error("refused");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(readFile(_db), before);
  EXPECT_EQ(_front.getRevesion(), 2u);

  RecordIndex& index = _front.getIndex();
  index.refreshIfStale(_front);
  uuid id;
  EXPECT_FALSE(index.findByName(UserData, "username", "carol", id)) << "the index forgot the discarded entity";
  EXPECT_TRUE(index.findByName(UserData, "username", "bob", id));
  EXPECT_EQ(load(idFrom(1), UserData).size(), 3u);
  // The section's lock on domain.db.lock is released as well, so a later section can take it.
  EXPECT_FALSE(lockFileIsHeld(_db + ".lock"));

  // The front goes on working after the refused section.
  createUser(_front, idFrom(3), "carol");
  EXPECT_EQ(load(idFrom(3), UserData).size(), 1u);
}

// The AuthBackendError from delRecord leaves the section through the guard and discards carol's
// creation with it; errorOf catches only that error type.
TEST_F(RecordOps, FailedOperationInsideASectionDiscardsTheWholeSection) {
  createAlice();
  const Bytes before = readFile(_db);
  EXPECT_EQ(errorOf([&] {
              AuthBackend::Guard guard(_front, AuthBackend::Exclusive);
              createUser(_front, idFrom(3), "carol");
              _front.delRecord(uuid(), UserData);
            }),
            "user info uid required!");
  EXPECT_EQ(readFile(_db), before);
}

TEST_F(RecordOps, ValuesOfManySizesReadBackIntact) {
  // Sizes around the reader's buffering: tiny, odd, and larger than any read window.
  const size_t sizes[] = {1, 2, 311, 312, 313, 4095, 4096, 4097, 65535, 131072, 300000, 7, 1 << 20};
  // Seeds 10 to 22 give each size its own id; the second loop restarts at 10 to find them again.
  unsigned char seed = 10;
  for (size_t size : sizes) {
    Bytes value(size);
    // Each byte depends on its index and the size, so shifted, truncated or swapped values fail;
    // for size 7 and i = 2 the byte is 2 × 31 + 7 = 69.
    for (size_t i = 0; i < size; ++i) value[i] = static_cast<unsigned char>(i * 31 + size);
    createEntity(_front, idFrom(seed++), UserData, {{"username", TextStorage, text("u" + std::to_string(size))}, {"blob", BinaryStorage, value}});
  }
  seed = 10;
  for (size_t size : sizes) {
    std::vector<ChainEntry> chain = load(idFrom(seed++), UserData);
    ASSERT_EQ(chain.size(), 2u) << size;
    ASSERT_EQ(chain[1].value.size(), size);
    bool intact = true;
    for (size_t i = 0; i < size && intact; ++i) intact = chain[1].value[i] == static_cast<unsigned char>(i * 31 + size);
    EXPECT_TRUE(intact) << size;
  }
}

}  // namespace
}  // namespace ostrel
