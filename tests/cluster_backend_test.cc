// The cluster backend over a three-node loopback cluster in one process: loading, refresh
// rules, what a retrieved manifest may and may not replace, stores at the end of sections,
// compaction, purge, the shared cache, and the faults mended beside them (concurrent changes of
// two nodes, a failed store, a torn manifest, a retrieve outliving its node, revisions that moved
// without a store).

#include "cluster_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cluster_backend_testing.h"
#include "record_store_testing.h"

using namespace ostrel;
using namespace ostrel::testing_support;
using cluster_backend_test::passRefreshWindow;
using cluster_backend_test::sharedCluster;
using cluster_backend_test::uniqueDomain;
using Peer = ostrel::ClusterBackendTestPeer;
namespace mf = ostrel::manifest;

namespace {

// Points g_Cluster at a node for the scope.
class UseNode {
 public:
  explicit UseNode(Cluster* node) : previous_(g_Cluster) { g_Cluster = node; }
  ~UseNode() { g_Cluster = previous_; }

 private:
  Cluster* previous_;
};

Bytes userRecords(const uuid& id, const std::string& name) {
  Bytes out;
  appendRecord(out, id, UserData, TextStorage, "username", text(name));
  return out;
}

// One exclusive section as the front runs it.
void section(ClusterBackend& b, const std::function<void()>& body) {
  b.prefetch();
  b.lock();
  body();
  b.unlock();
}

void append(ClusterBackend& b, const Bytes& bytes) {
  b.setPos(b.end());
  b.write(bytes.data(), bytes.size());
}

bool hasUser(AuthBackend& front, const uuid& id) {
  AuthData rec(id);
  return front.getRecord(rec, UserData);
}

Bytes storedManifest(ClusterBackend& b) { return g_Cluster->getReadClient()->retrieve(Peer::groupId(b)); }

void storeManifest(ClusterBackend& b, const Bytes& manifest) {
  g_Cluster->getClient()->store(Peer::groupId(b), manifest.data(), manifest.size());
}

// Asks the cluster now and waits until the retrieve's result was collected.
void refreshNow(ClusterBackend& b) {
  b.forceRefresh();
  b.prefetch();
  ASSERT_TRUE(cluster_test::eventually([&] {
    b.prefetch();
    return !Peer::retrievePending(b);
  }));
}

class ClusterBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { g_Cluster = &sharedCluster()[0]; }
  void TearDown() override { g_Cluster = &sharedCluster()[0]; }
  Cluster& node(size_t i) { return sharedCluster()[i]; }
};

TEST_F(ClusterBackendTest, WithoutANodeTheImageIsAPlainHeaderNeverLoadedNorSaved) {
  UseNode none(nullptr);
  const std::string domain = uniqueDomain("alone");
  ClusterBackend b(domain.c_str(), 1, "ignored");
  EXPECT_EQ(Peer::image(b), imageHeader(domain, 1, 0));
  EXPECT_FALSE(b.clusterDataExists());
  ::testing::internal::CaptureStderr();
  section(b, [&] { append(b, userRecords(idFrom(1), "ada")); });
  b.purge();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("fetchFromCluster"), std::string::npos) << err;
  EXPECT_EQ(b.getRevesion(), 1u);
  EXPECT_EQ(b.end(), 280 + 316u) << "purge without a node leaves the image";
  EXPECT_TRUE(Peer::cachedImage(domain).empty());
}

