// Exclusive sections of the PostgreSQL backend against a real server: a section commits only
// if the entities it read are still as it read them, so two sections never both commit a
// change based on what the other changed (write skew); sections that do not overlap that way
// both commit.

#include <barrier>
#include <functional>
#include <string>
#include <thread>

#include "group.h"
#include "postgres_backend.h"
#include "postgres_schema.h"
#include "postgres_test_support.h"

namespace ostrel::testing_pg {
namespace {

::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

using Guard = AuthBackend::Guard;

constexpr const char* kReadChanged =
    "postgres backend: another writer changed an entity this section read first; nothing was stored";

void setMail(AuthBackend& db, const uuid& id, const std::string& mail) {
  class ostrel::UserData user(id);
  user.setMail(mail);
  size_t at = 280;
  User::edit(db, user, at);
}

uuid makeGroup(AuthBackend& db, const std::string& name) {
  uuid id;
  id.generate();
  class ostrel::GroupData group(id);
  group.setName(name);
  Group::create(db, &group);
  return id;
}

// Adds member to the group when the user's mail reads as expected: the change is based on what
// the section read of the user.
void addIfMail(AuthBackend& db, const uuid& group, const uuid& member, const std::string& expected) {
  Guard section(db, AuthBackend::Exclusive);
  if (mailOf(db, member) != expected) return;
  class ostrel::GroupData data(group);
  size_t pos = 280;
  Group::info(db, data, pos);
  data.addMember(member);
  Group::edit(db, data, pos);
}

bool isMemberOf(AuthBackend& db, const uuid& group, const uuid& member) {
  class ostrel::GroupData data(group);
  size_t pos = 280;
  Group::info(db, data, pos);
  return data.isMember(member);
}

// b's section reads the user and adds them to the group; while it is open, theirs commits on
// another backend (from another thread: this one holds b's section). The text of b's failure,
// "" when b committed.
std::string readerMeetsWriter(AuthBackend& b, const uuid& user, const uuid& group, const std::function<void()>& theirs) {
  try {
    Guard section(b, AuthBackend::Exclusive);
    addIfMail(b, group, user, "ann@example.org");
    std::thread([&] {
      try {
        theirs();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }).join();
  } catch (const AuthBackendError& e) {
    return e.what();
  }
  return "";
}

TEST(PostgresReadCheck, ASectionFailsWhenWhatItReadChangedAndOnlyThen) {
  OSTREL_REQUIRE_POSTGRES();
  struct Row {
    const char* what;
    // what a commits while b's section, which read ann and adds ann to "staff", is open
    std::function<void(AuthBackend& a, const uuid& ann, const uuid& ben, const uuid& other)> theirs;
    bool bFails;
  };
  const Row rows[] = {
      {"a changes the user b read", [](AuthBackend& a, const uuid& ann, const uuid&, const uuid&) {
         setMail(a, ann, "moved@example.org");
       }, true},
      {"a removes the user b read", [](AuthBackend& a, const uuid& ann, const uuid&, const uuid&) {
         User::remove(a, ann);
       }, true},
      {"a changes another user", [](AuthBackend& a, const uuid&, const uuid& ben, const uuid&) {
         setMail(a, ben, "moved@example.org");
       }, false},
      {"a reads the same user and changes another group", [](AuthBackend& a, const uuid& ann, const uuid&,
                                                             const uuid& other) {
         addIfMail(a, other, ann, "ann@example.org");
       }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string domain = uniqueDomain("skew");
    auto a = openDomain(domain);
    auto b = openDomain(domain);
    const uuid ann = makeUser(*a, "ann", "ann@example.org");
    const uuid ben = makeUser(*a, "ben", "ben@example.org");
    const uuid staff = makeGroup(*a, "staff");
    const uuid other = makeGroup(*a, "other");
    EXPECT_EQ(eventually([&] { return findUser(*b, "ben"); }, ben), ben);
    const std::string failure = readerMeetsWriter(*b, ann, staff, [&] { row.theirs(*a, ann, ben, other); });
    auto fresh = openDomain(domain);
    EXPECT_EQ(failure, row.bFails ? kReadChanged : "");
    EXPECT_EQ(isMemberOf(*fresh, staff, ann), !row.bFails);
    EXPECT_EQ(isMemberOf(*b, staff, ann), !row.bFails);  // b's image went back to what is stored
  }
}

// The reader that commits first does not fail the writer of what it read: the two are in order.
TEST(PostgresReadCheck, AWriterAfterACommittedReaderCommits) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("skew-order");
  auto a = openDomain(domain);
  auto b = openDomain(domain);
  const uuid ann = makeUser(*a, "ann", "ann@example.org");
  const uuid staff = makeGroup(*a, "staff");
  EXPECT_EQ(eventually([&] { return findUser(*b, "ann"); }, ann), ann);
  {
    Guard section(*b, AuthBackend::Exclusive);
    setMail(*b, ann, "b@example.org");
    std::thread([&] { addIfMail(*a, staff, ann, "ann@example.org"); }).join();
  }
  auto fresh = openDomain(domain);
  EXPECT_EQ(mailOf(*fresh, ann), "b@example.org");
  EXPECT_TRUE(isMemberOf(*fresh, staff, ann));
}

// Two writers, each with its own backend (its own connection and image), keep at least one of
// two users on call: each turns its own user off only when it reads the other as on, and back
// on when it is off. Both read before either writes (a barrier), so without the check of what
// a section read both read "on, on" and both turn off. With it, of each such pair one commits
// and the other fails with the clear error; after every round what is stored keeps one on.
TEST(PostgresReadCheck, TwoWritersNeverBothTurnOffTheirUser) {
  OSTREL_REQUIRE_POSTGRES();
  const std::string domain = uniqueDomain("on-call");
  uuid users[2];
  {
    auto db = openDomain(domain);
    users[0] = makeUser(*db, "first", "on");
    users[1] = makeUser(*db, "second", "on");
  }
  constexpr int kRounds = 12;
  std::barrier<> readBoth(2), roundDone(3);
  int commits[2] = {0, 0}, conflicts[2] = {0, 0};
  std::string errors[2];
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] {
      auto db = openDomain(domain);
      for (int round = 0; round < kRounds; ++round) {
        try {
          Guard section(*db, AuthBackend::Exclusive);
          const std::string mine = mailOf(*db, users[i]);
          const std::string theirs = mailOf(*db, users[1 - i]);
          readBoth.arrive_and_wait();
          if (mine == "on" && theirs == "on") setMail(*db, users[i], "off");
          else if (mine == "off") setMail(*db, users[i], "on");
          ++commits[i];
        } catch (const AuthBackendError& e) {
          if (std::string(e.what()) == kReadChanged) ++conflicts[i];
          else errors[i] = e.what();
        }
        roundDone.arrive_and_wait();
      }
    });
  int bothOff = 0;
  for (int round = 0; round < kRounds; ++round) {
    roundDone.arrive_and_wait();
    auto stored = openDomain(domain);  // loads every row
    if (mailOf(*stored, users[0]) == "off" && mailOf(*stored, users[1]) == "off") ++bothOff;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(bothOff, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], "") << "writer " << i;
    EXPECT_GT(commits[i], 0) << "writer " << i;  // neither is starved
  }
  EXPECT_GT(conflicts[0] + conflicts[1], 0);  // the pairs did meet
}

