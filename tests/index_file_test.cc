// The persisted record index: whatever state the file beside the database is in, an index
// built beside it answers as one built from the stream alone; a fresh file is used, and only
// the tail behind it is scanned.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "backends/file.h"
#include "data.h"
#include "index.h"
#include "index_file.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

struct Answers {
  std::vector<std::pair<std::string, uuid>> names;  // each name asked, and the id found (nil: none)
  std::vector<uuid> found;                           // ids found by id
  std::vector<uuid> users, groups;                   // listed, sorted
  std::vector<std::vector<ChainEntry>> records;      // each user's records as getRecord reads them
  bool operator==(const Answers& o) const {
    return names == o.names && found == o.found && users == o.users && groups == o.groups && records == o.records;
  }
};

// Public members: the table of states below prepares the fixture from outside.
class IndexFileStates : public RecordStoreTest {
 public:
  std::string path(const std::string& name) const { return _tmp.path(name); }
  std::string dir() const { return _tmp.dir(); }
  void SetUp() override { RecordIndex::setPersistThreshold(0); }
  void TearDown() override { RecordIndex::setPersistThreshold(4 << 20); }

  AuthBackend _front{0, _db, "example.org"};
  std::string _indexPath = std::filesystem::canonical(_db).string() + "-index";

  void populate(int users = 20) {
    for (int i = 1; i <= users; ++i) createUser(_front, idFrom(static_cast<unsigned char>(i)), "user" + std::to_string(i));
    createEntity(_front, idFrom(100), GroupData, {{"groupname", TextStorage, text("staff")}});
  }
  // A rename through front: its new name record is appended and the old one blanked.
  static void renameUser(AuthBackend& front, unsigned char n, const std::string& name) {
    AuthData rename(idFrom(n));
    setFields(rename, UserData, {{"username", TextStorage, text(name)}});
    ASSERT_TRUE(front.editRecord(rename, UserData));
  }
  // Two fronts of the database, each by a spelling of its path of their own and so with an
  // index of its own, as two other processes have.
  struct TwoProcesses {
    explicit TwoProcesses(const std::string& dir)
        : reader(dir + "////domain.db", "example.org"), writer(dir + "/////domain.db", "example.org") {}
    FrontOfAnotherProcess reader, writer;
  };
  // A populated database with its index file, and a reader resting on the file beside a writer.
  std::unique_ptr<TwoProcesses> readerBesideWriter() {
    populate();
    writeIndexFile();
    auto processes = std::make_unique<TwoProcesses>(dir());
    AuthBackend::Guard guard(processes->reader, AuthBackend::Shared);
    processes->reader.getIndex().refreshIfStale(processes->reader);
    EXPECT_TRUE(processes->reader.getIndex().usesIndexFile());
    return processes;
  }
  // Changes that blank records in place (a rename, a deletion) and append (a creation).
  void change() {
    renameUser(_front, 2, "renamed");
    deleteQuietly(_front, idFrom(3), UserData);
    createUser(_front, idFrom(21), "user21");
  }

  // Writes the index file as a process that scanned the image whole does.
  void writeIndexFile() {
    std::filesystem::remove(_indexPath);
    bool used = true;
    answers(&used);
    ASSERT_FALSE(used);
    ASSERT_TRUE(fileExists(_indexPath));
  }

