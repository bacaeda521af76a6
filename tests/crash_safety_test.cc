// What a crash or a full disk at any point of a commit leaves behind, and how the next open
// repairs it. Each case runs the change in a child process that ends itself at one stage of
// the commit; the parent then opens the database and compares its bytes with the image before
// the change and with the image the same change produces when nothing goes wrong.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backend.h"
#include "file.h"
#include "data.h"
#include "file_journal.h"
#include "file_test_hooks.h"
#include "ostrel.h"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uuid fixedId(unsigned char seed) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  return uuid(bytes);
}

void addEntity(AuthBackend& backend, unsigned char seed, const std::string& name, size_t valueSize = 40) {
  AuthData rec(fixedId(seed));
  AuthData::Record *nameField = nullptr, *blob = nullptr;
  setAuthData<char>(UserData, TextStorage, &rec, &nameField, "username", name.c_str(), name.size() + 1);
  std::string value(valueSize, static_cast<char>('a' + seed % 26));
  setAuthData<char>(UserData, BinaryStorage, &rec, &blob, "blob", value.data(), value.size());
  backend.createRecord(rec, UserData);
}

void editBlob(AuthBackend& backend, unsigned char seed, const std::string& value) {
  AuthData rec(fixedId(seed));
  AuthData::Record* blob = nullptr;
  setAuthData<char>(UserData, BinaryStorage, &rec, &blob, "blob", value.data(), value.size());
  backend.editRecord(rec, UserData);
}

void silentDelete(AuthBackend& backend, unsigned char seed) {
  testing::internal::CaptureStdout();
  backend.delRecord(fixedId(seed), UserData);
  testing::internal::GetCapturedStdout();
}

// A section whose changes outgrow a tiny bound on held bytes, so that most of them are moved
// into the journal before the commit.
void spilledSection(AuthBackend& b, bool crashBeforeCommit = false) {
  const size_t held = testhooks::fileHeldBytesLimit;
  testhooks::fileHeldBytesLimit = 256;
  {
    AuthBackend::Guard guard(b, AuthBackend::Exclusive);
    addEntity(b, 61, "spilled-one", 600);
    addEntity(b, 62, "spilled-two", 900);
    editBlob(b, 1, std::string(500, 'e'));
    silentDelete(b, 2);
    if (crashBeforeCommit) _exit(0);
  }
  testhooks::fileHeldBytesLimit = held;
}

struct Change {
  const char* name;
  std::function<void(AuthBackend&)> apply;
};

const Change kChanges[] = {
    {"create", [](AuthBackend& b) { addEntity(b, 50, "newcomer"); }},
    {"edit", [](AuthBackend& b) { editBlob(b, 2, std::string(64, 'z')); }},
    {"delete", [](AuthBackend& b) { silentDelete(b, 3); }},
    {"vacuum", [](AuthBackend& b) { vacuumRecords(b); }},
    {"vacuum through a tiny buffer",
     [](AuthBackend& b) {
       const size_t buffer = testhooks::fileStreamBuffer;
       testhooks::fileStreamBuffer = 64;
       vacuumRecords(b);
       testhooks::fileStreamBuffer = buffer;
     }},
    {"section that spilled", [](AuthBackend& b) { spilledSection(b); }},
    {"create past the checkpoint bound", [](AuthBackend& b) { addEntity(b, 90, "large", 5 << 20); }},
    {"section of several changes",
     [](AuthBackend& b) {
       AuthBackend::Guard guard(b, AuthBackend::Exclusive);
       addEntity(b, 60, "first");
       editBlob(b, 1, "changed");
       silentDelete(b, 2);
     }},
};

struct Stage {
  testhooks::CommitStage stage;
  const char* name;
  bool committed;  // whether the change must survive a crash here
};

const Stage kStages[] = {
    {testhooks::CommitStage::EntryHalfWritten, "EntryHalfWritten", false},
    {testhooks::CommitStage::JournalSynced, "JournalSynced", true},
    {testhooks::CommitStage::FirstExtentWritten, "FirstExtentWritten", true},
    {testhooks::CommitStage::Applied, "Applied", true},
    {testhooks::CommitStage::Checkpointed, "Checkpointed", true},
};

testhooks::CommitStage g_crashAt;

void crashHere(testhooks::CommitStage stage) {
  if (stage == g_crashAt) _exit(0);
}

