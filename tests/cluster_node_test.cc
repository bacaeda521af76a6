// The node's lifecycle: finding itself among its peers, waiting for peers, the start-up purge
// of leftover session groups, a port in use, repeated start and stop, and the warning for a
// node open to the network.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cluster_test_support.h"

namespace ostrel {
namespace {

using cluster_test::eventually;
using cluster_test::fastTiming;
using cluster_test::LogLines;
using cluster_test::ThreeNodes;

// A node without peers on a free loopback port, its log collected. The log is declared first so
// that it outlives the node.
struct SingleNode {
  explicit SingleNode(const std::string& storePath = "") {
    node.setTiming(fastTiming());
    node.setLogObserver([this](const std::string& l) { log.add(l); });
    cfg.bind_address = "127.0.0.1";
    cfg.port = cluster_test::freePorts(1)[0];
    cfg.store_path = storePath;
    node.init(cfg);
  }
  LogLines log;
  ClusterConfig cfg;
  Cluster node;
};

TEST(ClusterNode, EachNodeFindsItsIndexByPort) {
  ThreeNodes nodes;
  nodes.startAll();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(nodes.log(i).has("Cluster: self node index " + std::to_string(i) + " (127.0.0.1:" +
                                 std::to_string(nodes.port(i)) + ")"))
        << nodes.log(i).all();
    EXPECT_EQ(nodes[i].selfIndex(), static_cast<int>(i));
    EXPECT_TRUE(nodes.log(i).has("Cluster: using memory_block_store (no PATH configured)"));
  }
  // The first health probes of a node that started before its peers mark them dead for a
  // while; on a slow run those marks are still there when waitForPeers looks.
  ASSERT_TRUE(nodes.settle());
  EXPECT_EQ(nodes[0].waitForPeers(10), 3u);
  EXPECT_TRUE(nodes.log(0).has("Cluster: all nodes online"));
  EXPECT_FALSE(nodes[0].isDegraded());
  EXPECT_FALSE(nodes[0].isCritical());
}

TEST(ClusterNode, WithoutPeersThereAreNoClients) {
  SingleNode single;
  Cluster& node = single.node;
  LogLines& log = single.log;
  EXPECT_TRUE(log.has("Cluster: no peers configured"));
  EXPECT_FALSE(node.getClient());
  EXPECT_FALSE(node.getReadClient());
  EXPECT_FALSE(node.getSessionReadClient());
  EXPECT_EQ(node.waitForPeers(10), 0u);
  SessionData record(uuid(), uuid(), uuid(), {});
  node.pushSession(record);
  EXPECT_EQ(node.pendingSessionPushes(), 0u);
  uuid sid, uid, did;
  std::vector<uuid> members;
  std::string name;
  std::vector<std::pair<uuid, bool>> results;
  EXPECT_FALSE(node.fetchSessionBySid(sid, sid, uid, did, members, name, results));
  EXPECT_EQ(node.scrub().groups_checked, 0u);
}

TEST(ClusterNode, WaitForPeersCountsWhatAnswers) {
  ThreeNodes nodes;
  nodes.start(0);
  nodes.start(1);
  // Two of three: enough for k = 2, degraded.
  EXPECT_EQ(nodes[0].waitForPeers(10), 2u);
  EXPECT_TRUE(nodes[0].isDegraded());
  EXPECT_FALSE(nodes[0].isCritical());
  EXPECT_TRUE(nodes.log(0).has("Cluster: DEGRADED — 2/3 nodes online, continuing"));
  nodes.destroy(1);
  // One of three: probes once per step, then gives up.
  EXPECT_EQ(nodes[0].waitForPeers(3), 1u);
  EXPECT_TRUE(nodes.log(0).has("Cluster: FAILED — only 1/3 nodes reachable after 3s (need 2)")) << nodes.log(0).all();
  EXPECT_TRUE(nodes.log(0).has("Cluster: 1/3 nodes online (2s/3s)"));
}

// A silent peer (it takes connections and never answers, as a paused process does) costs the
// node one connect timeout, not one per client and probe: the client that finds it silent tells
// the other three, and the start-up probes do not wait for it again.
TEST(ClusterNode, ASilentPeerIsWaitedForOnceByAllFourClients) {
  // Nodes, and the client below, that probe only at start: the connections counted are the
  // client's alone.
  ClusterTiming timing = fastTiming();
  timing.healthy_probe_interval = timing.degraded_probe_interval = std::chrono::hours(1);
  timing.dead_node_probe_interval = std::chrono::hours(1);
  ThreeNodes nodes;
  nodes.start(0, timing);
  nodes.start(1, timing);
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(silent, 0);
  const int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nodes.port(2)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  std::atomic<int> connections{0};
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::vector<int> held;
    while (!done) {
      const int fd = ::accept(silent, nullptr, nullptr);
      if (fd >= 0) {
        held.push_back(fd);
        ++connections;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    for (int fd : held) ::close(fd);
  });

  // A client of the set, none of its peers.
  ClusterConfig cfg = nodes.config(0);
  cfg.port = cluster_test::freePorts(1)[0];
  {
    Cluster joined;
    joined.setTiming(timing);
    joined.init(cfg);
    joined.start();
    EXPECT_EQ(joined.waitForPeers(10), 2u);
    for (auto* client : {&joined.getClient(), &joined.getReadClient(), &joined.getSessionReadClient()})
      EXPECT_TRUE((*client)->retrieve(4242).empty());
    std::vector<Cluster::SessionInfo> sessions;
    joined.listLiveSessions(sessions);
    EXPECT_EQ(connections.load(), 1) << "the silent peer was waited for more than once";
  }
  done = true;
  acceptor.join();
  ::close(silent);
}

TEST(ClusterNode, StartPurgesLeftoverSessionGroupsOnly) {
  quarnet_test::scratch_dir dir;
  const std::string path = dir.file("blocks.mdb");
  {
    quarnet::file_block_store store(path);
    std::vector<uint8_t> session(8, 0), data(8, 0), shortBlock(11, 0);
    session.insert(session.end(), {'S', 'E', 'S', 'B', 1, 2, 3});
    data.insert(data.end(), {'D', 'A', 'T', 'A', 1, 2, 3});
    std::copy(SessionBlock::SESSION_MAGIC, SessionBlock::SESSION_MAGIC + 3, shortBlock.begin() + 8);
    ASSERT_TRUE(store.store(1, 0, session.data(), session.size()));
    ASSERT_TRUE(store.store(1, 1, data.data(), data.size()));
    ASSERT_TRUE(store.store(2, 0, data.data(), data.size()));
    ASSERT_TRUE(store.store(3, 0, shortBlock.data(), shortBlock.size()));
  }
  SingleNode single(path);
  Cluster& node = single.node;
  LogLines& log = single.log;
  EXPECT_TRUE(log.has("Cluster: using file_block_store at " + path));
  node.start();
  EXPECT_TRUE(log.has("Cluster: purged 1 old session groups from file store")) << log.all();
  EXPECT_TRUE(log.has("Cluster: startup vacuum completed"));
  EXPECT_EQ(node.getStore().list_groups(), (std::vector<uint64_t>{2, 3}));
  node.start();  // a second start does nothing
  EXPECT_EQ(log.count("Cluster: purged"), 1u);
  node.stop();
  node.stop();
}

TEST(ClusterNode, PortInUseEndsTheServerThreadAndTheNodeStillStops) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    auto node = std::make_unique<Cluster>();
    LogLines log;
    node->setTiming(fastTiming());
    node->setLogObserver([&](const std::string& l) { log.add(l); });
    ClusterConfig cfg;
    cfg.bind_address = "127.0.0.1";
    cfg.port = ntohs(addr.sin_port);
    cfg.peers = {{"127.0.0.1", cfg.port}, {"127.0.0.1", cfg.port + 1}, {"127.0.0.1", cfg.port + 2}};
    node->init(cfg);
    node->start();
    EXPECT_TRUE(eventually([&] { return !node->isRunning(); }));
    EXPECT_EQ(log.count("Cluster server error: "), 1u) << log.all();
    node.reset();  // joins every thread
  }
  ::close(fd);
}