TEST_F(ClusterBackendTest, UsersCreatedOnOneNodeAreSeenOnAnotherAfterADueRefreshAndAfterARecovery) {
  const std::string domain = uniqueDomain("seen");
  AuthBackend onA(2, "", domain);
  createUser(onA, idFrom(1), "ada");

  // Node B in another process: its own cache, its own read client.
  Peer::detachCache(domain);
  UseNode b(&node(1));
  AuthBackend onB(2, "", domain);
  EXPECT_TRUE(onB.clusterDataExists());
  EXPECT_TRUE(hasUser(onB, idFrom(1))) << "the first image is waited for";

  {
    UseNode a(&node(0));
    createUser(onA, idFrom(2), "bob");
  }
  EXPECT_FALSE(hasUser(onB, idFrom(2))) << "within the refresh window the cluster is not asked";
  passRefreshWindow();
  EXPECT_TRUE(cluster_test::eventually([&] { return hasUser(onB, idFrom(2)); }));

  {
    UseNode a(&node(0));
    createUser(onA, idFrom(3), "cy");
  }
  EXPECT_FALSE(hasUser(onB, idFrom(3)));
  ClusterTestPeer::raiseRecoveryEpoch(node(1));
  EXPECT_TRUE(cluster_test::eventually([&] { return hasUser(onB, idFrom(3)); }));
}

TEST_F(ClusterBackendTest, StoreHappensWhenAnEntityChangedAndNotForTheHeaderAlone) {
  const std::string domain = uniqueDomain("store");
  ClusterBackend b(domain.c_str(), 1, "");
  section(b, [&] { append(b, userRecords(idFrom(1), "ada")); });
  Bytes m = storedManifest(b);
  ASSERT_EQ(mf::bufferRevision(m), 1u);
  EXPECT_EQ(mf::listedKeys(m).size(), 1u);
  EXPECT_EQ(Peer::cachedImage(domain), Peer::image(b));

  // Only the header written: the revision rises, nothing is stored.
  section(b, [&] {
    Bytes header(280);
    b.setPos(0);
    b.read(header.data(), header.size());
    b.setPos(0);
    b.write(header.data(), header.size());
  });
  EXPECT_EQ(b.getRevesion(), 2u);
  EXPECT_EQ(mf::bufferRevision(storedManifest(b)), 1u);

  // Blanking every record of the entity removes its key and stores.
  section(b, [&] {
    append(b, userRecords(idFrom(2), "bob"));
    Bytes blank;
    appendBlank(blank, 4);
    b.setPos(280);
    b.write(blank.data(), blank.size());
  });
  m = storedManifest(b);
  EXPECT_EQ(mf::bufferRevision(m), 3u);
  ASSERT_EQ(mf::listedKeys(m).size(), 1u);
  EXPECT_EQ(Peer::entityHashes(b).size(), 1u);
  EXPECT_EQ(Peer::entityHashes(b).begin()->first, mf::listedKeys(m)[0]);
  EXPECT_EQ(std::memcmp(mf::listedKeys(m)[0].ruid.data(), idFrom(2).data(), 16), 0);
}

