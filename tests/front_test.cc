// The front: backend selection, copies, the re-entrant guard and its lock sequences, the value
// search and compaction with sizes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "backend.h"
#include "data.h"
#include "index.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Builds on RecordStoreTest and uses the _db path and _tmp directory it does not declare itself;
// the helpers below only work on the lock file that sits next to the database.
class Front : public RecordStoreTest {
 protected:
  // The lock file is the database path with ".lock" appended, so "/dir/domain.db" locks through
  // "/dir/domain.db.lock".
  std::string lockPath() const { return _db + ".lock"; }
  // Makes the lock file impossible to open: a dangling symbolic link is never followed.
  void breakLockFile() {
    ::unlink(lockPath().c_str());
    // The unlink result is not checked because the lock file may not exist yet. ASSERT_EQ in a
    // void helper returns from the helper only, so a failed symlink still lets the calling test go
    // on.
    ASSERT_EQ(::symlink(_tmp.path("nowhere").c_str(), lockPath().c_str()), 0);
  }
  // Removing the dangling link is enough: the next exclusive guard creates a fresh lock file, as
  // the tests after a repair show.
  void repairLockFile() { ASSERT_EQ(::unlink(lockPath().c_str()), 0); }
  // The expected text ends with the C library's wording for the error that opening the link gives,
  // so this string depends on that wording.
  std::string brokenLockError() const { return "couldn't open lockfile: " + lockPath() + ": Too many levels of symbolic links"; }
};

// Every refused type must throw before anything is written, which the single fileExists check
// after the loop confirms for all five values.
TEST_F(Front, TypesOtherThanFileClusterAndPostgresAreRefused) {
  for (int type : {1, 7, 4, -1, 255}) {
    // The front never leaves the lambda, so the message comes from the constructor itself.
    EXPECT_EQ(errorOf([&] { AuthBackend front(type, _db, "example.org"); }), "unkown file backend") << type;
  }
  EXPECT_FALSE(fileExists(_db)) << "a refused front creates nothing";
}

TEST_F(Front, FileFrontKeepsItsArguments) {
  AuthBackend front(0, _db, "example.org");
  EXPECT_EQ(front.getType(), 0);
  EXPECT_EQ(front.getOptions(), _db);
  EXPECT_EQ(front.getDomain(), "example.org");
  // A fresh image holds only its header, so its end is kHeader.
  EXPECT_EQ(front.end(), kHeader);
  // The revision starts at 0 and each newRevesion adds one. After two calls the file itself holds
  // 2 as a 64-bit value at byte 272, so the counter is written to disk, not only kept in memory.
  EXPECT_EQ(front.getRevesion(), 0u);
  front.newRevesion();
  front.newRevesion();
  EXPECT_EQ(front.getRevesion(), 2u);
  EXPECT_EQ(u64At(readFile(_db), 272), 2u);
}

// A copy keeps type, options and domain, and it shares the very index object that getIndex(_db)
// hands out for that path.
TEST_F(Front, CopyReadsTheSameDatabaseAndSharesItsIndex) {
  auto source = std::make_unique<AuthBackend>(0, _db, "example.org");
  createUser(*source, idFrom(1), "alice");
  AuthBackend copy(*source);
  EXPECT_EQ(copy.getType(), 0);
  EXPECT_EQ(copy.getOptions(), source->getOptions());
  EXPECT_EQ(copy.getDomain(), source->getDomain());
  // Addresses, not contents, are compared: there is one index per database file.
  EXPECT_EQ(&copy.getIndex(), &source->getIndex());
  EXPECT_EQ(&copy.getIndex(), &getIndex(_db));

  AuthData fromSource(idFrom(1)), fromCopy(idFrom(1));
  ASSERT_TRUE(source->getRecord(fromSource, UserData));
  ASSERT_TRUE(copy.getRecord(fromCopy, UserData));
  EXPECT_EQ(chainOf(fromCopy), chainOf(fromSource));

  // The copy has a descriptor of its own: it outlives its source.
  source.reset();
  createUser(copy, idFrom(2), "bob");
  AuthData bob(idFrom(2));
  EXPECT_TRUE(copy.getRecord(bob, UserData));
}

