// JSON export and import: the document matches the live records of the stream byte for byte,
// export -> import -> export gives the same document, hostile elements are skipped whole, and
// an import is all or nothing.

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "export.h"
#include "file_test_hooks.h"
#include "gpo.h"
#include "group.h"
#include "halvix.h"
#include "import.h"
#include "record_store_testing.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

struct JsonRelease {
  // json_object_put drops the reference that json_tokener_parse or Export::toJson hands back, so a
  // Json frees its tree when it leaves scope.
  void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

// The plain flag gives compact output without spaces, which lets the tests compare whole documents
// against string literals.
std::string textOf(json_object* object) { return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN); }

Json parse(const std::string& text) {
  // json_tokener_parse returns null on bad text; the EXPECT records that with the text, and the
  // empty Json is still returned so the caller goes on.
  Json doc(json_tokener_parse(text.c_str()));
  EXPECT_TRUE(doc) << text;
  return doc;
}

std::string exported(AuthBackend& backend) {
  Json doc(Export::toJson(backend));
  return textOf(doc.get());
}

// kAlice and kBob are username records for two ids that differ only in their last byte; their
// values equal text("alice") and text("bob"), as the hostile-element test checks.
const char kAliceId[] = "01020304-0506-0708-090a-0b0c0d0e0f10";
const char kAlice[] =
    R"({"ruid":"01020304-0506-0708-090a-0b0c0d0e0f10","type":1,"storage":1,"fieldname":"username","datasize":6,"data":"YWxpY2UA"})";
const char kBob[] =
    R"({"ruid":"01020304-0506-0708-090a-0b0c0d0e0f11","type":1,"storage":1,"fieldname":"username","datasize":4,"data":"Ym9iAA=="})";

class ExportImportTest : public RecordStoreTest {
 protected:
  // Parses the whole image and keeps only records whose type is not 0, which these tests count as
  // the live ones; the blanked leftovers of edits and deletes are dropped.
  std::vector<ParsedRecord> liveRecords(const std::string& path) {
    std::vector<ParsedRecord> live;
    for (ParsedRecord& rec : parseImage(readFile(path)))
      if (rec.type() != 0) live.push_back(std::move(rec));
    return live;
  }

  // A database holding every kind of record worth carrying: texts, an int, a bool, id lists,
  // binary bytes, an empty value, and the blanked leftovers of an edit and a delete.
  void fillDirectory(AuthBackend& backend) {
    // The avatar holds a NUL and a 0xff byte, so binary values must survive the base64 step
    // unchanged.
    for (unsigned char n = 1; n <= 3; ++n) {
      class UserData user(idFrom(n));
      user.setUserName("user" + std::to_string(n));
      user.setMail("user" + std::to_string(n) + "@example.org");
      user.setAvatar({'\0', '\x01', '\xff', 'p'});
      User::create(backend, &user);
    }
    class GroupData group(idFrom(10));
    group.setName("staff");
    // Members and the policy's allowed list are id lists, carried as stored fields like any other.
    group.addMember(idFrom(1));
    group.addMember(idFrom(2));
    Group::create(backend, &group);
    GpoData policy(idFrom(20));
    policy.setName("Can Fly");
    policy.setDesc("wings");
    policy.setGpoValue(true);
    policy.setAllowed({idFrom(10)});
    Gpo::create(backend, &policy);
    // createEntity writes raw fields for the client: a text, a 4-byte int value and an empty
    // binary value.
    createEntity(backend, idFrom(30), ClientData,
                 {{"clientname", TextStorage, text("printer")}, {"port", IntStorage, {0x39, 0x30, 0, 0}},
                  {"notes", BinaryStorage, {}}});
    class UserData edited(idFrom(2));
    edited.setMail("second@example.org");
    size_t pos = 280;
    // The edit and the delete below leave blanked records in the image, which the export must
    // leave out.
    User::edit(backend, edited, pos);
    deleteQuietly(backend, idFrom(3), UserData);
  }
};

// ---- Export ----

