// The record index: building, freshness, lookups, the registry, concurrent use, and the record
// offsets that let getRecord skip the scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "data.h"
#include "file_test_hooks.h"
#include "index.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Fixture that pairs one AuthBackend on the test database with that backend's index. The helpers
// refresh before every lookup, so each lookup answers for the revision the file holds at that
// moment.
class Index : public RecordStoreTest {
 protected:
  AuthBackend _front{0, _db, "example.org"};
  // _front is declared first, so it is built before getIndex is called here. Members initialise in
  // declaration order, and swapping the two would call getIndex on an unconstructed front.
  RecordIndex& _index = _front.getIndex();

  // The freshness rule, as the entity managers apply it.
  void refresh() {
    // The shared guard covers the whole refresh and is released at the end of this scope. Every
    // refresh in these tests is made under such a guard.
    AuthBackend::Guard guard(_front, AuthBackend::Shared);
    _index.refreshIfStale(_front);
  }
  // The second argument to findByName differs across these tests ("unused", "username", ""), yet
  // the same lookups are expected. It is the kind and the name that select the entry here.
  bool byName(int type, const std::string& name, uuid* out = nullptr) {
    refresh();
    uuid id;
    bool found = _index.findByName(type, "unused", name, id);
    // A miss leaves id as constructed (see AddAndRemoveEntries), so out then receives the default
    // uuid.
    if (out != nullptr) *out = id;
    return found;
  }
  bool byId(int type, const uuid& id) {
    refresh();
    return _index.findByUuid(type, id);
  }
  // Sorted, so that comparisons do not depend on the order in which listByType yields ids.
  std::vector<uuid> listed(int type) {
    refresh();
    std::vector<uuid> ids;
    _index.listByType(type, ids);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(Index, NewIndexIsInvalidAndABuildOfAnEmptyImageIsValidAndEmpty) {
  RecordIndex standalone;
  EXPECT_FALSE(standalone.valid());
  EXPECT_EQ(standalone.revision(), 0u);
  // The fixture's index is also invalid until the first refresh.
  EXPECT_FALSE(_index.valid());

  // The header's last argument becomes the built index's revision: 7 here, checked below.
  writeFile(_db, imageHeader("example.org", 1, 7));
  {
    AuthBackend::Guard guard(_front, AuthBackend::Shared);
    standalone.build(_front);
  }
  EXPECT_TRUE(standalone.valid());
  EXPECT_EQ(standalone.revision(), 7u);
  // An empty image lists nothing for any type value from 0 to 6.
  for (int type = 0; type <= 6; ++type) {
    std::vector<uuid> ids;
    standalone.listByType(type, ids);
    EXPECT_TRUE(ids.empty()) << type;
  }
  standalone.invalidate();
  EXPECT_FALSE(standalone.valid());
}

TEST_F(Index, CreatedEditedAndDeletedUsersAreFollowed) {
  createUser(_front, idFrom(1), "alice");
  uuid id;
  ASSERT_TRUE(byName(UserData, "alice", &id));
  EXPECT_EQ(id, idFrom(1));
  // After a refresh the index carries the front's current revision.
  EXPECT_EQ(_index.revision(), _front.getRevesion());

  AuthData rename(idFrom(1));
  setFields(rename, UserData, {{"username", TextStorage, text("alicia")}});
  ASSERT_TRUE(_front.editRecord(rename, UserData));
  // editRecord marks the shared index invalid at once, before any refresh. The next lookup
  // therefore rebuilds and sees the rename.
  EXPECT_FALSE(_index.valid()) << "an edit that wrote something marks the index stale";
  EXPECT_FALSE(byName(UserData, "alice"));
  EXPECT_TRUE(byName(UserData, "alicia"));

  deleteQuietly(_front, idFrom(1), UserData);
  EXPECT_FALSE(byName(UserData, "alicia"));
  EXPECT_FALSE(byId(UserData, idFrom(1)));
  EXPECT_TRUE(listed(UserData).empty());
}

TEST_F(Index, NameValuesAreIndexedUpTo4095Bytes) {
  // Each case says whether a value is found by name. Every case must still be found by id and
  // listed.
  struct Case {
    const char* label;
    Bytes value;
    bool byName;
    std::string name;
  };
  // text() adds one byte to its string, as the labels count it: 4094 'a' plus one byte is 4095
  // bytes and is indexed, while 4095 'b' plus one is 4096 and is not. bytesOf adds nothing, so
  // "dan" is three bytes and still found. A value with a NUL inside is found under the part before
  // the NUL, "ed".
  const Case cases[] = {
      {"empty value", Bytes(), false, ""},
      {"4095 bytes", text(std::string(4094, 'a')), true, std::string(4094, 'a')},
      {"4096 bytes", text(std::string(4095, 'b')), false, std::string(4095, 'b')},
      {"5000 bytes", text(std::string(4999, 'c')), false, std::string(4999, 'c')},
      {"no NUL", bytesOf("dan"), true, "dan"},
      {"NUL inside", bytesOf(std::string("ed\0ward", 7)), true, "ed"},
  };
  unsigned char seed = 1;
  // Seeds 1 to 6 give each case its own id. The second loop restarts at 1 to visit them in the
  // same order.
  for (const Case& c : cases) createEntity(_front, idFrom(seed++), UserData, {{"username", TextStorage, c.value}});
  seed = 1;
  for (const Case& c : cases) {
    const uuid id = idFrom(seed++);
    EXPECT_TRUE(byId(UserData, id)) << c.label;
    std::vector<uuid> ids = listed(UserData);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << c.label;
    uuid found;
    // A value too long or empty still makes the entity listed and found by id, but not findable by
    // any name.
    EXPECT_EQ(byName(UserData, c.name, &found), c.byName) << c.label;
    if (c.byName) {
      EXPECT_EQ(found, id) << c.label;
    }
  }
}

TEST_F(Index, EntityWithoutANameRecordIsNeitherFoundNorListed) {
  // Each entity lacks a proper name record: a user with only a mail field, a group carrying the
  // user name field, a record of EmptyData kind, and an entity with the nil id. None may be found
  // by id or listed.
  createEntity(_front, idFrom(1), UserData, {{"mail", TextStorage, text("nameless@example.org")}});
  createEntity(_front, idFrom(2), GroupData, {{"username", TextStorage, text("wrong name field for a group")}});
  createEntity(_front, idFrom(3), EmptyData, {{"username", TextStorage, text("no kind")}});
  createEntity(_front, uuid(), UserData, {{"username", TextStorage, text("nil id")}});
  EXPECT_FALSE(byId(UserData, idFrom(1)));
  EXPECT_FALSE(byId(GroupData, idFrom(2)));
  EXPECT_TRUE(listed(UserData).empty());
  EXPECT_TRUE(listed(GroupData).empty());
  EXPECT_FALSE(byName(GroupData, "wrong name field for a group"));
  EXPECT_FALSE(byName(UserData, "no kind"));
  EXPECT_FALSE(byName(UserData, "nil id"));
}

TEST_F(Index, EveryKindHasItsNameField) {
  // Every kind uses the same name "same". Each lookup must still return that kind's own id, so the
  // kind is part of the key.
  const std::pair<int, const char*> kinds[] = {{UserData, "username"},     {DomainData, "domainname"}, {GroupData, "groupname"},
                                               {PolicyData, "gponame"},    {ClientData, "clientname"}, {ServiceData, "servicename"}};
  unsigned char seed = 1;
  for (auto [type, field] : kinds) createEntity(_front, idFrom(seed++), type, {{field, TextStorage, text("same")}});
  seed = 1;
  for (auto [type, field] : kinds) {
    uuid id;
    ASSERT_TRUE(byName(type, "same", &id)) << field;
    EXPECT_EQ(id, idFrom(seed)) << field;
    EXPECT_EQ(listed(type), std::vector<uuid>{idFrom(seed)}) << field;
    ++seed;
  }
}

TEST_F(Index, UserAndGroupOfTheSameNameAreTwoEntries) {
  createUser(_front, idFrom(1), "staff");
  createEntity(_front, idFrom(2), GroupData, {{"groupname", TextStorage, text("staff")}});
  uuid user, group;
  // One name under two kinds gives two separate entries, and a third kind finds nothing.
  ASSERT_TRUE(byName(UserData, "staff", &user));
  ASSERT_TRUE(byName(GroupData, "staff", &group));
  EXPECT_EQ(user, idFrom(1));
  EXPECT_EQ(group, idFrom(2));
  EXPECT_FALSE(byName(PolicyData, "staff"));
}

TEST_F(Index, LaterRecordsWinUnderTheSameKey) {
  // Two live entities of one kind with one name, and one entity with two live name records.
  createUser(_front, idFrom(1), "twin");
  createUser(_front, idFrom(2), "twin");
  createUser(_front, idFrom(3), "first");
  createUser(_front, idFrom(3), "second");
  uuid id;
  ASSERT_TRUE(byName(UserData, "twin", &id));
  // Of two users named "twin", the one created later is the one found.
  EXPECT_EQ(id, idFrom(2));
  const std::vector<ParsedRecord> records = parseImage(readFile(_db));
  // The four name records in file order: twin(1), twin(2), first(3), second(3).
  ASSERT_EQ(records.size(), 4u);
  // Entity 3 maps to its later record, records[3]. An unknown id, or a known id under another
  // kind, yields offset 0, which therefore means "no offset".
  EXPECT_EQ(_index.findOffset(idFrom(3), UserData), records[3].offset);
  EXPECT_EQ(_index.findOffset(idFrom(1), UserData), records[0].offset);
  EXPECT_EQ(_index.findOffset(idFrom(9), UserData), 0u);
  EXPECT_EQ(_index.findOffset(idFrom(1), GroupData), 0u);
}

TEST_F(Index, ListByTypeAppendsIdsOfTheRequestedKindOnly) {
  createUser(_front, idFrom(1), "u1");
  createUser(_front, idFrom(2), "u2");
  createEntity(_front, idFrom(3), GroupData, {{"groupname", TextStorage, text("g")}});
  refresh();
  // The pre-filled idFrom(99) checks that listByType appends rather than replaces. That gives 1 +
  // 2 users = 3, and the group is not included.
  std::vector<uuid> ids = {idFrom(99)};
  _index.listByType(UserData, ids);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], idFrom(99)) << "the vector is not cleared";
  std::sort(ids.begin() + 1, ids.end());
  std::vector<uuid> users = {idFrom(1), idFrom(2)};
  std::sort(users.begin(), users.end());
  EXPECT_EQ(std::vector<uuid>(ids.begin() + 1, ids.end()), users);
}