TEST_F(Front, IndexIsFreedWithTheLastFrontOfItsDatabase) {
  auto first = std::make_unique<AuthBackend>(0, _db, "example.org");
  createUser(*first, idFrom(1), "alice");
  // refreshIfStale loads the index from the file. Without it findByName does not see alice, as the
  // fresh front further down shows.
  first->getIndex().refreshIfStale(*first);
  {
    // A second front opened by path and a copy both join the existing index. Leaving the block
    // drops them, but first keeps the index alive.
    AuthBackend second(0, _db, "example.org");
    AuthBackend copy(*first);
    EXPECT_EQ(&second.getIndex(), &first->getIndex());
    EXPECT_EQ(&copy.getIndex(), &first->getIndex());
  }
  uuid found;
  EXPECT_TRUE(first->getIndex().findByName(UserData, "username", "alice", found)) << "kept while a front lives";
  // With the last front the index goes: a new front starts from an empty one.
  first.reset();
  AuthBackend again(0, _db, "example.org");
  // A new index is empty until it is refreshed, so the lookup fails although alice is on disk. The
  // refresh on the next line makes it succeed.
  EXPECT_FALSE(again.getIndex().findByName(UserData, "username", "alice", found));
  again.getIndex().refreshIfStale(again);
  EXPECT_TRUE(again.getIndex().findByName(UserData, "username", "alice", found));
}

// The plain path, a doubled slash, a dot segment, a symbolic link and a relative path must all
// reach one index, so the index has to follow the file rather than the spelling it was opened
// under.
TEST_F(Front, EverySpellingOfThePathSharesOneIndex) {
  createUser(*std::make_unique<AuthBackend>(0, _db, "example.org"), idFrom(1), "alice");
  const std::string link = _tmp.path("link.db");
  ASSERT_EQ(::symlink(_db.c_str(), link.c_str()), 0);
  const std::string spellings[] = {_db, _tmp.dir() + "//domain.db", _tmp.dir() + "/./domain.db", link,
                                   std::filesystem::relative(_db).string()};
  std::vector<std::unique_ptr<AuthBackend>> fronts;
  for (const std::string& path : spellings) fronts.push_back(std::make_unique<AuthBackend>(0, path, "example.org"));
  // One refresh through the first front fills the shared index, and every other front then sees
  // alice without refreshing.
  fronts[0]->getIndex().refreshIfStale(*fronts[0]);
  uuid found;
  for (size_t i = 0; i < fronts.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    EXPECT_EQ(&fronts[i]->getIndex(), &fronts[0]->getIndex()) << "a second index of one file";
    EXPECT_TRUE(fronts[i]->getIndex().findByName(UserData, "username", "alice", found));
  }
  // The index goes with the last front, whichever spelling it was opened under.
  for (size_t i = 0; i + 1 < fronts.size(); ++i) fronts[i].reset();
  EXPECT_TRUE(fronts.back()->getIndex().findByName(UserData, "username", "alice", found));
  fronts.back().reset();
  // The fronts are reopened through the link after all of them are gone, so the lookup finds a
  // new, empty index.
  AuthBackend again(0, link, "example.org");
  EXPECT_FALSE(again.getIndex().findByName(UserData, "username", "alice", found));
}