TEST_F(ClusterBackendTest, TwoBackendsOfOneDomainShareTheCache) {
  const std::string domain = uniqueDomain("shared");
  ClusterBackend first(domain.c_str(), 1, "");
  section(first, [&] { append(first, userRecords(idFrom(1), "ada")); });
  ::testing::internal::CaptureStderr();
  ClusterBackend second(domain.c_str(), 1, "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("fetchFromCluster"), std::string::npos) << "made from the cache, without the cluster";
  EXPECT_EQ(Peer::image(second), Peer::image(first));
  EXPECT_TRUE(second.clusterDataExists());
  EXPECT_TRUE(ClusterBackend::knownDomainGroupIds().count(mf::domainGroupId(domain)));
}

// What a retrieved manifest does to an image that holds one user at revision 1.
struct RetrievedCase {
  const char* name;
  std::function<Bytes(const Bytes& goodImage)> manifest;
  bool replaces;
  const char* line;  // expected on standard error; empty: none of the manifest lines
};

class RetrievedManifest : public ClusterBackendTest, public ::testing::WithParamInterface<RetrievedCase> {};

TEST_P(RetrievedManifest, ReplacesTheImageOnlyWhenSoundAndNotOlder) {
  const RetrievedCase& c = GetParam();
  const std::string domain = uniqueDomain(c.name);
  ClusterBackend b(domain.c_str(), 1, "");
  section(b, [&] { append(b, userRecords(idFrom(1), "ada")); });
  const Bytes before = Peer::image(b);
  const Bytes m = c.manifest(before);
  storeManifest(b, m);
  ::testing::internal::CaptureStderr();
  refreshNow(b);
  const std::string err = ::testing::internal::GetCapturedStderr();
  Bytes expected = before;
  if (c.replaces) {
    ASSERT_EQ(mf::decode(m, expected), mf::Reading::Image);
  }
  EXPECT_EQ(Peer::image(b), expected);
  EXPECT_EQ(Peer::cachedImage(domain), expected) << "the cache entry follows the image";
  const std::string name = c.name;
  if (name == "no-magic" || name == "too-short") {
    EXPECT_TRUE(b.clusterDataExists()) << "something is there";
  }
  if (*c.line) {
    EXPECT_NE(err.find("[CLUSTER-BE] domain=" + domain + c.line), std::string::npos) << err;
  }
  for (const char* other : {"discarding stale manifest", "wrong magic", "record data is corrupt"}) {
    if (std::string(c.line).find(other) == std::string::npos) {
      EXPECT_EQ(err.find(other), std::string::npos) << err;
    }
  }

  // The next change is stored on top of the image held, never on a discarded one.
  section(b, [&] { append(b, userRecords(idFrom(9), "zed")); });
  Bytes now;
  ASSERT_EQ(mf::decode(storedManifest(b), now), mf::Reading::Image);
  EXPECT_EQ(mf::splitEntities(now).size(), mf::splitEntities(expected).size() + 1);
}

Bytes withRevision(Bytes image, uint64_t revision) {
  mf::setRevision(image, revision);
  return image;
}

Bytes manifestOf(const Bytes& image) { return mf::encode(image, mf::keysOf(mf::splitEntities(image))); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RetrievedManifest,
    ::testing::Values(
        // A later write wins whatever its revision: another node's revision may lag behind one
        // that moved here without a store.
        RetrievedCase{"later-write-lower-revision", [](const Bytes& good) {
                        Bytes other = withRevision(good, 0);
                        Bytes more = userRecords(idFrom(2), "old");
                        other.insert(other.end(), more.begin(), more.end());
                        return manifestOf(other);
                      },
                      true, ""},
        RetrievedCase{"equal-revision", [](const Bytes& good) {
                        Bytes other = good;
                        Bytes more = userRecords(idFrom(2), "bob");
                        other.insert(other.end(), more.begin(), more.end());
                        return manifestOf(other);
                      },
                      true, ""},
        RetrievedCase{"no-magic", [](const Bytes& good) {
                        Bytes m = manifestOf(withRevision(good, 5));
                        m[281] ^= 0xFF;
                        return m;
                      },
                      false, " manifest has wrong magic (legacy format?), needs re-import"},
        RetrievedCase{"torn", [](const Bytes& good) {
                        Bytes other = withRevision(good, 5);
                        Bytes more = userRecords(idFrom(2), "bob");
                        other.insert(other.end(), more.begin(), more.end() - 2);
                        return manifestOf(other);
                      },
                      false, " manifest record data is corrupt, discarding"},
        RetrievedCase{"keys-promised", [](const Bytes& good) {
                        Bytes m = manifestOf(withRevision(good, 5));
                        std::fill(m.begin() + 284, m.begin() + 288, 0xFF);  // 2^32 - 1 keys
                        return m;
                      },
                      false, ""},
        RetrievedCase{"too-short", [](const Bytes&) { return Bytes(100, 0xFE); }, false, ""}),
    [](const ::testing::TestParamInfo<RetrievedCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(ClusterBackendTest, VacuumKeepsTheLastVersionOfAFieldAtItsFirstPlace) {
  UseNode none(nullptr);
  ClusterBackend b(uniqueDomain("vacuum").c_str(), 1, "");
  Bytes records;
  appendRecord(records, idFrom(1), UserData, TextStorage, "mail", text("one"));
  appendRecord(records, idFrom(1), UserData, TextStorage, "username", text("ada"));
  appendRecord(records, idFrom(1), UserData, TextStorage, "mail", text("two"));
  appendBlank(records, 7);
  appendRecord(records, idFrom(1), UserData, TextStorage, "mail", text("three"));
  section(b, [&] {
    append(b, records);
    b.vacuum();
  });
  const std::vector<ParsedRecord> kept = parseImage(Peer::image(b));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name(), "mail");
  EXPECT_EQ(kept[0].value, text("three"));
  EXPECT_EQ(kept[1].name(), "username");

  // A compaction that changes nothing leaves the image and its revision alone.
  const size_t revision = b.getRevesion();
  section(b, [&] { b.vacuum(); });
  EXPECT_EQ(b.getRevesion(), revision);
}

TEST_F(ClusterBackendTest, ReadPastTheEndThrowsAndKeepsThePosition) {
  UseNode none(nullptr);
  ClusterBackend b(uniqueDomain("read").c_str(), 1, "");
  unsigned char buf[16];
  b.setPos(270);
  EXPECT_EQ(errorOf([&] { b.read(buf, 11); }), "cluster backend: read past end of data!");
  EXPECT_EQ(b.getPos(), 270u);
  b.setPos(~size_t{0} - 4);
  EXPECT_EQ(errorOf([&] { b.read(buf, 8); }), "cluster backend: read past end of data!");
}

TEST_F(ClusterBackendTest, PurgeEmptiesTheCacheEntrySoThePurgedDomainDoesNotComeBack) {
  const std::string domain = uniqueDomain("purge");
  {
    AuthBackend front(2, "", domain);
    createUser(front, idFrom(1), "ada");
    front.purge();
  }
  EXPECT_TRUE(Peer::cachedImage(domain).empty());
  AuthBackend again(2, "", domain);
  EXPECT_FALSE(hasUser(again, idFrom(1)));
  EXPECT_EQ(again.end(), 280u);
}

TEST_F(ClusterBackendTest, ChangesOfTwoNodesToOneDomainAreBothKept) {
  const std::string domain = uniqueDomain("merge");
  AuthBackend onA(2, "", domain);
  createUser(onA, idFrom(1), "ada");
  createUser(onA, idFrom(2), "bob");
  Peer::detachCache(domain);
  UseNode useB(&node(1));
  AuthBackend onB(2, "", domain);
  ASSERT_TRUE(hasUser(onB, idFrom(2)));

  // Both edit within one refresh window, each on the image it holds.
  auto rename = [](AuthBackend& front, const uuid& id, const std::string& name) {
    AuthData rec(id);
    setFields(rec, UserData, {{"username", TextStorage, text(name)}});
    ASSERT_TRUE(front.editRecord(rec, UserData));
  };
  {
    UseNode useA(&node(0));
    rename(onA, idFrom(1), "ada-on-a");
  }
  rename(onB, idFrom(2), "bob-on-b");

  Peer::detachCache(domain);
  UseNode useC(&node(2));
  AuthBackend onC(2, "", domain);
  AuthData ada(idFrom(1)), bob(idFrom(2));
  ASSERT_TRUE(onC.getRecord(ada, UserData));
  ASSERT_TRUE(onC.getRecord(bob, UserData));
  EXPECT_EQ(valueText(ada.Data), "ada-on-a");
  EXPECT_EQ(valueText(bob.Data), "bob-on-b");
}

TEST_F(ClusterBackendTest, ReadersOnSeveralThreadsSurviveRefreshesThatReplaceTheImage) {
  const std::string domain = uniqueDomain("readers");
  AuthBackend front(2, "", domain);
  createUser(front, idFrom(1), "ada");
  Peer::detachCache(domain);
  ClusterBackend writer(domain.c_str(), 1, "");  // another process's backend of the domain

  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        AuthData rec(idFrom(1));
        try {
          if (!front.getRecord(rec, UserData) || valueText(rec.Data) != "ada") ++misses;
        } catch (...) {
          ++misses;
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < 15; ++i) {
    section(writer, [&] { append(writer, userRecords(idFrom(2), "bob-" + std::to_string(i))); });
    passRefreshWindow();  // the readers' next section refreshes and replaces their image
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cluster_test::eventually([&] { return hasUser(front, idFrom(2)); }));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0) << "of " << reads.load() << " reads";
}

// A cluster of its own: the tests below stop nodes.
// A change another node stored is never discarded because this node's revision moved without a
// store (sections that changed only the header, removals that matched nothing).
TEST_F(ClusterBackendTest, AChangeStoredElsewhereIsNotDiscardedForAHigherRevisionHere) {
  struct Drift {
    const char* what;
    std::function<void(AuthBackend&)> raise;  // moves the revision here without a store
  };
  const std::vector<Drift> rows = {
      {"sections that changed only the header",
       [](AuthBackend& front) {
         for (int i = 0; i < 5; ++i) {
           AuthBackend::Guard guard(front, AuthBackend::Exclusive);
           front.newRevesion();
         }
       }},
      {"removals that matched nothing",
       [](AuthBackend& front) {
         for (int i = 0; i < 5; ++i) front.delRecord(idFrom(900 + i), UserData);
       }},
  };
  int row = 0;
  for (const Drift& drift : rows) {
    SCOPED_TRACE(drift.what);
    const std::string domain = uniqueDomain("drift" + std::to_string(row++));
    AuthBackend onA(2, "", domain);
    createUser(onA, idFrom(1), "ada");
    Peer::detachCache(domain);
    UseNode useB(&node(1));
    AuthBackend onB(2, "", domain);
    ASSERT_TRUE(hasUser(onB, idFrom(1)));
    {
      UseNode useA(&node(0));
      const size_t before = onA.getRevesion();
      drift.raise(onA);
      ASSERT_GT(onA.getRevesion(), before) << "the revision here moved";
    }
    createUser(onB, idFrom(2), "bob");  // stored at a lower revision than A holds
    UseNode useA(&node(0));
    passRefreshWindow();
    EXPECT_TRUE(cluster_test::eventually([&] { return hasUser(onA, idFrom(2)); }))
        << "node A kept its own image over the one node B stored";
  }
}

// Two nodes edit one entity's member list at the same moment: each section works on the image
// the other stored, so both removals hold.
TEST_F(ClusterBackendTest, ConcurrentSectionsOnOneEntityBothTakeEffect) {
  const std::string domain = uniqueDomain("members");
  AuthBackend onA(2, "", domain);
  createUser(onA, idFrom(1), "keep");
  Peer::detachCache(domain);
  AuthBackend* onB = nullptr;
  {
    UseNode useB(&node(1));
    onB = new AuthBackend(2, "", domain);
  }
  std::unique_ptr<AuthBackend> ownB(onB);
  for (int round = 0; round < 5; ++round) {
    // Both through node 0 (g_Cluster is one per process); their caches are apart, as in two
    // processes.
    auto rename = [&](AuthBackend& front, const std::string& suffix) {
      AuthBackend::Guard guard(front, AuthBackend::Exclusive);
      AuthData rec(idFrom(1));
      ASSERT_TRUE(front.getRecord(rec, UserData));
      // A read-change-write of one field: the value both writers build on.
      std::string name = valueText(rec.Data);
      AuthData edit(idFrom(1));
      setFields(edit, UserData, {{"username", TextStorage, text(name + suffix)}});
      ASSERT_TRUE(front.editRecord(edit, UserData));
    };
    std::thread a([&] { rename(onA, "a"); });
    std::thread b([&] { rename(*onB, "b"); });
    a.join();
    b.join();
  }
  Peer::detachCache(domain);
  UseNode useC(&node(2));
  AuthBackend onC(2, "", domain);
  AuthData rec(idFrom(1));
  ASSERT_TRUE(onC.getRecord(rec, UserData));
  const std::string name = valueText(rec.Data);
  EXPECT_EQ(name.size(), std::string("keep").size() + 10) << name << ": a change of one writer was lost";
}

class ClusterBackendFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_.startAll();
    ASSERT_TRUE(nodes_.settle());
    g_Cluster = &nodes_[0];
  }
  void TearDown() override { g_Cluster = &sharedCluster()[0]; }
  cluster_test::ThreeNodes nodes_;
};

