// Clients: their fields and the registry of live connections, with its 24-hour expiry driven by
// a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "entity_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;
using namespace std::chrono_literals;

namespace {

// Fixture shared by every test: a temporary database, a clock value the registry reads, one
// registry and one client record with a fixed id.
class ClientTest : public ::testing::Test {
 protected:
  // The registry reads time through this lambda, so a test moves the clock just by adding to now_.
  // now_ is declared before registry_, so it is set before the registry is built.
  ClientTest() : registry_([this] { return now_; }) {
    client_.setName("portal");
    client_.setKey("client-key-SECRET");
  }
  AuthBackend& backend() { return db_.backend(); }

  // Follows ConnectionData() and next() until null, giving the ids in list order. The tests expect
  // the oldest connection first.
  std::vector<uuid> walk(Client& registry) {
    std::vector<uuid> ids;
    for (ClientConnections* c = registry.ConnectionData(); c != nullptr; c = c->next()) ids.push_back(c->getId());
    return ids;
  }

  TempDatabase db_;
  // Starts 1000 h past the steady clock's zero point. The tests only ever add to it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  Client registry_;
  class ostrel::ClientData client_{fixedId(1)};
};

TEST_F(ClientTest, FieldsSurviveCreateAndInfo) {
  client_.setKrbKey("krb");
  Client::create(backend(), &client_);
  class ostrel::ClientData loaded(fixedId(1));
  size_t position = 280;
  Client::info(backend(), loaded, position);
  EXPECT_STREQ(loaded.getName(), "portal");
  EXPECT_STREQ(loaded.getKey(), "client-key-SECRET");
  EXPECT_EQ(loaded.getKrbKey(), "krb");
}

TEST_F(ClientTest, MissingFields) {
  class ostrel::ClientData bare(fixedId(2));
  // A missing name or key throws with these messages. A missing krb key only writes its message to
  // standard error and returns an empty string.
  EXPECT_EQ(errorOf([&] { bare.getName(); }), "clientname data not found !");
  EXPECT_EQ(errorOf([&] { bare.getKey(); }), "clientkey data not found !");
  std::string key = "unset";
  EXPECT_EQ(stderrOf([&] { key = bare.getKrbKey(); }), "krbkey data not found !\n");
  EXPECT_EQ(key, "");
}

TEST_F(ClientTest, ConnectionsAreFoundAndWalkedOldestFirst) {
  ClientConnections* first = registry_.addConnection(backend(), client_);
  ClientConnections* second = registry_.addConnection(backend(), client_);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->getId(), second->getId());
  EXPECT_FALSE(first->getId().empty());
  EXPECT_EQ(registry_.findConnection(first->getId()), first);
  EXPECT_EQ(registry_.findConnection(second->getId()), second);
  EXPECT_TRUE(registry_.checkConnection(second->getId()));
  // A connection compares equal to its own uuid.
  EXPECT_TRUE(*first == first->getId());
  EXPECT_EQ(walk(registry_), (std::vector<uuid>{first->getId(), second->getId()}));
  EXPECT_FALSE(registry_.checkConnection(fixedId(9)));
  EXPECT_EQ(registry_.findConnection(fixedId(9)), nullptr);
}

TEST_F(ClientTest, RemovalKeepsTheListWhole) {
  const uuid a = registry_.addConnection(backend(), client_)->getId();
  const uuid b = registry_.addConnection(backend(), client_)->getId();
  const uuid c = registry_.addConnection(backend(), client_)->getId();
  // Removing the head and then the tail, then adding again, shows that the new connection goes
  // after the remaining b.
  registry_.delConnection(a);
  EXPECT_EQ(walk(registry_), (std::vector<uuid>{b, c}));
  registry_.delConnection(c);
  const uuid d = registry_.addConnection(backend(), client_)->getId();
  EXPECT_EQ(walk(registry_), (std::vector<uuid>{b, d}));
  // An unknown id is ignored and leaves the list unchanged.
  registry_.delConnection(fixedId(9));
  EXPECT_EQ(walk(registry_), (std::vector<uuid>{b, d}));
  registry_.delConnection(b);
  registry_.delConnection(d);
  EXPECT_EQ(registry_.ConnectionData(), nullptr);
  EXPECT_FALSE(registry_.checkConnection(b));
}