TEST_F(ExportImportTest, EmptyDatabaseExportsVersionOneAndNoRecords) {
  AuthBackend backend(0, _db, "example.org");
  // A fresh database exports version 1 and an empty records array.
  EXPECT_EQ(exported(backend), R"({"version":1,"records":[]})");
}

TEST_F(ExportImportTest, RecordObjectCarriesTheStoredFieldUnchanged) {
  AuthBackend backend(0, _db, "example.org");
  // The expected text shows the TextStorage field as storage 1 and the BinaryStorage one as
  // storage 2; the empty value exports as datasize 0 with an empty data string.
  createEntity(backend, uuid(std::string(kAliceId)), UserData,
               {{"username", TextStorage, text("alice")}, {"empty", BinaryStorage, {}}});
  EXPECT_EQ(exported(backend), std::string(R"({"version":1,"records":[)") + kAlice +
                                   R"(,{"ruid":"01020304-0506-0708-090a-0b0c0d0e0f10","type":1,"storage":2,)"
                                   R"("fieldname":"empty","datasize":0,"data":""}]})");
}

TEST_F(ExportImportTest, ExportListsEveryLiveRecordOfTheStreamInOrder) {
  {
    AuthBackend backend(0, _db, "example.org");
    fillDirectory(backend);
  }
  // A torn last record (its value runs past the end) is not part of the stream.
  std::vector<ParsedRecord> live = liveRecords(_db);
  Bytes image = readFile(_db);
  Bytes torn = image;
  appendRecord(torn, idFrom(40), UserData, TextStorage, "username", text("torn"));
  // Cutting 2 bytes makes the appended record's value run past the end of the file.
  torn.resize(torn.size() - 2);
  writeFile(_db, torn);

  AuthBackend backend(0, _db, "example.org");
  Json doc(Export::toJson(backend));
  json_object* records = json_object_object_get(doc.get(), "records");
  // The count equals the live records exactly: neither blanked nor torn records are exported.
  ASSERT_EQ(json_object_array_length(records), live.size());
  // Without blanked records in the image this test would not check the filtering at all.
  EXPECT_LT(live.size(), parseImage(image).size()) << "the directory should hold blanked records";
  for (size_t i = 0; i < live.size(); ++i) {
    json_object* rec = json_object_array_get_idx(records, i);
    const ParsedRecord& expected = live[i];
    // Bytes 4 onward of a parsed header hold the record's id, which the export writes as ruid.
    EXPECT_STREQ(json_object_get_string(json_object_object_get(rec, "ruid")), uuid(&expected.header[4]).c_str());
    EXPECT_EQ(json_object_get_int(json_object_object_get(rec, "type")), expected.type());
    EXPECT_EQ(json_object_get_int(json_object_object_get(rec, "storage")), expected.storage());
    EXPECT_EQ(json_object_get_string(json_object_object_get(rec, "fieldname")), expected.name());
    EXPECT_EQ(static_cast<uint64_t>(json_object_get_int64(json_object_object_get(rec, "datasize"))), expected.datasize());
    Bytes value;
    // The data string must be valid base64 that decodes to the stored value byte for byte.
    ASSERT_TRUE(halvix::base64::decode(json_object_get_string(json_object_object_get(rec, "data")), value));
    EXPECT_EQ(value, expected.value) << expected.name();
  }
}

// ---- Round trip ----

TEST_F(ExportImportTest, ExportImportIntoAnEmptyDatabaseAndExportAgainGivesTheSameDocument) {
  AuthBackend source(0, _db, "example.org");
  fillDirectory(source);
  const std::string first = exported(source);

  const std::string copyPath = _tmp.path("copy.db");
  AuthBackend copy(0, copyPath, "example.org");
  Json doc = parse(first);
  // fromJson returns the number of records it stored, here one per live record of the source.
  EXPECT_EQ(Import::fromJson(copy, doc.get()), static_cast<int>(liveRecords(_db).size()));
  // Identical text shows that order, ids and values all survive the round trip.
  EXPECT_EQ(exported(copy), first);

  // The copy holds the same records, without the blanked ones.
  std::vector<ParsedRecord> original = liveRecords(_db), copied = liveRecords(copyPath);
  // The copy's whole image equals its live records, so the import writes no blanked records.
  ASSERT_EQ(copied.size(), parseImage(readFile(copyPath)).size());
  ASSERT_EQ(copied.size(), original.size());
  for (size_t i = 0; i < copied.size(); ++i) {
    // Headers are compared whole, so every header field matches, not only the values.
    EXPECT_EQ(copied[i].header, original[i].header);
    EXPECT_EQ(copied[i].value, original[i].value);
  }
}