  // An index file whose digests hold, for the image as it is, but whose rows lie: every
  // offset moved to the next record (shift), or every name given to the next user (rotate).
  void rewriteFile(int shift, bool rotate = false) {
    const Bytes good = readFile(_indexPath);
    IndexFile::Origin origin;
    origin.identity = u64At(good, 16);
    origin.indexedEnd = u64At(good, 24);
    origin.revision = u64At(good, 32);
    origin.stamp = u64At(good, 40);
    origin.anchor = u64At(good, 48);
    std::copy(good.begin() + 56, good.begin() + 88, origin.anchorDigest);
    const std::vector<ParsedRecord> records = parseImage(readFile(_db));
    auto moved = [&](size_t i) { return records[std::min(records.size() - 1, i + static_cast<size_t>(shift))].offset; };
    std::vector<IndexFile::IdRow> ids;
    std::vector<IndexFile::KeyRow> keys;
    std::vector<IndexFile::NameRow> names;
    std::vector<size_t> nameRecords;
    for (size_t i = 0; i < records.size(); ++i) {
      const ParsedRecord& r = records[i];
      if (r.isBlank()) continue;
      auto row = std::find_if(ids.begin(), ids.end(), [&](const IndexFile::IdRow& x) { return std::memcmp(x.id, &r.header[4], 16) == 0; });
      if (row == ids.end()) {
        ids.emplace_back();
        std::memcpy(ids.back().id, &r.header[4], 16);
        row = ids.end() - 1;
      }
      row->offsets.push_back(moved(i));
      if (r.name() != "username" && r.name() != "groupname") continue;
      IndexFile::KeyRow key{};
      std::memcpy(key.id, &r.header[4], 16);
      key.kind = r.type();
      key.offset = moved(i);
      keys.push_back(key);
      nameRecords.push_back(i);
    }
    for (size_t n = 0; n < nameRecords.size(); ++n) {
      const ParsedRecord& r = records[nameRecords[n]];
      const ParsedRecord& owner = records[nameRecords[rotate ? (n + 1) % nameRecords.size() : n]];
      IndexFile::NameRow name{};
      name.kind = r.type();
      name.name = std::string(reinterpret_cast<const char*>(r.value.data()));
      std::memcpy(name.id, &owner.header[4], 16);
      name.offset = rotate ? owner.offset : moved(nameRecords[n]);
      names.push_back(name);
    }
    writeFile(_indexPath, IndexFile::encode(origin, ids, keys, names, 4096));
  }

  // The answers of a new process beside no index file (it is moved away meanwhile).
  Answers fromStream() {
    const bool had = fileExists(_indexPath);
    if (had) std::filesystem::rename(_indexPath, _indexPath + ".aside");
    RecordIndex::setPersistThreshold(SIZE_MAX);
    Answers out = answers();
    RecordIndex::setPersistThreshold(0);
    if (had) std::filesystem::rename(_indexPath + ".aside", _indexPath);
    return out;
  }

  // What a new process answers beside whatever file is there now; usedFile tells whether its
  // index rested on the file.
  Answers answers(bool* usedFile = nullptr) {
    FrontOfAnotherProcess other(_tmp.dir() + "//domain.db", "example.org");
    return answersOf(other, usedFile);
  }
  // What a process that stays open answers now, beside whatever file is there.
  Answers answersOf(AuthBackend& other, bool* usedFile = nullptr) {
    RecordIndex& index = other.getIndex();
    Answers out;
    {
      AuthBackend::Guard guard(other, AuthBackend::Shared);
      index.refreshIfStale(other);
      if (usedFile != nullptr) *usedFile = index.usesIndexFile();
      for (int i = 1; i <= 24; ++i) {
        for (const std::string& name : {"user" + std::to_string(i), std::string("renamed"), std::string("staff")}) {
          uuid id;
          if (!index.findByName(name == "staff" ? GroupData : UserData, "", name, id)) id = uuid();
          out.names.emplace_back(name, id);
        }
        if (index.findByUuid(UserData, idFrom(static_cast<unsigned char>(i)))) out.found.push_back(idFrom(static_cast<unsigned char>(i)));
      }
      index.listByType(UserData, out.users);
      index.listByType(GroupData, out.groups);
    }
    for (int i = 1; i <= 24; ++i) {
      AuthData user(idFrom(static_cast<unsigned char>(i)));
      other.getRecord(user, UserData);
      out.records.push_back(chainOf(user));
    }
    std::sort(out.users.begin(), out.users.end());
    std::sort(out.groups.begin(), out.groups.end());
    return out;
  }

};

using State = std::function<void(IndexFileStates&)>;