// A database whose tables are at the first schema version has a commit function that checks no
// reads: the next process to open it replaces the function, and the check holds from then on.
TEST(PostgresReadCheck, ADatabaseOfTheFirstSchemaVersionIsUpgraded) {
  OSTREL_REQUIRE_POSTGRES();
  { openDomain(uniqueDomain("schema")); }  // the tables exist
  {
    pg::PgConnection admin(server().conninfo());
    admin.simple("UPDATE ostrel_schema SET version = 1");
    // The function's body as a first-version database may hold it: one that is never to run.
    admin.simple(
        "CREATE OR REPLACE FUNCTION ostrel_commit(p_domain bigint, p_ruids bytea, p_kinds integer[],"
        " p_versions bigint[], p_lengths integer[], p_chains bytea, p_name_entity integer[],"
        " p_name_claim boolean[], p_name_lengths integer[], p_names bytea, p_end_users bytea, p_channel text,"
        " p_keep bigint, p_prune_every bigint) RETURNS bigint LANGUAGE plpgsql AS"
        " $$ BEGIN RAISE EXCEPTION 'the first version''s function ran'; END $$");
  }
  const std::string domain = uniqueDomain("upgraded");
  auto a = openDomain(domain);
  pg::PgConnection admin(server().conninfo());
  pg::Result version = admin.simple("SELECT version FROM ostrel_schema");
  ASSERT_EQ(version.rows(), 1);
  EXPECT_EQ(version.bytes(0, 0), std::to_string(pg::kSchemaVersion));
  auto b = openDomain(domain);
  const uuid ann = makeUser(*a, "ann", "ann@example.org");
  const uuid staff = makeGroup(*a, "staff");
  EXPECT_EQ(eventually([&] { return findUser(*b, "ann"); }, ann), ann);
  EXPECT_EQ(readerMeetsWriter(*b, ann, staff, [&] { setMail(*a, ann, "moved@example.org"); }), kReadChanged);
}

}  // namespace
}  // namespace ostrel::testing_pg