TEST_F(ExportImportTest, ImportedEntitiesAreListedAndFoundWithoutAnotherWrite) {
  AuthBackend backend(0, _db, "example.org");
  std::vector<uuid> before;
  // This first list builds the index while it is empty; the import must leave it correct for the
  // next list without any other write.
  User::list(backend, before);  // the index is built, and must not be trusted afterwards
  EXPECT_TRUE(before.empty());

  // A document without a version key is accepted.
  Json doc = parse(std::string(R"({"records":[)") + kAlice + "," + kBob + "]}");
  EXPECT_EQ(Import::fromJson(backend, doc.get()), 2);
  std::vector<uuid> users;
  User::list(backend, users);
  EXPECT_EQ(users.size(), 2u);
  int out = 0;
  // A lookup by name alone, with a default uuid, sees bob straight after the import.
  EXPECT_TRUE(User::exits(backend, uuid(), "bob", out));
  EXPECT_EQ(out, 1);
  class UserData alice{uuid(std::string(kAliceId))};
  size_t pos = 280;
  // info reads alice's fields by her id from the imported records.
  User::info(backend, alice, pos);
  EXPECT_EQ(alice.getUsername(), "alice");

  // An entity that brings its own name again is no conflict: a second import stores everything again.
  EXPECT_EQ(Import::fromJson(backend, doc.get()), 2);
  // The second import adds both records again, so the image holds 2 + 2 = 4 records; nothing is
  // merged.
  EXPECT_EQ(parseImage(readFile(_db)).size(), 4u);
}

// ---- Hostile documents ----

struct ElementCase {
  // stored tells whether the element must be kept (3 records) or skipped (2).
  const char* what;
  std::string element;
  bool stored;
};