TEST_F(Index, RegistryGivesOneIndexPerOptionsString) {
  // The registry is keyed by the path string: the same string gives the same object, and a copied
  // front shares its source's index.
  EXPECT_EQ(&getIndex(_db), &getIndex(_db));
  EXPECT_EQ(&getIndex(_db), &_index);
  AuthBackend copy(_front);
  EXPECT_EQ(&copy.getIndex(), &_index);
  // Any other string, even one more character, gets a separate index.
  EXPECT_NE(&getIndex(_db + "x"), &_index);
}

TEST_F(Index, AddAndRemoveEntries) {
  RecordIndex index;
  // Entries added directly carry their offset (1234, 5678). Id 2 has no name, so it is found only
  // by id and offset.
  index.addEntry(idFrom(1), UserData, "alice", 1234);
  index.addEntry(idFrom(2), UserData, nullptr, 5678);
  uuid id;
  EXPECT_TRUE(index.findByName(UserData, "username", "alice", id));
  EXPECT_EQ(id, idFrom(1));
  EXPECT_EQ(index.findOffset(idFrom(2), UserData), 5678u);
  EXPECT_TRUE(index.findByUuid(UserData, idFrom(2)));
  uuid untouched = idFrom(50);
  // An empty name matches nothing. That holds even though entry 2 was added with a null name.
  EXPECT_FALSE(index.findByName(UserData, "username", "", untouched));
  EXPECT_EQ(untouched, idFrom(50)) << "a miss leaves the out id as it was";

  // removeEntry needs the id and the kind; a mismatched kind leaves the entry in place.
  index.removeEntry(idFrom(1), GroupData);
  EXPECT_TRUE(index.findByUuid(UserData, idFrom(1))) << "another kind removes nothing";
  index.removeEntry(idFrom(1), UserData);
  EXPECT_FALSE(index.findByUuid(UserData, idFrom(1)));
  EXPECT_FALSE(index.findByName(UserData, "username", "alice", id));
}