// Traced: old is added at T and young at T+1min. At T+24h, old is exactly 24 h old and young 23 h
// 59 min.
TEST_F(ClientTest, ConnectionsExpireAfterTwentyFourHours) {
  const uuid old = registry_.addConnection(backend(), client_)->getId();
  now_ += 1min;
  const uuid young = registry_.addConnection(backend(), client_)->getId();
  now_ += 23h + 59min;  // old is 24 h, young 23 h 59 min
  EXPECT_TRUE(registry_.checkConnection(old)) << "expiry happens on the next addition only";
  // This addition drops old, so exactly 24 h already counts as expired. Young survives at 23 h 59
  // min.
  const uuid fresh = registry_.addConnection(backend(), client_)->getId();
  EXPECT_FALSE(registry_.checkConnection(old));
  EXPECT_EQ(walk(registry_), (std::vector<uuid>{young, fresh}));
  now_ += 1min;
  // At T+24h+1min young reaches 24 h and is removed, while fresh is only 1 min old. After another
  // 24 h fresh goes too.
  registry_.cleanupExpiredConnections();
  EXPECT_EQ(walk(registry_), std::vector<uuid>{fresh});
  now_ += 24h;
  registry_.cleanupExpiredConnections();
  EXPECT_EQ(registry_.ConnectionData(), nullptr);
  const uuid after = registry_.addConnection(backend(), client_)->getId();
  EXPECT_EQ(walk(registry_), std::vector<uuid>{after}) << "the emptied list takes new connections";
}

// Each connection gets a backend object of its own, distinct from the fixture's but opened with
// the same database path. A user created through it is visible through the fixture's backend.
TEST_F(ClientTest, ConnectionHoldsItsOwnBackendAndData) {
  class ostrel::UserData user(fixedId(5));
  user.setUserName("ada");
  ClientConnections* connection = registry_.addConnection(backend(), client_);
  client_.setName("changed-after");
  User::create(*connection->getBackend(), &user);
  EXPECT_NE(connection->getBackend(), &backend());
  EXPECT_EQ(connection->getBackend()->getOptions(), db_.path());
  int out = 0;
  // exits is called with an empty uuid and looks the user up by the name "ada".
  EXPECT_TRUE(User::exits(backend(), uuid(), "ada", out)) << "the connection's backend is the same database";
}

TEST_F(ClientTest, CopiedRegistryFindsEveryConnectionByItsId) {
  const uuid a = registry_.addConnection(backend(), client_)->getId();
  const uuid b = registry_.addConnection(backend(), client_)->getId();
  // Copying the registry duplicates each connection. Lookups in the copy return different
  // pointers, deletions in the copy leave the original alone, and destroying the copy keeps the
  // original list whole.
  auto copy = std::make_unique<Client>(registry_);
  EXPECT_EQ(walk(*copy), (std::vector<uuid>{a, b}));
  ClientConnections* copied = copy->findConnection(a);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, registry_.findConnection(a));
  copy->delConnection(a);
  EXPECT_TRUE(registry_.checkConnection(a)) << "the copies are the copy's own";
  copy.reset();
  EXPECT_EQ(walk(registry_), (std::vector<uuid>{a, b}));
}

// Four threads each add, check, copy and delete their own connection 25 times on one registry.
// Once all are joined, every connection has been deleted and the list must be empty.
TEST_F(ClientTest, RegistriesOnSeveralThreads) {
  constexpr int kThreads = 4, kRounds = 25;
  Client shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const uuid id = shared.addConnection(backend(), client_)->getId();
        EXPECT_TRUE(shared.checkConnection(id));
        Client copy(shared);
        shared.delConnection(id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.ConnectionData(), nullptr);
}

// stderrOf captures standard error over the whole block, covering a duplicate-name create, a
// create with only a key, and a missing krb key. The key text must appear in none of it, nor in
// the returned messages.
TEST_F(ClientTest, KeysNeverReachStandardErrorOrMessages) {
  std::string logged = stderrOf([&] {
    Client::create(backend(), &client_);
    class ostrel::ClientData again(fixedId(2));
    again.setName("portal");
    again.setKey("client-key-SECRET");
    std::string message = errorOf([&] { Client::create(backend(), &again); });
    EXPECT_EQ(message, "Create Client: Clientname already Exists aborting!");
    class ostrel::ClientData keyOnly(fixedId(3));
    keyOnly.setKey("client-key-SECRET");
    EXPECT_EQ(errorOf([&] { Client::create(backend(), &keyOnly); }), "clientname data not found !");
    keyOnly.getKrbKey();
  });
  EXPECT_EQ(logged.find("SECRET"), std::string::npos);
}

}  // namespace