TEST_F(Front, CopyHasItsOwnInProcessLock) {
  AuthBackend front(0, _db, "example.org");
  createUser(front, idFrom(1), "alice");
  AuthBackend copy(front);
  // The exclusive guard on the source holds the file lock for the rest of the test while the copy
  // reads.
  AuthBackend::Guard writer(front, AuthBackend::Exclusive);
  EXPECT_TRUE(lockFileIsHeld(lockPath()));
  // A reader of the copy in another thread is not held up by the source's exclusive section
  // (it would never finish if the two fronts shared one lock).
  bool found = false;
  // found is written by the thread and read only after join, which orders the two accesses.
  std::thread reader([&] {
    AuthBackend::Guard shared(copy, AuthBackend::Shared);
    AuthData rec(idFrom(1));
    found = copy.getRecord(rec, UserData);
  });
  reader.join();
  EXPECT_TRUE(found);
}

// A shared section relies only on the in-process lock. An exclusive one takes the file lock and
// releases it at its end, but the file itself stays.
TEST_F(Front, SharedSectionsTakeNoFileLockExclusiveSectionsDo) {
  AuthBackend front(0, _db, "example.org");
  {
    AuthBackend::Guard shared(front, AuthBackend::Shared);
    EXPECT_FALSE(lockFileIsHeld(lockPath()));
  }
  {
    AuthBackend::Guard exclusive(front, AuthBackend::Exclusive);
    EXPECT_TRUE(lockFileIsHeld(lockPath()));
  }
  EXPECT_FALSE(lockFileIsHeld(lockPath()));
  EXPECT_TRUE(fileExists(lockPath())) << "the lock file stays after the section";
}

TEST_F(Front, NestedGuardsInsideAnExclusiveSectionTakeAndReleaseNothing) {
  AuthBackend front(0, _db, "example.org");
  // The file's bytes before the section. Finding them unchanged inside it shows writes are held
  // back until the outermost exclusive guard ends.
  const Bytes before = readFile(_db);
  {
    AuthBackend::Guard outer(front, AuthBackend::Exclusive);
    {
      // The nested exclusive guard neither takes nor releases the lock, and it does not commit.
      AuthBackend::Guard inner(front, AuthBackend::Exclusive);
      createUser(front, idFrom(1), "alice");
    }
    EXPECT_TRUE(lockFileIsHeld(lockPath())) << "the inner exclusive guard released the lock";
    EXPECT_EQ(readFile(_db), before) << "the inner guard committed the outer section";
    {
      // A shared guard nested in an exclusive section sees the section's uncommitted record.
      AuthBackend::Guard shared(front, AuthBackend::Shared);
      AuthData rec(idFrom(1));
      EXPECT_TRUE(front.getRecord(rec, UserData)) << "the section reads its own changes";
    }
    EXPECT_TRUE(lockFileIsHeld(lockPath())) << "the inner shared guard released the lock";
    EXPECT_EQ(readFile(_db), before);
  }
  EXPECT_FALSE(lockFileIsHeld(lockPath()));
  // After the outer guard ends, the file has grown by one record plus "alice" with its terminating
  // NUL: sizeof("alice") is 6, so the size is kHeader + kRecord + 6.
  EXPECT_EQ(readFile(_db).size(), kHeader + kRecord + sizeof("alice"));
}

TEST_F(Front, ExclusiveGuardInsideASharedOneUpgradesAndRestoresTheSharedHold) {
  AuthBackend front(0, _db, "example.org");
  std::atomic<bool> outerEnded{false};
  std::atomic<bool> writerSawOuterEnded{false};
  std::thread writer;
  {
    AuthBackend::Guard outer(front, AuthBackend::Shared);
    EXPECT_FALSE(lockFileIsHeld(lockPath()));
    {
      // The exclusive guard inside a shared one upgrades: it takes the file lock, commits and
      // releases the lock at its end, then gives the outer guard its shared hold back.
      AuthBackend::Guard inner(front, AuthBackend::Exclusive);
      EXPECT_TRUE(lockFileIsHeld(lockPath())) << "the upgrade takes the writer lock";
      createUser(front, idFrom(1), "alice");
    }
    EXPECT_FALSE(lockFileIsHeld(lockPath()));
    EXPECT_EQ(readFile(_db).size(), kHeader + kRecord + sizeof("alice")) << "the upgraded section commits at its end";
    AuthData rec(idFrom(1));
    EXPECT_TRUE(front.getRecord(rec, UserData));

    // The shared hold is back: a writer of another thread gets in only after the outer guard.
    writer = std::thread([&] {
      // The writer's exclusive guard has to wait for the outer shared hold. It records whether
      // outerEnded was already set when it got in.
      AuthBackend::Guard exclusive(front, AuthBackend::Exclusive);
      writerSawOuterEnded = outerEnded.load();
    });
    AuthData again(idFrom(1));
    EXPECT_TRUE(front.getRecord(again, UserData));
    // outerEnded is set just before the outer guard ends. If the shared hold had not been
    // restored, the writer could get in earlier and see false.
    outerEnded = true;
  }
  writer.join();
  EXPECT_TRUE(writerSawOuterEnded);
}

