// The streamed load of records into a PostgreSQL-backed domain against a real server: records
// of one entity spread over batches make one entity, nothing shows before the commit, a process
// that follows the domain sees the whole load after it, a name another entity holds fails the
// whole load, and records for an entity the domain holds join its stored ones. And the command's
// import into PostgreSQL, which streams the document into such a load: it refuses what the
// in-memory import refuses, creating nothing.

#include <algorithm>
#include <cstring>
#include <fstream>

#include "postgres_backend.h"
#include "postgres_bulk.h"
#include "postgres_test_support.h"
#include "../import_documents.h"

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

// A connection lost between batches ends the load: the next batch fails, nothing of the
// batches sent before is stored, and the load takes nothing more.
TEST(PostgresBulk, ALoadWhoseConnectionIsLostStoresNothing) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("bulk-lost");
  { openDomain(domain); }
  const std::vector<uuid> ids = newIds(20);
  PostgresBulkLoad load(server().conninfo(), domain, std::chrono::seconds(5), kSmallBatches);
  for (size_t i = 0; i < 10; ++i) addText(load, ids[i], "username", "lost" + std::to_string(i));
  pg::PgConnection admin(server().conninfo());
  pg::Result ended = admin.simple(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE state = 'idle in transaction'"
      " AND pid <> pg_backend_pid()");
  ASSERT_EQ(ended.rows(), 1);
  EXPECT_THROW(
      for (size_t i = 10; i < ids.size(); ++i) addText(load, ids[i], "username", "lost" + std::to_string(i)),
      AuthBackendError);
  EXPECT_THROW(load.commit(), AuthBackendError);
  std::vector<uuid> users;
  User::list(*openDomain(domain), users);
  EXPECT_TRUE(users.empty());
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

#ifdef OSTREL_CLI_PATH
using namespace import_documents;

std::pair<int, std::string> importText(const std::string& domain, const std::string& text,
                                       std::vector<std::string> flags = {}) {
  const std::string file = server().dir() + "/in.json";
  std::ofstream(file, std::ios::binary) << text;
  std::vector<std::string> args{"--pg", server().conninfo(), "--domain", domain, "import"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(file);
  return ostrel(args);
}

TEST(PostgresBulk, TheStreamedImportRefusesWhatTheInMemoryImportRefuses) {
  OSTREL_REQUIRE_POSTGRES();
  std::vector<HostileDocument> documents = hostileDocuments();
  documents.push_back({"{\"records\":[" + kAlice + "],\"records\":[]}", "holds two \"records\" arrays"});
  documents.push_back({document({kAlice, element(kBobId, "username", "!!")}), "1 of 2 records are bad"});
  for (const HostileDocument& d : documents) {
    SCOPED_TRACE(d.text.substr(0, 120));
    const std::string domain = uniqueDomain("refused");
    auto [status, out] = importText(domain, d.text);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(d.error), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(PostgresBackend::domainExists(server().conninfo(), domain));
  }
  const std::string domain = uniqueDomain("fine");
  auto fine = importText(domain, "{\"records\":[" + kAlice + "],\"x\":[-0, 1.5e+3, \"\\u00e9\\ud83d\\ude00\"]}");
  EXPECT_EQ(fine.first, 0) << fine.second;
  EXPECT_EQ(findUser(*openDomain(domain), "alice"), uuid(kAliceId.c_str()));
}

// Against what the domain holds: a name another entity holds and a field stored already are
// refused (and nothing stored); --force replaces the field, through the in-memory import.
TEST(PostgresBulk, TheStreamedImportChecksTheDomain) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("settle");
  auto db = openDomain(domain);
  const uuid other = makeUser(*db, "alice");
  auto taken = importText(domain, document({kAlice}));
  EXPECT_EQ(taken.first, 1);
  EXPECT_NE(taken.second.find("import: the database already holds another user named 'alice'; nothing was imported"),
            std::string::npos)
      << taken.second;
  User::remove(*db, other);
  const std::string mail = element(kAliceId, "mail", "YUBleGFtcGxlLm9yZwA=");  // a@example.org
  ASSERT_EQ(importText(domain, document({kAlice, mail})).first, 0);
  const uuid alice(kAliceId.c_str());
  EXPECT_EQ(eventually([&] { return mailOf(*db, alice); }, std::string("a@example.org")), "a@example.org");
  const std::string changed = element(kAliceId, "mail", "YkBleGFtcGxlLm9yZwA=");  // b@example.org
  auto stored = importText(domain, document({changed}));
  EXPECT_EQ(stored.first, 1);
  EXPECT_NE(stored.second.find("(--force replaces its fields); nothing was imported"), std::string::npos) << stored.second;
  auto forced = importText(domain, document({changed}), {"--force"});
  EXPECT_EQ(forced.first, 0) << forced.second;
  auto fresh = openDomain(domain);
  EXPECT_EQ(mailOf(*fresh, alice), "b@example.org");
  EXPECT_EQ(findUser(*fresh, "alice"), alice);
}
#endif

}  // namespace
}  // namespace ostrel::testing_pg