struct StateCase {
  const char* what;
  State prepare;  // from a database with a fresh index file
  bool fileUsed;  // whether a new process then rests on the file
  bool lies = false;  // its rows do not hold: once caught, no process of this program rests on it again
};
Bytes bytesOfFile(IndexFileStates& t) { return readFile(t._indexPath); }
const StateCase kStates[] = {
    {"fresh", [](IndexFileStates&) {}, true},
    {"missing", [](IndexFileStates& t) { std::filesystem::remove(t._indexPath); }, false},
    {"stale by one commit", [](IndexFileStates& t) { createUser(t._front, idFrom(22), "user22"); }, true},
    {"stale by renames, deletions and creations", [](IndexFileStates& t) { t.change(); }, true},
    {"from before a compaction",
     [](IndexFileStates& t) {
       Bytes old = bytesOfFile(t);
       t.change();
       {
         AuthBackend::Guard guard(t._front, AuthBackend::Exclusive);
         t._front.vacuum();
       }
       EXPECT_FALSE(fileExists(t._indexPath)) << "a compaction removes the index file";
       createUser(t._front, idFrom(23), "user23");
       writeFile(t._indexPath, old);
     },
     false},
    {"torn", [](IndexFileStates& t) { cutFile(t._indexPath, readFile(t._indexPath).size() / 2); }, false},
    {"one flipped bit in a page",
     [](IndexFileStates& t) {
       Bytes b = bytesOfFile(t);
       b[b.size() - 3] ^= 1;
       writeFile(t._indexPath, b);
     },
     true, true},
    {"another database's",
     [](IndexFileStates& t) {
       AuthBackend second(0, t.path("second.db"), "example.org");
       for (int i = 1; i <= 20; ++i) createUser(second, idFrom(static_cast<unsigned char>(i)), "user" + std::to_string(i));
       createEntity(second, idFrom(100), GroupData, {{"groupname", TextStorage, text("staff")}});
       FrontOfAnotherProcess reader(t.dir() + "//second.db", "example.org");
       {
         AuthBackend::Guard guard(reader, AuthBackend::Shared);
         reader.getIndex().refreshIfStale(reader);
       }
       writeFile(t._indexPath, readFile(std::filesystem::canonical(t.path("second.db")).string() + "-index"));
     },
     false},
    {"writable by users who may not write the database",
     [](IndexFileStates& t) { ASSERT_EQ(::chmod(t._indexPath.c_str(), 0666), 0); }, false},
    {"hostile: digests hold, every offset is off by one record",
     [](IndexFileStates& t) { t.rewriteFile(+1); }, true, true},
    {"hostile: digests hold, names point at other users",
     [](IndexFileStates& t) { t.rewriteFile(0, true); }, true, true},
};

class IndexFileStateTable : public IndexFileStates, public ::testing::WithParamInterface<size_t> {};

TEST_P(IndexFileStateTable, GivesTheAnswersOfAScan) {
  const StateCase& c = kStates[GetParam()];
  SCOPED_TRACE(c.what);
  populate();
  writeIndexFile();
  c.prepare(*this);
  const Answers expected = fromStream();
  bool used = false;
  const Answers got = answers(&used);
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(used, c.fileUsed);
  bool usedAgain = false;
  EXPECT_TRUE(answers(&usedAgain) == expected) << "and again, beside whatever the first process left";
  if (c.lies) {
    EXPECT_FALSE(usedAgain);
  }
}

INSTANTIATE_TEST_SUITE_P(States, IndexFileStateTable, ::testing::Range<size_t>(0, std::size(kStates)));