TEST_F(Index, ChangeThroughAFrontWithAnotherIndexIsNoticedByItsRevision) {
  createUser(_front, idFrom(1), "alice");
  ASSERT_TRUE(byName(UserData, "alice"));
  // The same file as another process has it: its own index, which does not invalidate ours.
  FrontOfAnotherProcess other(_tmp.dir() + "//domain.db", "example.org");
  ASSERT_NE(&other.getIndex(), &_index);
  createUser(other, idFrom(2), "bob");
  // Still flagged valid, yet the next refresh finds bob because the file's revision moved.
  EXPECT_TRUE(_index.valid());
  EXPECT_TRUE(byName(UserData, "bob"));
  vacuumRecords(other);
  EXPECT_TRUE(byName(UserData, "bob"));
  EXPECT_EQ(_index.revision(), _front.getRevesion());
}

TEST_F(Index, DatabaseDeletedAndCreatedAgainIsNotTakenForTheOldOne) {
  createUser(_front, idFrom(1), "alice");
  ASSERT_TRUE(byName(UserData, "alice"));
  // purge removes the database. The new one under the same path reaches revision 1 after one
  // create, the same revision the old index was built at.
  _front.purge();
  // A new database under the same path, at the same revision as the old one.
  AuthBackend reborn(0, _db, "example.org");
  createUser(reborn, idFrom(2), "bob");
  // The index object is the same one, so freshness cannot rest on the revision number alone: alice
  // must disappear and bob appear.
  ASSERT_EQ(&reborn.getIndex(), &_index);
  ASSERT_EQ(reborn.getRevesion(), 1u);
  {
    AuthBackend::Guard guard(reborn, AuthBackend::Shared);
    _index.refreshIfStale(reborn);
  }
  uuid id;
  EXPECT_FALSE(_index.findByName(UserData, "username", "alice", id));
  EXPECT_TRUE(_index.findByName(UserData, "username", "bob", id));
  AuthData bob(idFrom(2));
  EXPECT_TRUE(reborn.getRecord(bob, UserData));
}

