// A logout is a logout on every node, and a node set that cannot answer is never reported as a
// success. Three "ostrel node" processes on loopback in the deployment's shape (one
// certificate, one client name and key, k = 2, m = 1), driven by "ostrel session" processes;
// one fault at a time: a node paused (SIGSTOP) while sessions are removed, then nodes killed
// with SIGKILL or stopped with SIGTERM and started again on memory or durable stores.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "cli_node_processes.h"

namespace {

using ostrel_cli_test::Outcome;

class NodeSet : public ostrel_cli_test::NodeProcesses {
 protected:
  std::vector<std::string> session(const std::vector<std::string>& tail, std::vector<std::string> set = {}) {
    std::vector<std::string> args{"--db", dir_.file("domain.db"), "--json", "session"};
    if (set.empty()) set = setOptions();
    args.insert(args.end(), set.begin(), set.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  void startAll(bool durable) {
    durable_ = durable;
    for (size_t i = 0; i < nodes_; ++i) startNode(i, storeOf(i));
  }
  std::vector<std::string> storeOf(size_t i) const {
    if (!durable_) return {};
    return {"--store", dir_.file("node" + std::to_string(i) + ".mdb")};
  }

  void addAlice() {
    Outcome added = run({"--db", dir_.file("domain.db"), "user", "add", "alice"}, "alice pw\n");
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // A login through the set; the session id it printed.
  std::string login() {
    Outcome in = run(session({"login", "alice"}), "alice pw\n");
    std::smatch m;
    EXPECT_EQ(in.status, 0) << in.err;
    if (!std::regex_search(in.out, m, std::regex("\"session\": *\"([0-9a-f-]{36})\""))) return "";
    return m[1];
  }

  void signal(size_t i, int sig) { ASSERT_EQ(::kill(pids_[i], sig), 0); }

  // Kills node i with SIGKILL, or stops it with SIGTERM, and starts it again on its store.
  void restart(size_t i, bool kill9) {
    if (kill9) {
      killNode(i);
    } else {
      signal(i, SIGTERM);
      finish(pids_[i], "node" + std::to_string(i));
      pids_[i] = 0;
    }
    startNode(i, storeOf(i));
  }

  bool durable_ = false;
};

// One fault sequence after sessions were removed while node 2 was paused.
struct Revocation {
  const char* name;
  bool durable;                 // nodes on file stores (else memory stores)
  bool kill9;                   // SIGKILL (else SIGTERM) before each restart
  std::vector<size_t> restarted;  // nodes restarted one after the other
};

class Revocations : public NodeSet, public ::testing::WithParamInterface<Revocation> {};

// Sessions removed while a node was paused stay removed through restarts: no older copy (on the
// node that was away, or beside the removal in another node's second slot) reads as whole again,
// and the start-up purge of a durable store keeps the removal.
TEST_P(Revocations, ARemovedSessionStaysRemoved) {
  const Revocation& c = GetParam();
  startAll(c.durable);
  addAlice();
  // Several sessions, so that their groups' blocks lie on the nodes in every arrangement.
  std::vector<std::string> removed;
  for (int i = 0; i < 3; ++i) removed.push_back(login());
  const std::string kept = login();
  for (const std::string& sid : removed) ASSERT_FALSE(sid.empty());

  signal(2, SIGSTOP);
  for (const std::string& sid : removed) {
    Outcome out = run(session({"remove", sid}));
    EXPECT_EQ(out.status, 0) << out.err;
  }
  signal(2, SIGCONT);
  // The removals reach the node that was away within about a second of its return.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  for (size_t i : c.restarted) restart(i, c.kill9);
  for (const std::string& sid : removed) {
    Outcome shown = run(session({"show", sid}));
    EXPECT_EQ(shown.status, 1) << sid << " came back: " << shown.out;
    EXPECT_NE(shown.err.find("session " + sid + " not found"), std::string::npos) << shown.err;
  }
  if (c.durable) {
    Outcome shown = run(session({"show", kept}));
    EXPECT_EQ(shown.status, 0) << "a live session survives clean restarts of durable nodes: " << shown.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Revocations,
    ::testing::Values(Revocation{"MemoryStoreKilled", false, true, {1}},
                      Revocation{"MemoryStoreStoppedCleanly", false, false, {0}},
                      Revocation{"DurableStoresRestartedOneByOne", true, false, {0, 1, 2}},
                      Revocation{"DurableStoresKilledOneByOne", true, true, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<Revocation>& info) { return std::string(info.param.name); });

}  // namespace