// A lookup checks the pages its answer rests on, not every page its search passes: a damaged
// page on the way leaves the answers of sound pages as they were, and an answer that rests on
// a damaged page is refused, never given.
TEST_F(IndexFileStates, ALookupRestsOnlyOnThePagesOfItsAnswer) {
  constexpr int kRows = 2000;  // 32-byte rows: sixteen 4 KiB pages of ids
  auto idOf = [](int n) {
    std::array<unsigned char, 16> id{};
    id[0] = static_cast<unsigned char>(n >> 8);
    id[1] = static_cast<unsigned char>(n);
    return id;
  };
  std::vector<IndexFile::IdRow> ids(kRows);
  for (int n = 0; n < kRows; ++n) {
    const auto id = idOf(2 * n);  // odd numbers are absent
    std::memcpy(ids[n].id, id.data(), 16);
    ids[n].offsets = {static_cast<uint64_t>(1000 + n)};
  }
  std::vector<IndexFile::KeyRow> keys;
  std::vector<IndexFile::NameRow> names;
  Bytes bytes = IndexFile::encode(IndexFile::Origin(), ids, keys, names, 4096);
  // The row the search reads first (the middle one): its page fails its digest, while its bytes
  // still sort where they did.
  const auto middle = idOf(2 * (kRows / 2));
  const auto at = std::search(bytes.begin(), bytes.end(), middle.begin(), middle.end());
  ASSERT_NE(at, bytes.end());
  at[15] ^= 1;
  writeFile(_indexPath, bytes);
  ASSERT_EQ(::chmod(_indexPath.c_str(), 0600), 0);
  auto file = IndexFile::open(_indexPath, ::getuid(), 0600);
  ASSERT_TRUE(file);
  auto find = [&](int n, std::vector<size_t>& offsets) {
    offsets.clear();
    return file->findRecords(idOf(n).data(), offsets);
  };
  std::vector<size_t> offsets;
  // Rows 896 to 1023 share the damaged page.
  for (int n : {0, 2, 500, 2 * 895, 2 * 1024, 2 * (kRows - 1)}) {
    EXPECT_EQ(find(n, offsets), IndexFile::Found) << n;
    EXPECT_EQ(offsets, std::vector<size_t>{static_cast<size_t>(1000 + n / 2)}) << n;
  }
  for (int n : {1, 501, 3001, 2 * kRows + 1}) EXPECT_EQ(find(n, offsets), IndexFile::Absent) << n;
  for (int n : {kRows, 2 * 999, 2 * 999 + 1, 2 * 1023})
    EXPECT_EQ(find(n, offsets), IndexFile::Broken) << n << ": the answer rests on the damaged page";
}

// A name is checked against its record in one read when it is short, in two when it is long:
// each is found through the file, and a name that differs from one only in its last byte is not.
TEST_F(IndexFileStates, NamesOfEveryLengthAreCheckedWholeThroughTheFile) {
  const size_t lengths[] = {1, 255, 256, 257, 300, 4094};
  auto nameOf = [](size_t length, unsigned char n) { return std::string(length, static_cast<char>('a' + n)); };
  unsigned char n = 1;
  for (size_t length : lengths) createUser(_front, idFrom(n), nameOf(length, n)), ++n;
  writeIndexFile();
  TwoProcesses processes(dir());
  AuthBackend& reader = processes.reader;
  AuthBackend::Guard guard(reader, AuthBackend::Shared);
  reader.getIndex().refreshIfStale(reader);
  ASSERT_TRUE(reader.getIndex().usesIndexFile());
  n = 1;
  for (size_t length : lengths) {
    const std::string name = nameOf(length, n);
    uuid found;
    EXPECT_TRUE(reader.getIndex().findByName(UserData, "username", name, found)) << length;
    EXPECT_EQ(found, idFrom(n)) << length;
    std::string other = name;
    other.back() = 'z';
    EXPECT_FALSE(reader.getIndex().findByName(UserData, "username", other, found)) << length;
    ++n;
  }
  EXPECT_TRUE(reader.getIndex().usesIndexFile()) << "no answer of the file was caught lying";
}

// A writer killed between creating its temporary and renaming it leaves the temporary behind:
// the next write that publishes removes it, and only what is plainly such a leftover.
TEST_F(IndexFileStates, AWriteRemovesOnlyStaleTemporariesOfItsIndex) {
  populate(5);
  namespace fs = std::filesystem;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool directory;
    bool aged;
    bool removed;
  } cases[] = {
      {_indexPath + ".0badc0de", false, true, true},   // a killed writer's
      {_indexPath + ".12345678", false, false, false},  // a live writer's, still being written
      {_indexPath + ".deadbeef", true, true, false},    // not a file write() makes
      {_indexPath + ".notahex!", false, true, false},   // not its name
      {_indexPath + ".0badc0de0", false, true, false},
      {_indexPath + "x.0badc0de", false, true, false},  // another file's
  };
  for (const Case& c : cases) {
    if (c.directory) fs::create_directory(c.name);
    else writeFile(c.name, Bytes{1, 2, 3});
    if (c.aged) fs::last_write_time(c.name, old);
  }
  writeIndexFile();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.name), !c.removed) << c.name;
  for (const Case& c : cases) fs::remove_all(c.name);
}