TEST_F(Front, FailedExclusiveGuardLeavesTheFrontAndTheThreadUsable) {
  AuthBackend front(0, _db, "example.org");
  createUser(front, idFrom(1), "alice");
  breakLockFile();
  // A constructor that throws gets no destructor call, so the guard has to undo its own in-process
  // hold. The shared guard that follows shows it did.
  EXPECT_EQ(errorOf([&] { AuthBackend::Guard guard(front, AuthBackend::Exclusive); }), brokenLockError());
  {
    // The in-process lock was released: readers still get in.
    AuthBackend::Guard shared(front, AuthBackend::Shared);
    AuthData rec(idFrom(1));
    EXPECT_TRUE(front.getRecord(rec, UserData));
  }
  repairLockFile();
  // The failed guard left no per-thread trace: the next guard is an owning one again.
  AuthBackend::Guard exclusive(front, AuthBackend::Exclusive);
  EXPECT_TRUE(lockFileIsHeld(lockPath()));
}

TEST_F(Front, FailedUpgradeGivesTheOuterGuardItsSharedHoldBack) {
  AuthBackend front(0, _db, "example.org");
  createUser(front, idFrom(1), "alice");
  breakLockFile();
  {
    AuthBackend::Guard outer(front, AuthBackend::Shared);
    // The failed inner guard must not take the outer guard's shared hold with it.
    EXPECT_EQ(errorOf([&] { AuthBackend::Guard inner(front, AuthBackend::Exclusive); }), brokenLockError());
    AuthData rec(idFrom(1));
    EXPECT_TRUE(front.getRecord(rec, UserData)) << "the outer section goes on reading";
  }
  repairLockFile();
  // Nothing is left locked: a writer of another thread gets in (it would wait forever on a
  // leaked hold).
  std::thread writer([&] { createUser(front, idFrom(2), "bob"); });
  // join returns only if the writer thread could get in, which it cannot do while a shared hold
  // has leaked.
  writer.join();
  AuthData bob(idFrom(2));
  EXPECT_TRUE(front.getRecord(bob, UserData));
}