class CrashSafety : public testing::TestWithParam<std::tuple<int, int>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-crash-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "domain.db").string();
    {
      AuthBackend backend(0, path_, "crash.example");
      for (unsigned char seed = 1; seed <= 4; ++seed) addEntity(backend, seed, "user" + std::to_string(seed));
      editBlob(backend, 1, "an older edit that leaves a blanked record");
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_P(CrashSafety, LeavesTheImageBeforeOrAfterTheChange) {
  const Change& change = kChanges[std::get<0>(GetParam())];
  const Stage& stage = kStages[std::get<1>(GetParam())];

  // The image the change produces when nothing goes wrong, made on a copy.
  const Bytes before = readFile(path_);
  const std::string reference = (dir_ / "reference.db").string();
  writeFile(reference, before);
  { AuthBackend backend(0, reference, "crash.example"); change.apply(backend); }
  const Bytes after = readFile(reference);
  ASSERT_NE(before, after);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_crashAt = stage.stage;
    testhooks::fileCommitStage = crashHere;
    try {
      AuthBackend backend(0, path_, "crash.example");
      change.apply(backend);
    } catch (...) {
    }
    _exit(3);  // the stage was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this change has no such stage";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The replay reads entries a small buffer at a time, so that every entry spans several reads.
  const size_t buffer = testhooks::fileStreamBuffer;
  testhooks::fileStreamBuffer = 100;
  AuthBackend reopened(0, path_, "crash.example");
  testhooks::fileStreamBuffer = buffer;
  const Bytes recovered = readFile(path_);
  if (stage.committed) EXPECT_EQ(recovered, after) << "a committed change was lost";
  else EXPECT_EQ(recovered, before) << "a partial change survived the crash";
}

std::string caseName(const testing::TestParamInfo<std::tuple<int, int>>& info) {
  std::string name = kChanges[std::get<0>(info.param)].name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name + "_" + kStages[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(EveryChangeAtEveryStage, CrashSafety,
                         testing::Combine(testing::Range(0, int(std::size(kChanges))),
                                          testing::Range(0, int(std::size(kStages)))),
                         caseName);

class TornTail : public CrashSafety {};

TEST_F(TornTail, CrashInsideASpilledSectionLeavesNothingVisible) {
  const Bytes before = readFile(path_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      AuthBackend backend(0, path_, "crash.example");
      spilledSection(backend, true);
    } catch (...) {
    }
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(fs::file_size(path_ + "-journal"), 1000u) << "the section had spilled";
  {
    AuthBackend reopened(0, path_, "crash.example");
    EXPECT_EQ(readFile(path_), before);
    AuthData loaded(fixedId(61));
    EXPECT_FALSE(reopened.getRecord(loaded, UserData));
    addEntity(reopened, 63, "after-the-crash");  // commits where the spilled section had begun
  }
  AuthBackend again(0, path_, "crash.example");
  AuthData later(fixedId(63));
  EXPECT_TRUE(again.getRecord(later, UserData));
}

TEST_F(TornTail, PowerLossAfterCommitLosesNoAcknowledgedChange) {
  const Bytes before = readFile(path_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Commits, then dies without closing: no checkpoint syncs the database.
    try {
      auto* backend = new AuthBackend(0, path_, "crash.example");
      addEntity(*backend, 91, "acknowledged");
    } catch (...) {
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const Bytes committed = readFile(path_);
  ASSERT_NE(committed, before);
  writeFile(path_, before);  // the power loss drops the database pages that were never synced

  static const unsigned char kNextBoot[16] = {0xB0, 0x07};
  testhooks::fileBootId = kNextBoot;  // the machine restarted
  AuthBackend reopened(0, path_, "crash.example");
  testhooks::fileBootId = nullptr;
  EXPECT_EQ(readFile(path_), committed);
  AuthData loaded(fixedId(91));
  EXPECT_TRUE(reopened.getRecord(loaded, UserData));
}

TEST_F(TornTail, TornTailHidesNoLaterAppend) {
  // A writer without a journal crashed between a record header and its value.
  Bytes image = readFile(path_);
  const size_t soundEnd = image.size();
  AuthData::Record torn;
  torn.type = UserData;
  torn.storage = TextStorage;
  std::strcpy(torn.fieldname, "username");
  torn.datasize = 1000;
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&torn);
  image.insert(image.end(), raw, raw + sizeof torn);
  std::memset(&image[image.size() - 16], 0, 8);  // value pointer slot
  image.insert(image.end(), 10, 'x');  // 10 of the 1000 value bytes made it
  writeFile(path_, image);

  AuthBackend backend(0, path_, "crash.example");
  addEntity(backend, 70, "after-the-tear");
  AuthData loaded(fixedId(70));
  ASSERT_TRUE(backend.getRecord(loaded, UserData)) << "the appended entity landed inside the torn value";
  EXPECT_STREQ(reinterpret_cast<const char*>(loaded.Data.data), "after-the-tear");
  EXPECT_EQ(readFile(path_).size(), soundEnd + 2 * 312 + sizeof("after-the-tear") + 40);
}

TEST_F(TornTail, FileShorterThanItsHeaderIsNeverCut) {
  Bytes stub = {0xFE, 0, 0, 0, 'x'};
  writeFile(path_, stub);
  // The front refuses it; a writer section of the file backend below it leaves it as it is.
  EXPECT_THROW(AuthBackend(0, path_, "crash.example"), InvalidInputError);
  File file(path_.c_str(), 1, "crash.example");
  file.prefetch();
  file.lock();
  file.unlock();
  EXPECT_EQ(readFile(path_), stub);
}

TEST_F(TornTail, FullDiskFailsTheCommitAndKeepsTheImage) {
  const Bytes before = readFile(path_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {before.size() + 100, before.size() + 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      AuthBackend backend(0, path_, "crash.example");
      addEntity(backend, 80, "too-big", 4096);
    } catch (const AuthBackendError& e) {
      _exit(std::string(e.what()) == "could not write file!" ? 0 : 4);
    }
    _exit(5);  // reported as success
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: wrong message, 5: the failed write was reported as success";
  AuthBackend backend(0, path_, "crash.example");
  EXPECT_EQ(readFile(path_), before);
}

TEST_F(TornTail, CompactionOnAFullDiskLosesNothing) {
  {
    AuthBackend backend(0, path_, "crash.example");
    addEntity(backend, 95, "bulky", 20000);
    editBlob(backend, 95, std::string(20000, 'q'));  // leaves 20000 blanked bytes to compact
  }
  const Bytes before = readFile(path_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // No room for the journal entry that holds the compacted image.
    struct rlimit limit = {before.size() / 2, before.size() / 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      AuthBackend backend(0, path_, "crash.example");
      vacuumRecords(backend);
    } catch (const AuthBackendError&) {
      _exit(0);
    }
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  AuthBackend backend(0, path_, "crash.example");
  EXPECT_EQ(readFile(path_), before);
}

// Runs body in a child that is stopped after five seconds; true when it finished in time.
bool finishesInTime(const std::function<void()>& body) {
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    try {
      body();
    } catch (...) {
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class JournalOnOpen : public CrashSafety {
 protected:
  std::string journal() const { return path_ + "-journal"; }
  // Whether the journal begins with an entry of its own log's salt (one not yet retired).
  bool holdsAnEntryOfItsSalt() const {
    const Bytes log = readFile(journal());
    journal::Header header;
    EXPECT_TRUE(journal::parseHeader(log.data(), log.size(), header));
    journal::Entry entry;
    return log.size() >= journal::kHeaderSize + journal::kEntryFixedSize &&
           journal::parseEntryHead(log.data() + journal::kHeaderSize, header.salt, log.size() - journal::kHeaderSize, entry);
  }
};

TEST_F(JournalOnOpen, OpenDoesNotReplayAppliedEntriesNorWaitForTheWriterLock) {
  AuthBackend writer(0, path_, "crash.example");
  addEntity(writer, 70, "committed");  // the log now holds an applied entry
  // A newer state of the bytes the entry wrote: an open must never put the older ones back.
  Bytes image = readFile(path_);
  image.back() = 'Z';
  writeFile(path_, image);
  int held = ::open((path_ + ".lock").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // another user sits on the writer lock
  EXPECT_TRUE(finishesInTime([&] {
    AuthBackend reader(0, path_, "crash.example");
    AuthData loaded(fixedId(70));
    if (!reader.getRecord(loaded, UserData)) _exit(5);
  })) << "the open waited for the writer lock";
  ::close(held);
  EXPECT_EQ(readFile(path_), image) << "the open replayed an applied entry over newer bytes";
}

TEST_F(JournalOnOpen, SecondFrontInsideOnesOwnExclusiveSectionOpens) {
  EXPECT_TRUE(finishesInTime([&] {
    AuthBackend front(0, path_, "crash.example");
    addEntity(front, 71, "first");
    AuthBackend::Guard guard(front, AuthBackend::Exclusive);
    addEntity(front, 72, "second");
    AuthBackend copy(front);
    AuthData loaded(fixedId(71));
    if (!copy.getRecord(loaded, UserData)) _exit(5);
  }));
}

TEST_F(JournalOnOpen, EntryThatWouldCutTheImageBelowItsHeaderIsNotReplayed) {
  { AuthBackend front(0, path_, "crash.example"); addEntity(front, 74, "kept"); }
  const Bytes before = readFile(path_);
  // A sealed entry, not applied, that changes nothing and leaves an image of sizeAfter bytes.
  auto journalCutting = [&](uint64_t sizeAfter) {
    Bytes log = journal::encodeHeader(9);
    const uint64_t fields[] = {0, 9, 0, before.size(), sizeAfter, 0, 0};
    const size_t at = log.size();
    log.insert(log.end(), {'O', 'S', 'T', 'R', 'E', 'L', 'E', '1'});
    for (uint64_t field : fields)
      for (int i = 0; i < 8; ++i) log.push_back(static_cast<unsigned char>(field >> (8 * i)));
    const uint64_t length = journal::kEntryFixedSize + journal::kDigestSize;
    for (int i = 0; i < 8; ++i) log[at + 8 + i] = static_cast<unsigned char>(length >> (8 * i));
    log.resize(at + length);
    SHA256(log.data() + at, length - journal::kDigestSize, log.data() + at + length - journal::kDigestSize);
    return log;
  };
  EXPECT_TRUE(finishesInTime([&] {
    AuthBackend reader(0, path_, "crash.example");  // open before the journal is placed
    writeFile(journal(), journalCutting(0));
    { AuthBackend opener(0, path_, "crash.example"); }
    AuthData loaded(fixedId(74));
    if (!reader.getRecord(loaded, UserData)) _exit(5);
  })) << "a reader of the file died or lost its record";
  EXPECT_EQ(readFile(path_), before);
}

TEST_F(JournalOnOpen, LastCloseRetiresEveryEntryOfTheJournal) {
  { AuthBackend front(0, path_, "crash.example"); addEntity(front, 73, "x", 100000); }
  EXPECT_FALSE(holdsAnEntryOfItsSalt()) << "the log still holds an entry of its own salt";
}

TEST_F(JournalOnOpen, JournalThatALargeSectionGrewIsCutBackAtItsCheckpoint) {
  AuthBackend front(0, path_, "crash.example");
  addEntity(front, 75, "large", 3 * journal::kKeptLogBytes);  // one entry far past the bound
  const uintmax_t size = fs::file_size(journal());
  EXPECT_LE(size, journal::kKeptLogBytes) << "the journal keeps the size of the largest section";
  addEntity(front, 76, "after");
  AuthData loaded(fixedId(75));
  EXPECT_TRUE(front.getRecord(loaded, UserData));
}

// A host that keeps its database in a static object closes it after OpenSSL has shut down at
// exit; the close still retires the log.
TEST_F(JournalOnOpen, DatabaseClosedAfterOpenSslShutDownRetiresItsLog) {
  EXPECT_TRUE(finishesInTime([&] {
    auto* front = new AuthBackend(0, path_, "crash.example");
    addEntity(*front, 77, "static");
    OPENSSL_cleanup();  // what exit does before the destructors of statics made earlier
    delete front;
  }));
  EXPECT_FALSE(holdsAnEntryOfItsSalt());
}

// After a checkpoint the log is written over the entries it retired. A crash then leaves the
// new log's entries followed by retired ones (whose bytes would bring older values back); a
// restart replays every entry of the log, and must stop where the new entries stop.
TEST_F(JournalOnOpen, EntriesWrittenOverRetiredOnesReplayOnlyTheNewLog) {
  { AuthBackend front(0, path_, "crash.example"); for (int n = 0; n < 6; ++n) addEntity(front, 80 + n, "first", 3000); }
  const Bytes retired = readFile(journal());
  ASSERT_GT(retired.size(), 6 * 3000u);
  ASSERT_TRUE(finishesInTime([&] {
    auto* front = new AuthBackend(0, path_, "crash.example");  // never closed: the process dies
    editBlob(*front, 80, "second");
  }));
  EXPECT_EQ(readFile(journal()).size(), retired.size()) << "the log did not write over the retired entries";
  const unsigned char otherBoot[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  testhooks::fileBootId = otherBoot;
  {
    AuthBackend front(0, path_, "crash.example");
    for (int n = 80; n < 86; ++n) {
      AuthData loaded(fixedId(static_cast<unsigned char>(n)));
      ASSERT_TRUE(front.getRecord(loaded, UserData)) << n;
      std::vector<std::string> blobs;  // a replayed retired entry would bring a second live one back
      for (AuthData* node = &loaded; node != nullptr; node = node->next())
        if (std::string(node->Data.fieldname) == "blob") blobs.emplace_back(reinterpret_cast<const char*>(node->Data.data), node->Data.datasize);
      EXPECT_EQ(blobs, std::vector<std::string>{n == 80 ? std::string("second") : std::string(3000, static_cast<char>('a' + n % 26))}) << n;
    }
  }
  testhooks::fileBootId = nullptr;
}

TEST_F(JournalOnOpen, FileThatIsNotAJournalIsRefusedAndKept) {
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> make;
  };
  const std::string other = (dir_ / "other").string();
  writeFile(other, Bytes(64, 'o'));
  const Case cases[] = {
      {"text", [](const std::string& p) { writeFile(p, Bytes(100, 't')); }},
      {"short foreign bytes", [](const std::string& p) { writeFile(p, Bytes{'x', 'y'}); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0); }},
  };
  const Bytes before = readFile(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(journal());
    c.make(journal());
    const Bytes content = fs::is_regular_file(fs::symlink_status(journal())) ? readFile(journal()) : Bytes();
    std::string error;
    try {
      AuthBackend front(0, path_, "crash.example");
    } catch (const AuthBackendError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "could not read file: " + journal() + " is not a journal!");
    ASSERT_TRUE(fs::exists(fs::symlink_status(journal()))) << "the file was deleted";
    if (!content.empty()) {
      EXPECT_EQ(readFile(journal()), content);
    }
    EXPECT_EQ(readFile(path_), before);
  }
  EXPECT_EQ(readFile(other), Bytes(64, 'o'));
}

TEST_F(JournalOnOpen, JournalLeftHalfMadeIsCompleted) {
  // What a crash while the journal is made can leave: its header cut short, or torn by a power
  // loss (the start of the magic and then zeros, the size kept without the data).
  Bytes tornInTheMagic{'O', 'S', 'T', 'R'};
  tornInTheMagic.resize(32, 0);
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", Bytes()},
      {"cut in the magic", Bytes{'O', 'S', 'T', 'R'}},
      {"cut after the magic", Bytes{'O', 'S', 'T', 'R', 'E', 'L', 'W', '1', 1, 0}},
      {"torn in the magic", tornInTheMagic},
      {"size without data", Bytes(32, 0)},
  };
  int id = 74;
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    writeFile(journal(), bytes);
    AuthBackend front(0, path_, "crash.example");
    addEntity(front, ++id, "after");
    AuthData loaded(fixedId(id));
    EXPECT_TRUE(front.getRecord(loaded, UserData));
    const Bytes log = readFile(journal());
    ASSERT_GE(log.size(), 32u);
    EXPECT_EQ(std::string(log.begin(), log.begin() + 8), "OSTRELW1");
  }
}

TEST_F(JournalOnOpen, ReaderOfAnotherProcessNeverSeesAHalfAppliedCompaction) {
  // One entity whose blob was replaced by one of the same length: compaction writes the new
  // blob exactly where the old image still holds it, so a half-written compaction shows that
  // record twice until the file is cut.
  const std::string path = (dir_ / "compact.db").string();
  {
    AuthBackend front(0, path, "crash.example");
    addEntity(front, 5, "moved", 40);
    editBlob(front, 5, std::string(40, 'n'));
  }
  AuthBackend reader(0, path, "crash.example");
  auto readAll = [&] {
    std::vector<std::vector<unsigned char>> values;
    AuthData rec(fixedId(5));
    reader.getRecord(rec, UserData);
    for (AuthData* node = &rec; node != nullptr; node = node->next())
      values.emplace_back(node->Data.data, node->Data.data + node->Data.datasize);
    return values;
  };
  const std::vector<std::vector<unsigned char>> expected = readAll();
  ASSERT_EQ(expected.size(), 2u);

  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer stops half way through writing the compacted image into the file.
    static int out;
    out = toParent[1];
    testhooks::fileCommitStage = [](testhooks::CommitStage stage) {
      if (stage != testhooks::CommitStage::FirstExtentWritten) return;
      char c = 1;
      if (write(out, &c, 1) != 1) _exit(6);
      usleep(300000);
    };
    try {
      AuthBackend writer(0, path, "crash.example");
      vacuumRecords(writer);
    } catch (...) {
      _exit(4);
    }
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  std::vector<std::vector<unsigned char>> during;
  std::string error;
  try {
    during = readAll();
  } catch (const AuthBackendError& e) {
    error = e.what();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(during, expected) << "a reader saw the image half compacted";
  for (int fd : {toParent[0], toParent[1]}) close(fd);
}

}  // namespace