TEST_F(IndexFileStates, ANewProcessScansOnlyTheTailBehindTheFile) {
  populate();
  writeIndexFile();
  const size_t indexed = std::filesystem::file_size(_db);
  for (int i = 30; i < 40; ++i) createUser(_front, idFrom(static_cast<unsigned char>(i)), "user" + std::to_string(i));
  // Damage before the indexed end is not seen by a process that rests on the file: proof that
  // it did not read there.
  patchFile(_db, kHeader + 4, Bytes(16, 0xEE));
  FrontOfAnotherProcess other(_tmp.dir() + "//domain.db", "example.org");
  AuthBackend::Guard guard(other, AuthBackend::Shared);
  RecordIndex& index = other.getIndex();
  index.refreshIfStale(other);
  EXPECT_TRUE(index.usesIndexFile());
  uuid id;
  EXPECT_TRUE(index.findByName(UserData, "", "user35", id));
  EXPECT_EQ(id, idFrom(35));
  EXPECT_TRUE(index.findByName(UserData, "", "user10", id));
  EXPECT_GT(std::filesystem::file_size(_db), indexed);
}

TEST_F(IndexFileStates, TheFirstWriteOfAProcessWalksOnlyBehindTheVouchedEnd) {
  populate();
  writeIndexFile();
  createUser(_front, idFrom(30), "user30");
  // A record header before the vouched end is spoilt in a way only a whole walk would see:
  // such a walk calls it damage and refuses the write. A writer reads the file's header alone
  // when its seal holds, the whole file when it has none (an earlier writer's), and walks the
  // whole stream when the seal does not hold.
  const struct {
    const char* what;
    size_t flip;  // a byte of the header flipped (0: none)
    bool unsealed;
    bool walksOnlyBehind;
  } cases[] = {
      {"sealed", 0, false, true},
      {"of an earlier writer, without a seal", 0, true, true},
      {"a seal that does not hold", 380, false, false},
      {"a sealed field that does not hold", 30, false, false},
  };
  const Bytes file = readFile(_indexPath);
  const Bytes image = readFile(_db);
  const Bytes length(image.begin() + kHeader + 288, image.begin() + kHeader + 296);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Bytes b = file;
    if (cases[i].flip != 0) b[cases[i].flip] ^= 0x10;
    if (cases[i].unsealed) std::fill(b.begin() + 376, b.begin() + 384, 0);
    writeFile(_indexPath, b);
    patchFile(_db, kHeader + 288, le64(1u << 30));
    bool wrote = true;
    try {
      FrontOfAnotherProcess other(dir() + "//domain.db", "example.org");
      createUser(other, idFrom(static_cast<unsigned char>(31 + i)), "user" + std::to_string(31 + i));
    } catch (const StorageError&) {
      wrote = false;
    }
    patchFile(_db, kHeader + 288, length);
    EXPECT_EQ(wrote, cases[i].walksOnlyBehind);
  }
  FrontOfAnotherProcess reader(dir() + "///domain.db", "example.org");
  AuthBackend::Guard guard(reader, AuthBackend::Shared);
  reader.getIndex().refreshIfStale(reader);
  uuid id;
  EXPECT_TRUE(reader.getIndex().findByName(UserData, "", "user31", id));
  EXPECT_TRUE(reader.getIndex().findByName(UserData, "", "user32", id));
}

// A record length spoilt after the file was written (the disk, another program): a read at the
// offset the file gives neither sizes an allocation by it nor ends in an error, the file is
// caught lying and removed, and the next process's first write walks the whole stream, finds the
// damage and refuses, as it does beside no file.
TEST_F(IndexFileStates, ALengthDamagedSinceTheFileWasWrittenIsCaughtAndTheFileRemoved) {
  populate();
  const struct {
    const char* what;
    uint64_t length;
  } lengths[] = {
      {"past any memory", uint64_t(1) << 40},
      {"text over it", 0x4141414141414141ull},
      {"a little past the end", 0},  // filled in: the image's size
  };
  unsigned char next = 50;
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.what);
    // Another image state each time: a file of the same content as one already caught is not
    // rested on again.
    createUser(_front, idFrom(next), "user" + std::to_string(next));
    ++next;
    writeIndexFile();
    const std::vector<ParsedRecord> records = parseImage(readFile(_db));
    const auto user5 = std::find_if(records.begin(), records.end(), [](const ParsedRecord& r) { return r.owner(idFrom(5)); });
    ASSERT_NE(user5, records.end());
    const size_t at = user5->offset + 288;
    const Bytes kept = le64(user5->datasize());
    patchFile(_db, at, le64(c.length != 0 ? c.length : readFile(_db).size()));
    {
      FrontOfAnotherProcess reader(dir() + "//domain.db", "example.org");
      AuthData user(idFrom(5));
      EXPECT_NO_THROW(reader.getRecord(user, UserData));
      AuthData other(idFrom(6));
      EXPECT_NO_THROW(reader.getRecord(other, UserData));
    }
    EXPECT_FALSE(fileExists(_indexPath)) << "a file caught lying is removed";
    {
      FrontOfAnotherProcess writer(dir() + "///domain.db", "example.org");
      EXPECT_THROW(createUser(writer, idFrom(40), "user40"), DamagedImageError);
    }
    patchFile(_db, at, kept);
  }
}