// searchValue returns the byte offset of the first record, in file order, whose field and value
// both match, and the end of the image when nothing matches.
TEST_F(Front, SearchValueFindsTheFirstRecordWithThatFieldValue) {
  AuthBackend front(0, _db, "example.org");
  // An empty image has only its header, so "not found" is kHeader here.
  EXPECT_EQ(front.searchValue("mail", "a@example.org"), static_cast<int>(kHeader)) << "empty image: its end";

  createEntity(front, idFrom(1), UserData, {{"username", TextStorage, text("alice")}, {"mail", TextStorage, text("a@example.org")}});
  createEntity(front, idFrom(2), GroupData, {{"groupname", TextStorage, text("staff")}, {"mail", TextStorage, text("shared@example.org")}});
  createEntity(front, idFrom(3), UserData, {{"username", TextStorage, text("bob")}, {"mail", TextStorage, text("shared@example.org")}});
  createEntity(front, idFrom(4), UserData, {{"username", TextStorage, text("carl")}, {"note", BinaryStorage, bytesOf(std::string("abc\0zzz", 7))}});
  const Bytes image = readFile(_db);
  const std::vector<ParsedRecord> records = parseImage(image);
  // Four entities with two fields each give eight records in creation order. records[2k] and
  // records[2k+1] belong to entity k+1, so records[3] is the group's mail and records[7] carl's
  // note.
  ASSERT_EQ(records.size(), 8u);
  const int end = static_cast<int>(image.size());

  struct Case {
    const char* field;
    const char* value;
    int expected;
  };
  // Values match whole: "a@example" is only a prefix and fails. The binary note "abc\0zzz" matches
  // "abc" but not "abc\x01".
  const Case cases[] = {
      {"mail", "a@example.org", static_cast<int>(records[1].offset)},
      {"mail", "shared@example.org", static_cast<int>(records[3].offset)},  // any kind: the group is first
      {"username", "bob", static_cast<int>(records[4].offset)},
      {"note", "abc", static_cast<int>(records[7].offset)},  // text up to the first NUL of the value
      {"note", "abc\x01", end},
      {"mail", "a@example", end},
      {"mail", "nobody@example.org", end},
      {"groupname", "alice", end},  // the value under another field name
      {"nosuchfield", "", end},
  };
  for (const Case& c : cases) EXPECT_EQ(front.searchValue(c.field, c.value), c.expected) << c.field << "=" << c.value;

  // A deleted record is blanked and no longer matches.
  deleteQuietly(front, idFrom(2), GroupData);
  // With the group's record blanked, the first shared mail is bob's at records[5]. Its offset is
  // unchanged because deleting blanks a record instead of moving the ones after it.
  EXPECT_EQ(front.searchValue("mail", "shared@example.org"), static_cast<int>(records[5].offset));
}

TEST_F(Front, VacuumReportsSizesBeforeAndAfter) {
  AuthBackend front(0, _db, "example.org");
  createEntity(front, idFrom(1), UserData, {{"username", TextStorage, text("alice")}, {"mail", TextStorage, text("a@x")}});
  size_t before = 0, after = 0;
  front.vacuum(before, after);
  EXPECT_EQ(before, after) << "nothing to drop";
  EXPECT_EQ(after, readFile(_db).size());
  // One revision comes from creating the entity and one from vacuum, which gives 2.
  EXPECT_EQ(front.getRevesion(), 2u) << "compaction counts as a change";

  AuthData edit(idFrom(1));
  setFields(edit, UserData, {{"mail", TextStorage, text("alice@example.org")}});
  // The edit leaves the old mail record in the file. Vacuum drops it, which is one kRecord plus
  // sizeof("a@x"), i.e. 4 bytes.
  ASSERT_TRUE(front.editRecord(edit, UserData));
  const size_t grown = readFile(_db).size();
  front.vacuum(before, after);
  EXPECT_EQ(before, grown);
  EXPECT_EQ(after, grown - kRecord - sizeof("a@x"));
  EXPECT_EQ(after, readFile(_db).size());
  // vacuum takes its exclusive section itself and leaves the lock file free.
  EXPECT_FALSE(lockFileIsHeld(lockPath()));
}

TEST_F(Front, GetRevesionReadsTheHeaderEvenInsideASharedSection) {
  AuthBackend reader(0, _db, "example.org");
  // A second front has its own in-process lock, so its writes are not blocked by the reader's
  // shared guard, and shared sections take no file lock.
  AuthBackend writer(0, _db, "example.org");
  AuthBackend::Guard shared(reader, AuthBackend::Shared);
  const size_t first = reader.getRevesion();
  createUser(writer, idFrom(1), "alice");
  EXPECT_EQ(reader.getRevesion(), first + 1) << "the revision came from a cache, not the header";
}

}  // namespace
}  // namespace ostrel