// With fewer than k nodes the section cannot take the domain's write lease: it fails at once,
// with the reason, and changes nothing; once the nodes are back the same change goes through.
TEST_F(ClusterBackendFaults, ASectionTheSetCannotTakeFailsAndChangesNothing) {
  const std::string domain = uniqueDomain("retry");
  AuthBackend front(2, "", domain);
  createUser(front, idFrom(1), "ada");
  nodes_.stop(1);
  nodes_.stop(2);
  const auto start = std::chrono::steady_clock::now();
  try {
    createUser(front, idFrom(2), "bob");
    ADD_FAILURE() << "a change the set could not take passed";
  } catch (const AuthBackendError& e) {
    EXPECT_NE(std::string(e.what()).find("domain " + domain + " cannot be written: "), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no wait for a lease no one holds";
  EXPECT_FALSE(hasUser(front, idFrom(2)));

  nodes_.start(1);
  nodes_.start(2);
  ASSERT_TRUE(nodes_.settle());
  ASSERT_TRUE(cluster_test::eventually([&] {
    try {
      createUser(front, idFrom(2), "bob");
      return true;
    } catch (const AuthBackendError&) {
      return false;
    }
  }));
  Bytes image;
  ASSERT_EQ(mf::decode(nodes_[2].getReadClient()->retrieve(mf::domainGroupId(domain)), image), mf::Reading::Image);
  EXPECT_EQ(mf::splitEntities(image).size(), 2u);
}

// A section waits for a write lease another writer holds only until the node's deadline: it
// then fails saying what it waited for and changes nothing; without the deadline, and once the
// lease is free, the same change goes through.
TEST_F(ClusterBackendFaults, AWaitForTheWriteLeaseEndsAtTheNodesDeadline) {
  const std::string domain = uniqueDomain("deadline");
  AuthBackend front(2, "", domain);
  createUser(front, idFrom(1), "ada");
  const quarnet::client::lease_owner other{7};
  const uint64_t gid = mf::domainGroupId(domain);
  ASSERT_TRUE(nodes_[1].getClient()->take_group_lease(gid, other, std::chrono::seconds(60)));

  const auto start = std::chrono::steady_clock::now();
  nodes_[0].setDeadline(start + std::chrono::milliseconds(500));
  try {
    createUser(front, idFrom(2), "bob");
    ADD_FAILURE() << "a section passed without the lease";
  } catch (const AuthBackendError& e) {
    EXPECT_NE(std::string(e.what()).find("domain " + domain + " cannot be written: no majority of its nodes granted "
                                         "the write lease within "),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the wait outlived the deadline";

  nodes_[0].setDeadline(std::chrono::steady_clock::time_point::max());
  nodes_[1].getClient()->drop_group_lease(gid, other);
  createUser(front, idFrom(2), "bob");
  EXPECT_TRUE(hasUser(front, idFrom(2)));
}

TEST_F(ClusterBackendFaults, BackgroundRetrieveDoesNotOutliveItsNode) {
  const std::string domain = uniqueDomain("outlive");
  ClusterBackend b(domain.c_str(), 1, "");
  section(b, [&] { append(b, userRecords(idFrom(1), "ada")); });
  // With two peers gone every retrieve waits for its connections to time out.
  nodes_.stop(1);
  nodes_.stop(2);
  b.forceRefresh();
  b.prefetch();  // starts the background retrieve on node 0's read client
  EXPECT_TRUE(Peer::retrievePending(b));
  g_Cluster = nullptr;
  nodes_.destroy(0);  // stop() waits for the retrieve before the client goes
  b.prefetch();       // no node: nothing happens
  EXPECT_TRUE(Peer::retrievePending(b)) << "the result stays for a later refresh";
}

}  // namespace