std::vector<ElementCase> elementCases() {
  // This id differs from alice's and bob's, so a kept element adds a record for an entity of its
  // own.
  const std::string id = R"("ruid":"0a0b0c0d-0506-0708-090a-0b0c0d0e0f10")";
  const std::string rest = R"("type":1,"storage":1,"fieldname":"username")";
  auto with = [&](const std::string& keys) { return "{" + keys + "}"; };
  // Taken together: ruid must be a well-formed id string, type and storage must be JSON integers
  // that fit 32 bits, type 0 is refused, fieldname must be a string, and data must be absent, null
  // or strict padded base64 without white space or stray bits.
  return {
      {"a number", "5", false},
      {"a string", R"("text")", false},
      {"an array", R"([1,2])", false},
      {"null", "null", false},
      {"no ruid", with(rest + R"(,"data":"")"), false},
      {"ruid a number", with(R"("ruid":7,)" + rest), false},
      {"ruid not an id", with(R"("ruid":"not-an-id",)" + rest), false},
      {"ruid bad digits", with(R"("ruid":"zzzzzzzz-0506-0708-090a-0b0c0d0e0f10",)" + rest), false},
      {"ruid too long", with(R"("ruid":"0a0b0c0d-0506-0708-090a-0b0c0d0e0f100",)" + rest), false},
      {"ruid null", with(R"("ruid":null,)" + rest), false},
      {"no type", with(id + R"(,"storage":1,"fieldname":"username")"), false},
      {"type a string", with(id + R"(,"type":"1","storage":1,"fieldname":"username")"), false},
      {"type a double", with(id + R"(,"type":1.0,"storage":1,"fieldname":"username")"), false},
      {"type a bool", with(id + R"(,"type":true,"storage":1,"fieldname":"username")"), false},
      {"type beyond 32 bits", with(id + R"(,"type":4294967297,"storage":1,"fieldname":"username")"), false},
      {"type 0", with(id + R"(,"type":0,"storage":1,"fieldname":"username")"), false},
      {"storage a string", with(id + R"(,"type":1,"storage":"1","fieldname":"username")"), false},
      {"storage a double", with(id + R"(,"type":1,"storage":2.5,"fieldname":"username")"), false},
      {"storage beyond 32 bits", with(id + R"(,"type":1,"storage":-4294967297,"fieldname":"username")"), false},
      {"no fieldname", with(id + R"(,"type":1,"storage":1)"), false},
      {"fieldname a number", with(id + R"(,"type":1,"storage":1,"fieldname":5)"), false},
      // "datasize" never changes what is stored, whatever it holds. (The element names a user
      // of its own: a name another entity holds refuses the whole document.)
      {"datasize a string", with(id + "," + rest + R"(,"datasize":"6","data":"Y2FybAA=")"), true},
      {"datasize a double", with(id + "," + rest + R"(,"datasize":6.0,"data":"Y2FybAA=")"), true},
      {"datasize an object", with(id + "," + rest + R"(,"datasize":{},"data":"Y2FybAA=")"), true},
      {"data a number", with(id + "," + rest + R"(,"data":5)"), false},
      {"data not base64", with(id + "," + rest + R"(,"data":"@@@@")"), false},
      {"data without padding", with(id + "," + rest + R"(,"data":"YWxpY2U")"), false},
      {"data with stray bits", with(id + "," + rest + R"(,"data":"YR==")"), false},
      {"data with white space", with(id + "," + rest + R"(,"data":"YWxp Y2UA")"), false},
      {"datasize 10, no data", with(id + "," + rest + R"(,"datasize":10,"data":"")"), true},
      {"neither datasize nor data", with(id + "," + rest), true},
      {"data null", with(id + "," + rest + R"(,"data":null)"), true},
      {"unknown kind and storage", with(id + R"(,"type":77,"storage":-1,"fieldname":"x","data":"AA==")"), true},
  };
}

TEST_F(ExportImportTest, HostileElementsAreSkippedWholeAndTheRestIsStored) {
  const std::vector<ElementCase> cases = elementCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ElementCase& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case gets a database file of its own, so records of one case never reach another.
    const std::string path = _tmp.path("hostile-" + std::to_string(i) + ".db");
    AuthBackend backend(0, path, "example.org");
    // The hostile element sits between alice and bob, so skipping it must not stop the elements
    // after it.
    Json doc = parse(std::string(R"({"records":[)") + kAlice + "," + c.element + "," + kBob + "]}");
    EXPECT_EQ(Import::fromJson(backend, doc.get()), c.stored ? 3 : 2);
    std::vector<ParsedRecord> records = parseImage(readFile(path));
    // Counting the image confirms the return value rather than trusting it.
    ASSERT_EQ(records.size(), c.stored ? 3u : 2u);
    EXPECT_EQ(records.front().value, text("alice"));
    EXPECT_EQ(records.back().value, text("bob"));
    if (c.stored) {
      // For a kept element the stored datasize is the length of the decoded value, whatever the
      // document claimed; datasize 10 with empty data, for example, stores 0.
      EXPECT_EQ(records[1].datasize(), records[1].value.size());
    }
  }
}