// A process resting on the file follows the commits of another one by reading only what they
// appended: its answers stay those of a scan, and the records they blanked are not answered.
TEST_F(IndexFileStates, AProcessFollowsAnotherOnesCommitsByWhatTheyAppended) {
  populate();
  writeIndexFile();
  // Spellings of their own: each has an index of its own, as another process has.
  FrontOfAnotherProcess reader(dir() + "////domain.db", "example.org");
  FrontOfAnotherProcess writer(dir() + "/////domain.db", "example.org");
  bool used = false;
  const Answers first = fromStream();
  ASSERT_TRUE(answersOf(reader, &used) == first);
  ASSERT_TRUE(used);
  const struct {
    const char* what;
    std::function<void()> commit;
  } commits[] = {
      {"a user created", [&] { createUser(writer, idFrom(22), "user22"); }},
      {"a user renamed (its name record blanked)", [&] { renameUser(writer, 2, "renamed"); }},
      {"a user deleted (blanks only)", [&] { deleteQuietly(writer, idFrom(3), UserData); }},
      {"a user created after the file was followed once", [&] { createUser(writer, idFrom(23), "user23"); }},
      {"the user created last renamed", [&] { renameUser(writer, 23, "late"); }},
      {"the user created first deleted again", [&] { deleteQuietly(writer, idFrom(22), UserData); }},
      {"a name freed by the deletion taken by another user", [&] { createUser(writer, idFrom(24), "user3"); }},
      {"the group given members", [&] {
         AuthData rename(idFrom(100));
         setFields(rename, GroupData, {{"groupname", TextStorage, text("staff")}, {"groupmembers", BinaryStorage, Bytes(16, 1)}});
         ASSERT_TRUE(writer.editRecord(rename, GroupData));
       }},
  };
  for (const auto& c : commits) {
    SCOPED_TRACE(c.what);
    c.commit();
    const Answers expected = fromStream();
    EXPECT_TRUE(answersOf(reader, &used) == expected);
    EXPECT_TRUE(used) << "the process went on resting on the file";
  }

  // Bytes it already read, spoilt: a follower reads only what was appended after them, so it
  // still finds a user created behind them (a scan from the file's end would stop there).
  createUser(writer, idFrom(30), "user30");
  answersOf(reader);
  const std::vector<ParsedRecord> records = parseImage(readFile(_db));
  const auto user30 = std::find_if(records.begin(), records.end(), [](const ParsedRecord& r) { return r.owner(idFrom(30)); });
  ASSERT_NE(user30, records.end());
  patchFile(_db, user30->offset + 288, le64(uint64_t(1) << 40));
  createUser(writer, idFrom(31), "user31");
  AuthBackend::Guard guard(reader, AuthBackend::Shared);
  RecordIndex& index = reader.getIndex();
  index.refreshIfStale(reader);
  uuid id;
  EXPECT_TRUE(index.findByName(UserData, "", "user31", id));
  EXPECT_EQ(id, idFrom(31));
  EXPECT_FALSE(index.scanEndedEarly());
}