// getRecord through the index's record offsets must give what the scan gives.
TEST_F(Index, GetRecordIsTheSameWithAFreshAndAStaleIndex) {
  // Six users, each with a name, a mail and a blob of seed*100 bytes filled with the byte value
  // seed.
  for (unsigned char seed = 1; seed <= 6; ++seed)
    createEntity(_front, idFrom(seed), UserData,
                 {{"username", TextStorage, text("user" + std::to_string(seed))},
                  {"mail", TextStorage, text("m" + std::to_string(seed))},
                  {"blob", BinaryStorage, Bytes(seed * 100, seed)}});
  // A group sharing user 2's id checks that offsets are kept per id and kind.
  createEntity(_front, idFrom(2), GroupData, {{"groupname", TextStorage, text("same id as user 2")}});
  // User 7 has no name record, so the index holds no offset for it.
  createEntity(_front, idFrom(7), UserData, {{"mail", TextStorage, text("no name record")}});
  // The edit result is not checked. The test only compares the two read paths afterwards.
  auto edit = [&](unsigned char seed, int type, const char* field, const Bytes& value) {
    AuthData rec(idFrom(seed));
    setFields(rec, type, {{field, TextStorage, value}});
    _front.editRecord(rec, type);
  };
  edit(1, UserData, "mail", text("changed once"));
  edit(1, UserData, "mail", text("changed twice"));
  edit(3, UserData, "phone", text("added"));
  edit(2, GroupData, "groupname", text("renamed group"));
  edit(7, UserData, "mail", text("still no name"));
  // Deletion, a rename and a later create that adds a field to user 5 leave records spread through
  // the file.
  deleteQuietly(_front, idFrom(4), UserData);
  edit(5, UserData, "username", text("user5-renamed"));
  createEntity(_front, idFrom(5), UserData, {{"late", TextStorage, text("after the rename")}});

  // Seed 8 was never created, and both kinds are read for every id, so misses are compared too.
  for (unsigned char seed = 1; seed <= 8; ++seed) {
    for (int type : {UserData, GroupData}) {
      refresh();
      ASSERT_TRUE(_index.valid());
      AuthData fresh(idFrom(seed));
      // Both reads start from a chain that already holds a "prefilled" node. Whatever getRecord
      // does with an existing head must be the same on both paths.
      setFields(fresh, type, {{"prefilled", TextStorage, text("head")}});
      const bool foundFresh = _front.getRecord(fresh, type);

      // Invalidating forces the second read to take the scan path instead of the offsets.
      _index.invalidate();
      AuthData scanned(idFrom(seed));
      setFields(scanned, type, {{"prefilled", TextStorage, text("head")}});
      const bool foundScanned = _front.getRecord(scanned, type);

      EXPECT_EQ(foundFresh, foundScanned) << int(seed) << "/" << type;
      EXPECT_EQ(chainOf(fresh), chainOf(scanned)) << int(seed) << "/" << type;
    }
  }
}

