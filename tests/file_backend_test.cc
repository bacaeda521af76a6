// The file backend: creating and opening image files, positioned I/O, the lock file, sections,
// compaction, the revision counter and purge.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "data.h"
#include "file.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Sets the process umask for the scope of one test.
class ScopedUmask {
 public:
  // Saves the mask that umask returns when the new one is set, and the destructor restores it.
  explicit ScopedUmask(mode_t mask) : _old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(_old); }

 private:
  mode_t _old;
};

// umask can only be read by setting it, so the old value is written straight back.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool runningAsRoot() { return ::geteuid() == 0; }

class FileBackend : public RecordStoreTest {
 protected:
  std::string lockPath() const { return _db + ".lock"; }
  // A header with version 9 and revision 5 followed by one username record.
  Bytes sampleImage() {
    Bytes image = imageHeader("sample.org", 9, 5);
    appendRecord(image, idFrom(1), UserData, TextStorage, "username", text("alice"));
    return image;
  }
};

TEST_F(FileBackend, NewFileIsAHeaderOnly) {
  { AuthBackend front(0, _db, "example.org"); }
  const Bytes bytes = readFile(_db);
  ASSERT_EQ(bytes.size(), kHeader);
  // A fixed four-byte prefix comes first, then the NUL-terminated domain name at offset 4.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0xFE, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[4])), "example.org");
  EXPECT_EQ(bytes, imageHeader("example.org", 1, 0)) << "domain zero-filled, padding zero, version 1, revision 0";

  const std::string other = _tmp.path("versioned.db");
  { File file(other.c_str(), 7, "v.example"); }
  EXPECT_EQ(readFile(other), imageHeader("v.example", 7, 0));
}

TEST_F(FileBackend, NewFileIsCreatedWithMode0660UnderTheUmask) {
  {
    ScopedUmask mask(0);
    AuthBackend front(0, _db, "example.org");
  }
  // The file is created with mode 0660 under the umask: 0 leaves 0660, and 027 gives 0640.
  EXPECT_EQ(permissionsOf(_db), 0660u);
  const std::string second = _tmp.path("second.db");
  {
    ScopedUmask mask(027);
    AuthBackend front(0, second, "example.org");
  }
  EXPECT_EQ(permissionsOf(second), 0640u);
}

TEST_F(FileBackend, DomainNameIsCutTo254Characters) {
  struct Case {
    size_t length;
    size_t stored;
  };
  // Domains of 254, 255 and 300 characters are all stored as 254, and an empty domain is stored as
  // empty.
  for (Case c : {Case{254, 254}, Case{255, 254}, Case{300, 254}, Case{0, 0}}) {
    const std::string path = _tmp.path("domain-" + std::to_string(c.length) + ".db");
    const std::string domain(c.length, 'd');
    { AuthBackend front(0, path, domain); }
    const Bytes bytes = readFile(path);
    ASSERT_EQ(bytes.size(), kHeader);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[4]), strnlen(reinterpret_cast<const char*>(&bytes[4]), 255)),
              domain.substr(0, c.stored));
    // The whole header matches, so nothing of an overlong domain spills past the cut.
    EXPECT_EQ(bytes, imageHeader(domain.substr(0, 254))) << c.length;
  }
}