// A shared section takes the image's revision at its first freshness check; when another
// process commits before the section's first record read (in a thread whose last read was of
// another front), the read answers for the image it reads, never for the revision it replaced:
// the renamed user's new name record is there, the blanked one is not.
TEST_F(IndexFileStates, AReadAfterAnotherProcessCommittedInTheSectionSeesTheCommit) {
  auto processes = readerBesideWriter();
  FrontOfAnotherProcess& reader = processes->reader;
  FrontOfAnotherProcess& writer = processes->writer;
  std::vector<ChainEntry> read;
  std::thread([&] {
    AuthBackend::Guard guard(reader, AuthBackend::Shared);
    reader.getIndex().refreshIfStale(reader);
    std::thread([&] { renameUser(writer, 1, "moved1"); }).join();
    AuthData user(idFrom(1));
    if (reader.getRecord(user, UserData)) read = chainOf(user);
  }).join();
  AuthData expected(idFrom(1));
  ASSERT_TRUE(_front.getRecord(expected, UserData));
  EXPECT_EQ(read, chainOf(expected));
}

// A compaction by another process after a section's freshness check moves every record: what
// the index's checks then read is of another image than its maps stand for. The lookup is
// refused as a read that met a commit (and made again by lookUp), never answered "absent" for
// a user that is there.
TEST_F(IndexFileStates, ALookupThatMeetsACompactionOfAnotherProcessIsMadeAgain) {
  auto processes = readerBesideWriter();
  FrontOfAnotherProcess& reader = processes->reader;
  FrontOfAnotherProcess& writer = processes->writer;
  createUser(writer, idFrom(22), "user22");
  {
    // The reader follows the creation: user22 lies in the tail its maps hold.
    AuthBackend::Guard guard(reader, AuthBackend::Shared);
    reader.getIndex().refreshIfStale(reader);
  }
  std::thread([&] {
    AuthBackend::Guard guard(reader, AuthBackend::Shared);
    RecordIndex& index = reader.getIndex();
    index.refreshIfStale(reader);
    std::thread([&] {
      deleteQuietly(writer, idFrom(1), UserData);
      AuthBackend::Guard exclusive(writer, AuthBackend::Exclusive);
      writer.vacuum();
    }).join();
    uuid id;
    EXPECT_THROW(index.findByName(UserData, "", "user22", id), StorageError);
  }).join();
  uuid id;
  bool found = false;
  reader.lookUp([&](RecordIndex& index) { found = index.findByName(UserData, "", "user22", id); });
  EXPECT_TRUE(found);
  EXPECT_EQ(id, idFrom(22));
  EXPECT_TRUE(answersOf(reader) == fromStream());
}

// Threads of one process reading beside another process's commits: each follow and each
// re-read of the tail happens once under the index's lock while the others look things up, and
// every answer is one a scan would give.
TEST_F(IndexFileStates, ThreadsReadWhileTheIndexFollowsAnotherProcess) {
  auto processes = readerBesideWriter();
  FrontOfAnotherProcess& reader = processes->reader;
  FrontOfAnotherProcess& writer = processes->writer;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        try {
          AuthBackend::Guard guard(reader, AuthBackend::Shared);
          RecordIndex& index = reader.getIndex();
          index.refreshIfStale(reader);
          // Users 1 to 10 are renamed meanwhile (a lookup may fall between their two names, but
          // never finds another user); 11 to 20 stay as they are and are always found and read.
          const int n = 1 + (reads++ + t) % 20;
          const bool renamed = n <= 10;
          uuid id;
          const bool named = index.findByName(UserData, "", "user" + std::to_string(n), id) ||
                             (renamed && index.findByName(UserData, "", "moved" + std::to_string(n), id));
          if (named ? id != idFrom(static_cast<unsigned char>(n)) : !renamed) ++wrong;
          AuthData user(idFrom(static_cast<unsigned char>(n)));
          if (!reader.getRecord(user, UserData)) ++wrong;
        } catch (const StorageError&) {
          // a read that met a commit halfway: made again
        }
      }
    });
  }
  // Renames there and back (a name record blanked each time) and creations, one commit each.
  for (int round = 0; round < 30; ++round) {
    const int n = 1 + round % 10;
    renameUser(writer, static_cast<unsigned char>(n), ((round / 10) % 2 == 0 ? "moved" : "user") + std::to_string(n));
    createUser(writer, idFrom(static_cast<unsigned char>(120 + round)), "late" + std::to_string(round));
  }
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(answersOf(reader) == fromStream());
}

}  // namespace
}  // namespace ostrel