TEST_F(ExportImportTest, StoredFormFollowsTheDecodedBytesNotTheDocumentsClaims) {
  AuthBackend backend(0, _db, "example.org");
  // 300 characters, longer than a stored name may be.
  const std::string longName(300, 'n');
  Json doc = parse(std::string(R"({"records":[)") +
                   R"({"ruid":"0a0b0c0d-0506-0708-090a-0b0c0d0e0f10","type":3,"storage":2,"fieldname":")" + longName +
                   R"(","datasize":10,"data":""},)" +
                   R"({"ruid":"0a0b0c0d-0506-0708-090a-0b0c0d0e0f10","type":77,"storage":-1,"fieldname":"x","datasize":1,"data":"AAEC"}]})");
  EXPECT_EQ(Import::fromJson(backend, doc.get()), 2);
  std::vector<ParsedRecord> records = parseImage(readFile(_db));
  ASSERT_EQ(records.size(), 2u);
  // The name is cut to 254 characters, and the byte after them, at header offset 28 + 254, is the
  // NUL.
  EXPECT_EQ(records[0].name(), std::string(254, 'n'));
  EXPECT_EQ(records[0].header[28 + 254], 0) << "the name keeps a NUL";
  // The document claimed datasize 10, but the empty data decodes to no bytes, so 0 is stored.
  EXPECT_EQ(records[0].datasize(), 0u);
  EXPECT_EQ(records[0].type(), 3);
  EXPECT_EQ(records[0].storage(), 2);
  // The header's leading 32-bit value is 254 here, matching the cut name.
  EXPECT_EQ(i32At(records[0].header, 0), 254);
  EXPECT_TRUE(records[0].owner(uuid(std::string("0a0b0c0d-0506-0708-090a-0b0c0d0e0f10"))));
  // An unknown type 77 and storage -1 are stored as given; the claimed datasize of 1 loses to the
  // three decoded bytes.
  EXPECT_EQ(records[1].type(), 77);
  EXPECT_EQ(records[1].storage(), -1);
  EXPECT_EQ(records[1].value, (Bytes{0, 1, 2}));
}

TEST_F(ExportImportTest, MalformedRootIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    // A null text stands for a null root pointer passed to fromJson.
    const char* text;  // null: no root at all
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "import: invalid JSON!"},
      {R"({"version":1})", "import: missing or invalid 'records' array!"},
      {R"({"records":{"0":{}}})", "import: missing or invalid 'records' array!"},
      {R"({"records":"[]"})", "import: missing or invalid 'records' array!"},
      {R"({"records":null})", "import: missing or invalid 'records' array!"},
      {R"([{"records":[]}])", "import: missing or invalid 'records' array!"},
      {R"("records")", "import: missing or invalid 'records' array!"},
  };
  AuthBackend backend(0, _db, "example.org");
  const Bytes before = readFile(_db);
  for (const Case& c : cases) {
    // Json() holds a null pointer, so fromJson gets no root at all in that case.
    Json doc = c.text != nullptr ? parse(c.text) : Json();
    EXPECT_EQ(errorOf([&] { Import::fromJson(backend, doc.get()); }), c.message) << (c.text ? c.text : "null");
  }
  // The file is unchanged after every refusal, so each root check happens before any write.
  EXPECT_EQ(readFile(_db), before);
}

TEST_F(ExportImportTest, ImportThatFailsToCommitLeavesNothingOfItStored) {
  AuthBackend backend(0, _db, "example.org");
  // carol exists before the import, so the rollback is seen to keep older records as well.
  createUser(backend, idFrom(1), "carol");
  const Bytes before = readFile(_db);
  Json doc = parse(std::string(R"({"records":[)") + kAlice + "," + kBob + "]}");

  // The hook throws while a commit entry is half written, so the import fails in the middle of
  // writing.
  testhooks::fileCommitStage = [](testhooks::CommitStage stage) {
    if (stage == testhooks::CommitStage::EntryHalfWritten) throw AuthBackendError("disk gone");
  };
  const std::string error = errorOf([&] { Import::fromJson(backend, doc.get()); });
  // Cleared before the checks, so the retry below commits normally.
  testhooks::fileCommitStage = nullptr;
  EXPECT_EQ(error, "disk gone");

  std::vector<uuid> users;
  User::list(backend, users);
  // The list shows only carol, so the index keeps no trace of alice or bob.
  EXPECT_EQ(users, std::vector<uuid>{idFrom(1)});
  // The image is byte-identical to the one before the import.
  EXPECT_EQ(readFile(_db), before);
  // A new front reads the file from scratch and still finds the single record.
  AuthBackend reopened(0, _db, "example.org");
  EXPECT_EQ(parseImage(readFile(_db)).size(), 1u);
  // And the database takes the import once the disk is back.
  EXPECT_EQ(Import::fromJson(reopened, doc.get()), 2);
  EXPECT_EQ(parseImage(readFile(_db)).size(), 3u);
}

}  // namespace