TEST(ClusterNode, OpenAddressWithoutTlsOrAuthenticationWarnsOnce) {
  struct Case {
    const char* bind;
    bool tls;
    bool auth;
    const char* expected;  // null: no warning
  } cases[] = {
      {"0.0.0.0", false, false, "Cluster: WARNING — serving on 0.0.0.0 without TLS and client authentication"},
      {"0.0.0.0", true, false, "Cluster: WARNING — serving on 0.0.0.0 without client authentication"},
      {"0.0.0.0", false, true, "Cluster: WARNING — serving on 0.0.0.0 without TLS"},
      {"0.0.0.0", true, true, nullptr},
      {"127.0.0.1", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + (c.tls ? " tls" : "") + (c.auth ? " auth" : ""));
    Cluster node;
    LogLines log;
    node.setLogObserver([&](const std::string& l) { log.add(l); });
    ClusterConfig cfg;
    cfg.bind_address = c.bind;
    cfg.port = cluster_test::freePorts(1)[0];
    if (c.tls) cfg.cert_file = cfg.key_file = "/nonexistent";  // not loaded until the server runs
    if (c.auth) {
      cfg.client_name = "node";
      cfg.client_key = "k";
    }
    node.init(cfg);
    EXPECT_EQ(log.count("Cluster: WARNING"), c.expected ? 1u : 0u);
    if (c.expected) {
      EXPECT_TRUE(log.has(c.expected)) << log.all();
    }
  }
}

}  // namespace
}  // namespace ostrel
