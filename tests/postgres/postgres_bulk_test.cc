// The streamed load of records into a PostgreSQL-backed domain against a real server: records
// of one entity spread over batches make one entity, nothing shows before the commit, a process
// that follows the domain sees the whole load after it, a name another entity holds fails the
// whole load, and records for an entity the domain holds join its stored ones.

#include <cstring>

#include "postgres_backend.h"
#include "postgres_bulk.h"
#include "postgres_test_support.h"

namespace ostrel::testing_pg {
namespace {

::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

constexpr size_t kSmallBatches = 2048;  // a few records each: every entity spans batches

void addText(PostgresBulkLoad& load, const uuid& id, const char* field, const std::string& text) {
  AuthData::Record header;
  header.type = UserData;
  header.storage = TextStorage;
  std::memcpy(header.ruid, id.data(), 16);
  std::strncpy(header.fieldname, field, sizeof header.fieldname - 1);
  header.datasize = text.size() + 1;
  load.add(header, reinterpret_cast<const unsigned char*>(text.c_str()));
}

std::vector<uuid> newIds(int n) {
  std::vector<uuid> ids(n);
  for (uuid& id : ids) id.generate();
  return ids;
}

TEST(PostgresBulk, ALoadInBatchesShowsWholeAfterItsCommitOnly) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("bulk");
  auto follower = openDomain(domain);
  const uuid before = makeUser(*follower, "before");
  const std::vector<uuid> ids = newIds(40);
  PostgresBulkLoad load(server().conninfo(), domain, std::chrono::seconds(5), kSmallBatches);
  // All names first, then all mails: each user's records lie in two batches at least.
  for (size_t i = 0; i < ids.size(); ++i) addText(load, ids[i], "username", "bulk" + std::to_string(i));
  for (size_t i = 0; i < ids.size(); ++i) addText(load, ids[i], "mail", "bulk" + std::to_string(i) + "@example.org");
  EXPECT_EQ(load.recordsAdded(), 80u);
  EXPECT_TRUE(findUser(*openDomain(domain), "bulk0").empty());  // sent, not committed
  const int64_t seq = load.commit();
  EXPECT_GT(seq, 0);
  EXPECT_EQ(eventually([&] { return findUser(*follower, "bulk39"); }, ids[39]), ids[39]);
  auto fresh = openDomain(domain);
  for (AuthBackend* db : {follower.get(), fresh.get()}) {
    std::vector<uuid> users;
    User::list(*db, users);
    EXPECT_EQ(users.size(), ids.size() + 1);
    for (size_t i = 0; i < ids.size(); i += 13) {
      EXPECT_EQ(findUser(*db, "bulk" + std::to_string(i)), ids[i]);
      EXPECT_EQ(mailOf(*db, ids[i]), "bulk" + std::to_string(i) + "@example.org");
    }
    EXPECT_EQ(findUser(*db, "before"), before);
  }
  // The loaded users are written as any others afterwards, from either process.
  class ostrel::UserData edit(ids[0]);
  edit.setMail("changed@example.org");
  size_t at = 280;
  User::edit(*follower, edit, at);
  EXPECT_EQ(eventually([&] { return mailOf(*fresh, ids[0]); }, std::string("changed@example.org")),
            "changed@example.org");
}

// A load that claims a name another entity holds, stored or loaded in an earlier batch, stores
// nothing; so does a load dropped without its commit.
TEST(PostgresBulk, ALoadFailsWholeOnANameHeldElsewhere) {
  OSTREL_REQUIRE_POSTGRES();
  struct Row {
    const char* what;
    bool nameStored;  // else held by the load's own first user
    bool commits;
  };
  for (const Row& row : {Row{"a stored user holds it", true, true}, Row{"an earlier batch holds it", false, true},
                         Row{"no commit", false, false}}) {
    SCOPED_TRACE(row.what);
    const std::string domain = uniqueDomain("bulk-name");
    auto db = openDomain(domain);
    if (row.nameStored) makeUser(*db, "taken");
    const std::vector<uuid> ids = newIds(20);
    std::string failure;
    try {
      PostgresBulkLoad load(server().conninfo(), domain, std::chrono::seconds(5), kSmallBatches);
      for (size_t i = 0; i < ids.size(); ++i)
        addText(load, ids[i], "username", row.commits && (i == 0 || i == 19) ? "taken" : "n" + std::to_string(i));
      if (row.commits) load.commit();
    } catch (const AuthBackendError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, row.commits ? "postgres backend: the name is already held by another entity; nothing was stored"
                                   : "");
    std::vector<uuid> users;
    User::list(*openDomain(domain), users);
    EXPECT_EQ(users.size(), row.nameStored ? 1u : 0u);
  }
}

TEST(PostgresBulk, RecordsOfAStoredEntityJoinItsRecords) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("bulk-join");
  auto db = openDomain(domain);
  uuid id;
  id.generate();
  {
    class ostrel::UserData user(id);
    user.setUserName("kept");
    User::create(*db, &user);
  }
  PostgresBulkLoad load(server().conninfo(), domain, std::chrono::seconds(5));
  addText(load, id, "mail", "joined@example.org");
  load.commit();
  EXPECT_EQ(eventually([&] { return mailOf(*db, id); }, std::string("joined@example.org")), "joined@example.org");
  auto fresh = openDomain(domain);
  EXPECT_EQ(findUser(*fresh, "kept"), id);
  EXPECT_EQ(mailOf(*fresh, id), "joined@example.org");
  // and a section of the process that followed writes it at its new version
  class ostrel::UserData edit(id);
  edit.setMail("again@example.org");
  size_t at = 280;
  EXPECT_NO_THROW(User::edit(*db, edit, at));
}

}  // namespace
}  // namespace ostrel::testing_pg