TEST_F(Index, ReadersUnderSharedGuardsWhileAnotherFrontCreates) {
  // Readers run at least 20 rounds and keep going while the writer is still creating the 60 extra
  // users.
  constexpr int kInitial = 20, kCreated = 60, kReaders = 3;
  for (int i = 0; i < kInitial; ++i) createUser(_front, idFrom(static_cast<unsigned char>(i)), "user" + std::to_string(i));
  // A copy of _front shares its index (see RegistryGivesOneIndexPerOptionsString), so the writer's
  // creates invalidate the very index the readers refresh.
  AuthBackend writerFront(_front);
  std::atomic<bool> writing{true};
  std::atomic<int> shortLists{0}, unreadable{0}, misnamed{0};

  std::thread writer([&] {
    for (int i = kInitial; i < kInitial + kCreated; ++i) createUser(writerFront, idFrom(static_cast<unsigned char>(i)), "user" + std::to_string(i));
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      try {
        for (int rounds = 0; writing || rounds < 20; ++rounds) {
          AuthBackend::Guard guard(_front, AuthBackend::Shared);
          _index.refreshIfStale(_front);
          std::vector<uuid> ids;
          _index.listByType(UserData, ids);
          // The 20 initial users were committed before any thread started, so a shorter list means
          // entries were lost during a rebuild.
          if (ids.size() < kInitial) ++shortLists;
          // Entities are only ever added: whatever the index lists is committed, so it can be
          // read, and its name leads back to it.
          for (size_t k = r; k < ids.size(); k += 7) {
            AuthData rec(ids[k]);
            if (!_front.getRecord(rec, UserData)) {
              ++unreadable;
              continue;
            }
            uuid byName;
            // The name read from the record must lead back to the same id through the index.
            if (!_index.findByName(UserData, "username", valueText(rec.Data), byName) || byName != ids[k]) ++misnamed;
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reader: " << e.what();
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(shortLists.load(), 0);
  EXPECT_EQ(unreadable.load(), 0) << "the index listed entities that a reader could not read";
  EXPECT_EQ(misnamed.load(), 0);

  // After all threads finish, a rebuild from scratch must hold all 80 users by list and by name.
  _index.invalidate();
  EXPECT_EQ(listed(UserData).size(), static_cast<size_t>(kInitial + kCreated));
  for (int i = 0; i < kInitial + kCreated; ++i) EXPECT_TRUE(byName(UserData, "user" + std::to_string(i))) << i;
}

// Fronts on one database share one index; what an exclusive section of one front has not
// committed must not show in the lookups of a reader of another.
TEST_F(Index, UncommittedEntityOfAnotherFrontIsInvisibleToReaders) {
  createUser(_front, idFrom(1), "alice");
  AuthBackend writerFront(_front);
  std::mutex m;
  std::condition_variable cv;
  // The mutex and condition variable order the two threads: the writer creates, then the reader
  // looks, then the writer leaves its section.
  int step = 0;  // 1: the writer created inside its section; 2: the reader looked
  auto waitFor = [&](int wanted) {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return step >= wanted; });
  };
  auto reach = [&](int reached) {
    std::lock_guard<std::mutex> hold(m);
    step = reached;
    cv.notify_all();
  };

  // The main thread holds a shared guard on _front for the rest of the test, while the writer
  // holds an exclusive section on its copy.
  AuthBackend::Guard reader(_front, AuthBackend::Shared);
  _index.refreshIfStale(_front);
  std::thread writer([&] {
    try {
      AuthBackend::Guard section(writerFront, AuthBackend::Exclusive);
      createUser(writerFront, idFrom(2), "ghost");
      reach(1);
      waitFor(2);
      throw std::runtime_error("the section is refused");
    } catch (const std::runtime_error&) {
    }
  });
  // From here on, ghost exists inside the writer's open section.
  waitFor(1);
  uuid id;
  std::vector<uuid> ids;
  // Neither the lookups as they stand nor a later refresh may show the uncommitted user.
  EXPECT_FALSE(_index.findByName(UserData, "username", "ghost", id)) << "lookup without a refresh";
  EXPECT_FALSE(_index.findByUuid(UserData, idFrom(2)));
  _index.listByType(UserData, ids);
  EXPECT_EQ(ids, std::vector<uuid>{idFrom(1)});
  _index.refreshIfStale(_front);
  EXPECT_FALSE(_index.findByName(UserData, "username", "ghost", id)) << "lookup after a refresh";
  EXPECT_TRUE(_index.findByName(UserData, "username", "alice", id));
  // Lets the writer throw and leave its section.
  reach(2);
  writer.join();
  EXPECT_FALSE(_index.findByName(UserData, "username", "ghost", id)) << "after the refused section";
}

// A process that builds its index while another process applies a commit must not keep an
// index that counts as fresh but lacks the committed entity. The writer here shares the file
// but not the index, as another process would.
AuthBackend* g_midCommitReader = nullptr;

// Runs in the committing process at FirstExtentWritten and acts only once. The global is cleared
// before the build, so later calls to the hook return at once.
void buildIndexMidCommit(testhooks::CommitStage stage) {
  if (stage != testhooks::CommitStage::FirstExtentWritten || g_midCommitReader == nullptr) return;
  AuthBackend* reader = g_midCommitReader;
  g_midCommitReader = nullptr;
  AuthBackend::Guard guard(*reader, AuthBackend::Shared);
  // Refreshes the reader's index while the other front's commit is only partly written.
  reader->getIndex().refreshIfStale(*reader);
}

TEST_F(Index, IndexBuiltDuringAnotherProcesssCommitDoesNotHideTheCommittedEntity) {
  createUser(_front, idFrom(1), "alice");
  refresh();
  FrontOfAnotherProcess otherProcess(_tmp.dir() + "//domain.db", "example.org");
  ASSERT_NE(&otherProcess.getIndex(), &_index);
  g_midCommitReader = &_front;
  testhooks::fileCommitStage = buildIndexMidCommit;
  createUser(otherProcess, idFrom(2), "bob");
  testhooks::fileCommitStage = nullptr;
  ASSERT_EQ(g_midCommitReader, nullptr) << "the commit never reached the stage";

  // After the commit completes, the next refresh must rebuild rather than trust the index built
  // mid-commit.
  EXPECT_TRUE(byName(UserData, "bob")) << "an acknowledged entity is invisible to the index";
  AuthData bob(idFrom(2));
  EXPECT_TRUE(_front.getRecord(bob, UserData)) << "an acknowledged entity is invisible to getRecord";
}

TEST_F(Index, NilIdReadsTheSameWithAFreshAndAStaleIndexAndEditsLeaveOneVersion) {
  // Records of the nil id (an import or another writer may leave them): the index never
  // holds them, so what the record operations see must not depend on the index's state.
  createEntity(_front, uuid(), UserData, {{"username", TextStorage, text("nobody")}, {"mail", TextStorage, text("m")}});
  createUser(_front, idFrom(1), "alice");
  refresh();
  ASSERT_TRUE(_index.valid());
  // The nil id is read once with a valid index and once after invalidating it; the chains must be
  // equal.
  AuthData fresh{uuid()};
  const bool foundFresh = _front.getRecord(fresh, UserData);
  _index.invalidate();
  AuthData stale{uuid()};
  const bool foundStale = _front.getRecord(stale, UserData);
  EXPECT_EQ(foundFresh, foundStale);
  EXPECT_EQ(chainOf(fresh), chainOf(stale));

  refresh();
  AuthData edit{uuid()};
  setFields(edit, UserData, {{"username", TextStorage, text("renamed")}});
  _front.editRecord(edit, UserData);
  // Counts, in the file, the live "username" records owned by the nil id and kept as UserData. The
  // edit must leave exactly one.
  size_t liveNames = 0;
  for (const ParsedRecord& rec : parseImage(readFile(_db)))
    if (rec.type() == UserData && rec.owner(uuid()) && rec.name() == "username") ++liveNames;
  EXPECT_EQ(liveNames, 1u) << "the edit left two live versions of the field";
}

// The live records of id and kind as the file holds them, read by the independent parser.
std::vector<std::pair<std::string, Bytes>> liveInFile(const std::string& db, const uuid& id, int type) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Pairs each matching record's field name with its value, in file order, for comparison with
  // fieldsOf.
  for (const ParsedRecord& rec : parseImage(readFile(db)))
    if (rec.type() == type && rec.owner(id)) out.emplace_back(rec.name(), rec.value);
  return out;
}

std::vector<std::pair<std::string, Bytes>> fieldsOf(const AuthData& chain) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Walks the chain through next(), taking each node's name by fieldNameLength. A node with null
  // data gives an empty value.
  for (const AuthData* node = &chain; node != nullptr; node = node->next())
    out.emplace_back(std::string(node->Data.fieldname, detail::fieldNameLength(node->Data)),
                     node->Data.data == nullptr ? Bytes() : Bytes(node->Data.data, node->Data.data + node->Data.datasize));
  return out;
}

// Another writer moves the image on behind this front's index; each record operation then
// builds the index once, at the revision it found, and works from its offsets, with results
// that equal what the file holds.
TEST_F(Index, StaleIndexIsBuiltOnceByARecordOperationAndItsResultsMatchTheFile) {
  struct Operation {
    const char* name;
    std::function<void(AuthBackend&, const uuid&)> run;
  };
  // Each operation runs once on its own target, which starts with a name and a mail field.
  const Operation operations[] = {
      {"getRecord", [](AuthBackend& b, const uuid& id) {
         AuthData rec(id);
         EXPECT_TRUE(b.getRecord(rec, UserData));
       }},
      {"editRecord", [](AuthBackend& b, const uuid& id) {
         AuthData rec(id);
         setFields(rec, UserData, {{"mail", TextStorage, text("edited")}, {"phone", TextStorage, text("added")}});
         EXPECT_TRUE(b.editRecord(rec, UserData));
       }},
      {"removeField", [](AuthBackend& b, const uuid& id) { EXPECT_TRUE(b.removeField(id, UserData, "mail")); }},
      {"delRecord", [](AuthBackend& b, const uuid& id) { deleteQuietly(b, id, UserData); }},
  };
  FrontOfAnotherProcess otherProcess(_tmp.dir() + "//domain.db", "example.org");
  unsigned char seed = 1;
  for (const Operation& op : operations) {
    const uuid target = idFrom(seed++);
    createEntity(_front, target, UserData, {{"username", TextStorage, text(std::string("u") + op.name)},
                                            {"mail", TextStorage, text("first")}});
    // Brings our index up to date before the other writer moves the target and appends a new user
    // behind it.
    refresh();
    // The other writer changes the target and appends behind it: our offsets are out of date.
    AuthData moved(target);
    setFields(moved, UserData, {{"mail", TextStorage, text("moved by the other writer")}});
    otherProcess.editRecord(moved, UserData);
    createUser(otherProcess, idFrom(100 + seed), std::string("late") + op.name);
    const size_t revision = _front.getRevesion();
    // Our index is now behind the revision the file holds.
    ASSERT_NE(_index.revision(), revision);

    op.run(_front, target);
    // The operation itself must have rebuilt the index to the revision it found.
    EXPECT_EQ(_index.revision(), revision) << op.name << ": the index was not built by the operation";
    AuthData read(target);
    _front.getRecord(read, UserData);
    const auto inFile = liveInFile(_db, target, UserData);
    // When the file holds nothing live for the target, as after delRecord, the read chain has
    // length 1.
    if (inFile.empty()) EXPECT_EQ(chainLength(read), 1u) << op.name;
    else EXPECT_EQ(fieldsOf(read), inFile) << op.name;
  }
  // The same reads through a front whose index is built from scratch.
  for (unsigned char id = 1; id < seed; ++id) {
    // Each path has a different number of slashes but names the same file. Since the registry is
    // keyed by the string, every scratch front gets a new index built from scratch.
    AuthBackend scratch(0, _tmp.dir() + std::string(3 + id, '/') + "domain.db", "example.org");
    AuthData viaScratch(idFrom(id)), viaOurs(idFrom(id));
    EXPECT_EQ(scratch.getRecord(viaScratch, UserData), _front.getRecord(viaOurs, UserData));
    EXPECT_EQ(fieldsOf(viaScratch), fieldsOf(viaOurs)) << int(id);
  }
}

// The build reads the image in large chunks: records that straddle a chunk's end, values far
// larger than a chunk and a name value that crosses into the next chunk must index as a
// record-by-record walk of the file does.
TEST_F(Index, BuildFindsWhatTheFileHoldsAcrossChunkBoundaries) {
  {
    AuthBackend::Guard guard(_front, AuthBackend::Exclusive);
    // The blob is 2 MiB + 77 bytes, far larger than a chunk as the comment above describes it.
    createEntity(_front, idFrom(1), UserData,
                 {{"username", TextStorage, text("big")}, {"blob", BinaryStorage, Bytes(2 * 1024 * 1024 + 77, 7)}});
    for (int n = 0; n < 3000; ++n) {
      // The first sizeof(int) bytes hold n and byte 15 is 0x77, so no generated id is nil.
      unsigned char bytes[16] = {};
      std::memcpy(bytes, &n, sizeof n);
      bytes[15] = 0x77;
      // Names of every length up to the longest indexed one, so that some cross a chunk's end.
      std::string name = "user" + std::to_string(n) + std::string(n * 7 % 4080, 'x');
      // Multiples of 3 in 0 to 2999 make 1000 groups. That leaves 2000 users, and with "big" 2001.
      createEntity(_front, uuid(bytes), n % 3 == 0 ? GroupData : UserData,
                   {{"blob", BinaryStorage, Bytes(n * 37 % 900, 1)},
                    {n % 3 == 0 ? "groupname" : "username", TextStorage, text(name)}});
    }
  }
  // A torn tail after the last record: the walk ends before it.
  Bytes image = readFile(_db);
  // The 100 bytes appended form no valid record.
  Bytes tail = Bytes(100, 0xee);
  image.insert(image.end(), tail.begin(), tail.end());
  writeFile(_db, image);

  // A front of another process builds its own index from the image on disk.
  FrontOfAnotherProcess reader(_tmp.dir() + "//domain.db", "example.org");
  RecordIndex& index = reader.getIndex();
  {
    AuthBackend::Guard guard(reader, AuthBackend::Shared);
    index.refreshIfStale(reader);
  }
  size_t named = 0;
  for (const ParsedRecord& rec : parseImage(image)) {
    if (rec.name() != "username" && rec.name() != "groupname") continue;
    // The owner id is taken from the record header starting at byte 4.
    uuid owner(&rec.header[4]);
    ++named;
    uuid found;
    // The expected name is the value up to its first NUL, as the index keys it.
    const std::string name(reinterpret_cast<const char*>(rec.value.data()), strnlen(reinterpret_cast<const char*>(rec.value.data()), rec.value.size()));
    ASSERT_TRUE(index.findByName(rec.type(), "", name, found)) << rec.offset;
    EXPECT_EQ(found, owner);
    EXPECT_EQ(index.findOffset(owner, rec.type()), rec.offset);
  }
  // 3000 generated entities plus "big".
  EXPECT_EQ(named, 3001u);
  std::vector<uuid> users, groups;
  index.listByType(UserData, users);
  index.listByType(GroupData, groups);
  EXPECT_EQ(users.size(), 2001u);
  EXPECT_EQ(groups.size(), 1000u);
  AuthData big(idFrom(1));
  ASSERT_TRUE(reader.getRecord(big, UserData));
  EXPECT_EQ(fieldsOf(big), liveInFile(_db, idFrom(1), UserData));
}

TEST(IndexLocks, CopyAndAdoptInOppositeDirectionsDoNotDeadlock) {
  // copyFrom locks the source and then the copy, adopt the other way round; both at once on
  // the same two indexes must still finish.
  RecordIndex first, second;
  std::atomic<bool> stop{false};
  std::thread copier([&] {
    // Three threads run copyFrom and adopt on the same pair in opposite directions, 20000 times
    // each.
    for (int i = 0; i < 20000 && !stop; ++i) first.copyFrom(second);
  });
  std::thread adopter([&] {
    for (int i = 0; i < 20000 && !stop; ++i) first.adopt(second);
  });
  std::thread reverse([&] {
    for (int i = 0; i < 20000 && !stop; ++i) second.copyFrom(first);
  });
  copier.join();
  adopter.join();
  reverse.join();
  // Reaching this line means all three joins returned.
  SUCCEED();
}

}  // namespace
}  // namespace ostrel