TEST_F(FileBackend, ExistingFileIsUsedUnchangedOrRefusedUnchanged) {
  Bytes notAHeader(10, 0x5A);
  Bytes allOnes(kHeader, 0xFF);
  struct Case {
    Bytes content;
    const char* domain;
    bool opens;
  };
  // An empty file opens with any domain; a short non-header, an all-0xFF header and an image for
  // another domain are refused; a matching image opens. Every case leaves the bytes unchanged.
  const Case cases[] = {{Bytes(), "another.domain", true},
                        {notAHeader, "sample.org", false},
                        {allOnes, "sample.org", false},
                        {sampleImage(), "another.domain", false},
                        {sampleImage(), "sample.org", true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = _tmp.path("existing-" + std::to_string(n++) + ".db");
    writeFile(path, c.content);
    try {
      AuthBackend front(0, path, c.domain);
      // Reading the revision and a record after opening means a refusal that is held back until
      // first use is still caught.
      front.getRevesion();
      AuthData rec(idFrom(1));
      front.getRecord(rec, UserData);
      EXPECT_TRUE(c.opens) << "case " << n - 1;
    } catch (const InvalidInputError&) {
      EXPECT_FALSE(c.opens) << "case " << n - 1;
    }
    EXPECT_EQ(readFile(path), c.content) << "case " << n - 1;
  }
}

TEST_F(FileBackend, OpenThatCannotCreateNamesThePath) {
  const std::string missingDir = _tmp.path("no/such/dir/domain.db");
  const std::string directory = _tmp.path("a-directory");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  for (const std::string& path : {missingDir, directory}) {
    // A path inside a missing directory and a path that is a directory both fail with the create
    // message naming the path.
    EXPECT_EQ(errorOf([&] { AuthBackend front(0, path, "example.org"); }), "could not create file: " + path + "!");
  }
}

TEST_F(FileBackend, UnopenableExistingFileIsNeverOverwritten) {
  if (runningAsRoot()) GTEST_SKIP() << "permission bits do not stop root";
  const Bytes content = sampleImage();
  writeFile(_db, content);
  // An image that cannot be opened yields the create error and keeps its content.
  ASSERT_EQ(::chmod(_db.c_str(), 0000), 0);
  EXPECT_EQ(errorOf([&] { AuthBackend front(0, _db, "example.org"); }), "could not create file: " + _db + "!");
  ASSERT_EQ(::chmod(_db.c_str(), 0600), 0);
  EXPECT_EQ(readFile(_db), content);
}

TEST_F(FileBackend, LockFileIsNamedAfterTheDatabaseWithItsPermissionBits) {
  struct Case {
    mode_t umask;
    mode_t expected;
  };
  // The lock file gets mode 0660 under the umask, and the process umask is the same afterwards.
  for (Case c : {Case{077, 0600}, Case{0, 0660}, Case{027, 0640}}) {
    const std::string path = _tmp.path("mode-" + std::to_string(c.umask) + ".db");
    ScopedUmask mask(c.umask);
    AuthBackend front(0, path, "example.org");
    { AuthBackend::Guard shared(front, AuthBackend::Shared); }
    EXPECT_FALSE(fileExists(path + ".lock")) << "readers take no file lock";
    createUser(front, idFrom(1), "alice");
    ASSERT_TRUE(fileExists(path + ".lock"));
    EXPECT_EQ(permissionsOf(path + ".lock"), c.expected) << "whoever may write the database may lock it, no one else";
    EXPECT_EQ(currentUmask(), c.umask) << "the process umask is left alone";
    // Once createUser returns, no lock is held on the lock file.
    EXPECT_FALSE(lockFileIsHeld(path + ".lock"));
  }
}

TEST_F(FileBackend, ExistingFileAtTheLockPathKeepsItsMode) {
  // A hard link planted at the lock path to a private file must not make that file writable.
  const std::string secret = _tmp.path("private");
  writeFile(secret, bytesOf("secret"));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // The lock path is a second name for the private file before the backend first locks.
  ASSERT_EQ(::link(secret.c_str(), lockPath().c_str()), 0);
  AuthBackend front(0, _db, "example.org");
  createUser(front, idFrom(1), "alice");
  EXPECT_EQ(permissionsOf(secret), 0600u);
  EXPECT_EQ(readFile(secret), bytesOf("secret"));
}

TEST_F(FileBackend, LockFileThatCannotBeOpenedFailsWithAnError) {
  struct Case {
    const char* label;
    bool needsPermissionChecks;
    std::function<void(const std::string& dir, const std::string& lock)> prepare;
    std::string error;  // after "couldn't open lockfile: " and, when not empty, the lock path
  };
  // A directory that cannot be written gives the retries message with no path; a directory or a
  // dangling symbolic link at the lock path gives the path and the system error text.
  const Case cases[] = {
      {"directory that cannot be written", true, [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0555); },
       ""},
      {"lock path is a directory", false, [](const std::string&, const std::string& lock) { ::mkdir(lock.c_str(), 0700); },
       ": Is a directory"},
      {"lock path is a dangling symbolic link", false,
       [](const std::string& dir, const std::string& lock) { (void)::symlink((dir + "/target").c_str(), lock.c_str()); },
       ": Too many levels of symbolic links"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Permission cases are skipped as root, and n is not advanced for them.
    if (c.needsPermissionChecks && runningAsRoot()) continue;  // root writes anywhere
    const std::string dir = _tmp.path("case-" + std::to_string(n++));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/domain.db";
    File file(path.c_str(), 1, "example.org");
    c.prepare(dir, path + ".lock");
    // An empty error field selects the retries message; otherwise the lock path and the error text
    // are appended.
    const std::string expected = c.error.empty() ? "couldn't open lockfile: too many retries"
                                                 : "couldn't open lockfile: " + path + ".lock" + c.error;
    EXPECT_EQ(errorOf([&] { file.lock(); }), expected) << c.label;
    // The link's target must not exist afterwards, and the database still holds only its header.
    EXPECT_FALSE(fileExists(dir + "/target")) << "a symbolic link is never followed";
    EXPECT_EQ(readFile(path), imageHeader("example.org"));
  }
}

// An image in which one field of user 1 was edited twice and user 2 was deleted.
struct EditedImage {
  Bytes image;
  Bytes compacted;
};

// Builds an image through the backend: user 1 with three fields, user 2, two edits of mail, then
// deletion of user 2. It returns that image and the image compaction should leave.
EditedImage editedTwiceByTheLibrary(const std::string& path) {
  AuthBackend front(0, path, "example.org");
  createEntity(front, idFrom(1), UserData,
               {{"username", TextStorage, text("alice")}, {"mail", TextStorage, text("a1")}, {"phone", TextStorage, text("555")}});
  createUser(front, idFrom(2), "bob");
  for (const char* mail : {"a2-longer", "a3"}) {
    AuthData edit(idFrom(1));
    setFields(edit, UserData, {{"mail", TextStorage, text(mail)}});
    front.editRecord(edit, UserData);
  }
  deleteQuietly(front, idFrom(2), UserData);
  EditedImage out;
  out.image = readFile(path);
  // Keys keep the place where they first appear among live records: the first mail versions
  // were blanked, so mail now first appears where its second version was appended.
  out.compacted = imageHeader("example.org", 1, u64At(out.image, 272) + 1);
  appendRecord(out.compacted, idFrom(1), UserData, TextStorage, "username", text("alice"));
  appendRecord(out.compacted, idFrom(1), UserData, TextStorage, "phone", text("555"));
  appendRecord(out.compacted, idFrom(1), UserData, TextStorage, "mail", text("a3"));
  return out;
}

TEST_F(FileBackend, CompactionKeepsTheLastVersionOfEachFieldInFirstAppearanceOrder) {
  EditedImage edited = editedTwiceByTheLibrary(_db);
  // Compaction must shrink the file, since it drops superseded mail versions and the deleted user.
  ASSERT_GT(edited.image.size(), edited.compacted.size());
  AuthBackend front(0, _db, "example.org");
  vacuumRecords(front);
  EXPECT_EQ(readFile(_db), edited.compacted);
  // The in-file revision rises by exactly one.
  EXPECT_EQ(front.getRevesion(), u64At(edited.image, 272) + 1);
}

TEST_F(FileBackend, CompactionKeepsTheLiveDuplicateThatReadsReturn) {
  // Two live versions of one key (as an import that appended a second copy left them), the
  // same field name under two kinds, and junk in the value pointer slots.
  Bytes image = imageHeader("example.org", 1, 41);
  std::vector<size_t> slots;
  slots.push_back(appendRecord(image, idFrom(1), UserData, TextStorage, "mail", text("old")));
  slots.push_back(appendRecord(image, idFrom(1), GroupData, TextStorage, "mail", text("group")));
  slots.push_back(appendRecord(image, idFrom(2), UserData, TextStorage, "mail", text("other")));
  // A blank stretch separates the first three records from the newest mail version.
  appendBlank(image, 33);
  slots.push_back(appendRecord(image, idFrom(1), UserData, TextStorage, "mail", text("newest")));
  // Fills bytes 296 to 303 of every record with 0xAB; the compacted image must have zero there.
  for (size_t at : slots) std::fill(image.begin() + at + 296, image.begin() + at + 304, 0xAB);
  writeFile(_db, image);

  // Reads return the first live version: compaction keeps that one, in its place.
  {
    AuthBackend front(0, _db, "example.org");
    AuthData loaded(idFrom(1));
    ASSERT_TRUE(front.getRecord(loaded, UserData));
    AuthData::Record* mail = nullptr;
    // Reads return "old", the first live version, so the expected image keeps it in place and
    // drops "newest".
    EXPECT_STREQ(getAuthData<char>(UserData, TextStorage, &loaded, &mail, "mail"), "old");
  }
  Bytes expected = imageHeader("example.org", 1, 42);
  appendRecord(expected, idFrom(1), UserData, TextStorage, "mail", text("old"));
  appendRecord(expected, idFrom(1), GroupData, TextStorage, "mail", text("group"));
  appendRecord(expected, idFrom(2), UserData, TextStorage, "mail", text("other"));

  File file(_db.c_str(), 1, "example.org");
  file.vacuum();
  const Bytes compacted = readFile(_db);
  EXPECT_EQ(compacted, expected);
  for (const ParsedRecord& rec : parseImage(compacted))
    EXPECT_EQ(u64At(rec.header, 296), 0u) << "value pointer slot at " << rec.offset;
}

TEST_F(FileBackend, CompactionOfAFileShorterThanItsHeaderFails) {
  // Sizes 0, 1 and kHeader - 1: an empty file opens, while a non-empty short file is refused as
  // not a database; compaction fails on each and no file is changed.
  for (size_t size : {size_t{0}, size_t{1}, kHeader - 1}) {
    Bytes content(size, 0xFE);
    writeFile(_db, content);
    if (size == 0) {
      AuthBackend front(0, _db, "example.org");
      EXPECT_EQ(errorOf([&] { vacuumRecords(front); }), "vacuum: could not read header!") << size;
    } else {
      EXPECT_EQ(errorOf([&] { AuthBackend front(0, _db, "example.org"); }),
                "could not open file: " + _db + " is not an ostrel database!");
    }
    EXPECT_EQ(readFile(_db), content);
    File file(_db.c_str(), 1, "example.org");
    EXPECT_EQ(errorOf([&] { file.vacuum(); }), "vacuum: could not read header!") << size;
    EXPECT_EQ(readFile(_db), content);
  }
}

TEST_F(FileBackend, RevisionOfAShortFileIsZero) {
  // A file shorter than the header reads as revision 0 even though its cut header carried 77; the
  // full header reads as 77.
  for (size_t size : {size_t{0}, size_t{100}, kHeader - 1}) {
    Bytes content = imageHeader("x", 1, 77);
    content.resize(size);
    writeFile(_db, content);
    File file(_db.c_str(), 1, "x");
    EXPECT_EQ(file.getRevesion(), 0u) << size;
  }
  writeFile(_db, imageHeader("x", 1, 77));
  File file(_db.c_str(), 1, "x");
  EXPECT_EQ(file.getRevesion(), 77u);
}

TEST_F(FileBackend, RevisionLivesInTheFile) {
  // Two File objects on one path: each revision read comes from the file, so each object sees the
  // other's increments.
  File first(_db.c_str(), 1, "x");
  File second(_db.c_str(), 1, "x");
  first.newRevesion();
  first.newRevesion();
  EXPECT_EQ(second.getRevesion(), 2u);
  second.newRevesion();
  EXPECT_EQ(first.getRevesion(), 3u);
  EXPECT_EQ(u64At(readFile(_db), 272), 3u);
}

TEST_F(FileBackend, PositionsAreKeptAcrossHeaderAccess) {
  File file(_db.c_str(), 1, "x");
  // Reading or bumping the revision leaves the position alone, but end() moves it to the end of
  // the file.
  file.setPos(123);
  EXPECT_EQ(file.getPos(), 123u);
  file.getRevesion();
  EXPECT_EQ(file.getPos(), 123u);
  file.newRevesion();
  EXPECT_EQ(file.getPos(), 123u);
  EXPECT_EQ(file.end(), kHeader);
  EXPECT_EQ(file.getPos(), kHeader) << "end() leaves the position at the end";

  const unsigned char tail[4] = {1, 2, 3, 4};
  // Outside a section the 4 bytes reach the file at once and advance the position by 4.
  file.write(tail, 4);
  EXPECT_EQ(file.getPos(), kHeader + 4);
  EXPECT_EQ(readFile(_db).size(), kHeader + 4) << "outside a section a write goes straight to the file";
  unsigned char back[4] = {};
  file.setPos(kHeader);
  file.read(back, 4);
  EXPECT_EQ(std::memcmp(back, tail, 4), 0);
}

TEST_F(FileBackend, PositionsAndSizesPast2GiBWork) {
  // A sparse file of 3 GiB whose last bytes are a record: every offset is 64-bit.
  const size_t big = (size_t{3} << 30);
  writeFile(_db, imageHeader("x"));
  Bytes rec;
  appendRecord(rec, idFrom(1), UserData, TextStorage, "username", text("far"));
  ASSERT_EQ(::truncate(_db.c_str(), static_cast<off_t>(big)), 0);
  patchFile(_db, big, rec);
  File file(_db.c_str(), 1, "x");
  EXPECT_EQ(file.end(), big + rec.size());
  file.setPos(big);
  EXPECT_EQ(file.getPos(), big);
  Bytes back(rec.size());
  file.read(back.data(), back.size());
  EXPECT_EQ(back, rec);
  EXPECT_EQ(file.getPos(), big + rec.size());
}

TEST_F(FileBackend, ReadPastTheEndFailsInsteadOfWaiting) {
  File file(_db.c_str(), 1, "x");
  unsigned char buffer[64];
  struct Case {
    size_t pos;
    size_t len;
  };
  // Reads that start at the end, cross it, or start far beyond it throw instead of returning fewer
  // bytes.
  for (Case c : {Case{kHeader, 1}, Case{kHeader - 10, 20}, Case{100000, 8}}) {
    file.setPos(c.pos);
    EXPECT_EQ(errorOf([&] { file.read(buffer, c.len); }), "could not read file!") << c.pos << "+" << c.len;
  }
  file.lock();
  file.setPos(file.end());
  // Inside a section, a read past the end throws the same error.
  EXPECT_EQ(errorOf([&] { file.read(buffer, 1); }), "could not read file!") << "inside a section";
  file.unlock();
}

TEST_F(FileBackend, SectionHoldsItsWritesUntilUnlock) {
  File writer(_db.c_str(), 1, "x");
  File reader(_db.c_str(), 1, "x");
  const Bytes before = readFile(_db);
  // Locking holds the lock file; the section's writes and the revision bump are seen by the writer
  // itself.
  writer.lock();
  EXPECT_TRUE(lockFileIsHeld(lockPath()));
  const unsigned char bytes[5] = {'h', 'e', 'l', 'l', 'o'};
  writer.setPos(writer.end());
  writer.write(bytes, 5);
  writer.newRevesion();
  EXPECT_EQ(writer.end(), kHeader + 5);
  EXPECT_EQ(writer.getRevesion(), 1u);
  unsigned char back[5] = {};
  writer.setPos(kHeader);
  writer.read(back, 5);
  EXPECT_EQ(std::memcmp(back, bytes, 5), 0) << "the section reads its own writes";

  // Until unlock, the file and a second reader still show the old end and revision 0.
  EXPECT_EQ(readFile(_db), before) << "nothing reaches the file before the commit";
  EXPECT_EQ(reader.end(), kHeader);
  EXPECT_EQ(reader.getRevesion(), 0u);

  writer.unlock();
  EXPECT_FALSE(lockFileIsHeld(lockPath()));
  // After unlock the reader sees the 5 new bytes and revision 1, and the journal file stays in
  // place.
  EXPECT_EQ(reader.end(), kHeader + 5);
  EXPECT_EQ(reader.getRevesion(), 1u);
  EXPECT_TRUE(fileExists(_db + "-journal")) << "the journal is kept for the next section";
  // What is left of the journal is settled: opening again rolls nothing back.
  const Bytes committed = readFile(_db);
  { File again(_db.c_str(), 1, "x"); }
  EXPECT_EQ(readFile(_db), committed);
}

TEST_F(FileBackend, LockFileRemovedBetweenSectionsIsMadeAgainAndLocked) {
  // A writer keeps its lock file open between sections; one removed meanwhile must not be
  // locked in vain while another writer locks the new file at the path.
  File writer(_db.c_str(), 1, "x");
  writer.lock();
  writer.unlock();
  // The lock file is removed between two sections of the same writer.
  ASSERT_EQ(::unlink(lockPath().c_str()), 0);
  writer.lock();
  EXPECT_TRUE(fileExists(lockPath()));
  // The next lock recreates the file at the path and holds it, and unlock releases it.
  EXPECT_TRUE(lockFileIsHeld(lockPath())) << "the lock taken is the one at the path";
  writer.unlock();
  EXPECT_FALSE(lockFileIsHeld(lockPath()));
}

TEST_F(FileBackend, DiscardedSectionChangesNothing) {
  File file(_db.c_str(), 1, "x");
  const Bytes before = readFile(_db);
  file.lock();
  const unsigned char bytes[3] = {7, 7, 7};
  file.setPos(0);
  file.write(bytes, 3);
  file.newRevesion();
  // Discarding before unlock drops the overwrite at position 0 and the revision bump, so the file
  // matches its earlier bytes.
  file.discardChanges();
  file.unlock();
  EXPECT_EQ(readFile(_db), before);
}

TEST_F(FileBackend, ThreadsKeepTheirOwnPositions) {
  // A pattern behind the header; every thread reads its own offsets from one object.
  Bytes image = imageHeader("x");
  // The byte value depends on the position, so a read from the wrong offset shows as a mismatch.
  for (size_t i = 0; i < 64 * 1024; ++i) image.push_back(static_cast<unsigned char>(i * 7 + i / 251));
  writeFile(_db, image);
  File file(_db.c_str(), 1, "x");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      unsigned char buffer[97];
      for (int i = 0; i < 3000; ++i) {
        // Offsets are spread across the pattern and kept at least 97 bytes before its end, so
        // every read stays inside it.
        size_t pos = kHeader + static_cast<size_t>((i * 7919 + t * 104729) % (64 * 1024 - sizeof buffer));
        file.setPos(pos);
        file.read(buffer, sizeof buffer);
        // A wrong byte or a wrong position after the read both count; four threads pair setPos and
        // read on one object without disturbing each other.
        if (std::memcmp(buffer, &image[pos], sizeof buffer) != 0 || file.getPos() != pos + sizeof buffer) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(FileBackend, PurgeDeletesTheDatabaseAndItsLockFile) {
  AuthBackend front(0, _db, "example.org");
  createUser(front, idFrom(1), "alice");
  ASSERT_TRUE(fileExists(lockPath()));
  // Purge removes the database, its lock file and the journal.
  front.purge();
  EXPECT_FALSE(fileExists(_db));
  EXPECT_FALSE(fileExists(lockPath()));
  EXPECT_FALSE(fileExists(_db + "-journal"));

  // Every later operation fails and none brings the database back.
  AuthData rec(idFrom(1));
  // Reading, end() and writing all throw afterwards, and the database is not created again.
  EXPECT_THROW(front.getRecord(rec, UserData), AuthBackendError);
  EXPECT_THROW(front.end(), AuthBackendError);
  EXPECT_THROW(createUser(front, idFrom(2), "bob"), AuthBackendError);
  EXPECT_FALSE(fileExists(_db));
}

TEST_F(FileBackend, AnythingButARegularFileIsRefused) {
  const std::string fifo = _tmp.path("fifo.db");
  // A FIFO at the path is refused as not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { AuthBackend front(0, fifo, "example.org"); }),
            "could not open file: " + fifo + " is not a regular file!");
}

TEST_F(FileBackend, EveryNameOfTheFileFindsOneLockAndOneJournal) {
  const std::string link = _tmp.path("link.db");
  { AuthBackend front(0, _db, "example.org"); }
  ASSERT_EQ(::symlink(_db.c_str(), link.c_str()), 0);
  AuthBackend direct(0, _db, "example.org");
  AuthBackend viaLink(0, link, "example.org");
  // An exclusive section opened through the link locks the lock file named after the real path; no
  // lock file appears beside the link.
  AuthBackend::Guard section(viaLink, AuthBackend::Exclusive);
  EXPECT_TRUE(lockFileIsHeld(lockPath())) << "the link's writer locked a lock file of its own";
  EXPECT_FALSE(fileExists(link + ".lock"));
  createUser(viaLink, idFrom(1), "alice");
}

TEST_F(FileBackend, WritersThroughASymbolicLinkAreSerialised) {
  const std::string link = _tmp.path("link.db");
  { AuthBackend front(0, _db, "example.org"); }
  ASSERT_EQ(::symlink(_db.c_str(), link.c_str()), 0);
  // Two forked writers, one through the path and one through the link, each create 25 users with
  // distinct ids: 1 to 25 and 101 to 125.
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      try {
        AuthBackend front(0, w == 0 ? _db : link, "example.org");
        for (int i = 0; i < kEach; ++i) createUser(front, idFrom(static_cast<unsigned char>(w * 100 + i + 1)), "u");
      } catch (...) {
        failures = 1;
      }
      // _exit ends the child without running exit handlers, so its status alone reports a failure.
      _exit(failures);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  size_t stop = 0;
  const Bytes image = readFile(_db);
  // All 50 records parse and parsing stops exactly at the file's end, so no writes interleaved.
  EXPECT_EQ(parseImage(image, &stop).size(), 2u * kEach);
  EXPECT_EQ(stop, image.size());
}

TEST_F(FileBackend, FileWithSeveralHardLinksIsReadButNotWritten) {
  { AuthBackend front(0, _db, "example.org"); createUser(front, idFrom(1), "alice"); }
  const std::string second = _tmp.path("second-name.db");
  // A second hard link gives the file 2 links: reads through either name work, but writes are
  // refused with the link count and the file stays as it was.
  ASSERT_EQ(::link(_db.c_str(), second.c_str()), 0);
  const Bytes before = readFile(_db);
  for (const std::string& name : {_db, second}) {
    AuthBackend front(0, name, "example.org");
    AuthData rec(idFrom(1));
    EXPECT_TRUE(front.getRecord(rec, UserData));
    EXPECT_EQ(errorOf([&] { createUser(front, idFrom(2), "bob"); }),
              "could not write file: " + name + " has 2 hard links!");
  }
  EXPECT_EQ(readFile(_db), before);
}

TEST_F(FileBackend, DatabaseThatMayOnlyBeReadOpensForReading) {
  if (runningAsRoot()) GTEST_SKIP() << "permission bits do not stop root";
  { AuthBackend front(0, _db, "example.org"); createUser(front, idFrom(1), "alice"); }
  // A read-only database still opens for reading; the first write fails with the system's
  // permission error.
  ASSERT_EQ(::chmod(_db.c_str(), 0444), 0);
  AuthBackend front(0, _db, "example.org");
  AuthData rec(idFrom(1));
  EXPECT_TRUE(front.getRecord(rec, UserData));
  EXPECT_EQ(errorOf([&] { createUser(front, idFrom(2), "bob"); }), "could not write file: " + _db + ": Permission denied");
}

}  // namespace
}  // namespace ostrel
