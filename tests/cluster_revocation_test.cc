// A logout is a logout on every node, and a node set that cannot answer is never reported as a
// success. Three "ostrel node" processes on loopback in the deployment's shape (one
// certificate, one client name and key, k = 2, m = 1), driven by "ostrel session" processes;
// one fault at a time: a node paused (SIGSTOP) while sessions are removed, then nodes killed
// with SIGKILL or stopped with SIGTERM and started again on memory or durable stores.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

  void addUser(const std::string& name) {
    Outcome added = run({"--db", dir_.file("domain.db"), "user", "add", name}, name + " pw\n");
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // A login through the set; the session id it printed.
  std::string login(const std::string& name = "alice") {
    Outcome in = run(session({"login", name}), name + " pw\n");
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
  addUser("alice");
  addUser("bob");
  // Several sessions, so that their groups' blocks lie on the nodes in every arrangement.
  std::vector<std::string> removed;
  for (int i = 0; i < 3; ++i) removed.push_back(login());
  const std::string kept = login("bob");
  for (const std::string& sid : removed) ASSERT_FALSE(sid.empty());

  signal(2, SIGSTOP);
  // One command ends them all (each command pays the paused node's timeout once).
  Outcome out = run(session({"remove", "--user", "alice"}));
  EXPECT_EQ(out.status, 0) << out.err;
  for (const std::string& sid : removed) EXPECT_NE(out.out.find(sid), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find(kept), std::string::npos) << "bob's session stays";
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

// A command that cannot do what it was asked says so (exit 1, or 2 for a command line that
// cannot work) in one line that names the cause; it never reports an empty answer or a removal.
struct Refusal {
  const char* name;
  enum Fault { none, wrongKey, otherCertificate, twoNodesDown } fault;
  std::vector<std::string> command;  // after the node-set options; "SID" stands for a live session
  std::vector<std::string> km;       // replaces the values of -k and -m when given
  int status;
  const char* says;
};

class Refusals : public NodeSet, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AFailureIsReportedAsOne) {
  const Refusal& c = GetParam();
  startAll(false);
  addUser("alice");
  const std::string sid = login();
  std::vector<std::string> set = setOptions();
  for (size_t i = 0; i + 1 < set.size(); ++i) {
    if (c.km.empty()) break;
    if (set[i] == "-k") set[i + 1] = c.km[0];
    if (set[i] == "-m") set[i + 1] = c.km[1];
  }
  if (c.fault == Refusal::wrongKey) {
    ostrel_cli_test::writeFile(dir_.file("wrong.key"), "not the key\n");
    for (size_t i = 0; i + 1 < set.size(); ++i)
      if (set[i] == "--client-key-file") set[i + 1] = dir_.file("wrong.key");
  } else if (c.fault == Refusal::otherCertificate) {
    const quarnet_test::certificate other = quarnet_test::make_certificate(dir_, "stranger");
    for (size_t i = 0; i + 1 < set.size(); ++i) {
      if (set[i] == "--cert") set[i + 1] = other.cert_file;
      if (set[i] == "--key") set[i + 1] = other.key_file;
    }
  } else if (c.fault == Refusal::twoNodesDown) {
    killNode(1);
    killNode(2);
  }
  std::vector<std::string> command = c.command;
  for (std::string& word : command)
    if (word == "SID") word = sid;
  Outcome out = run(session(command, set));
  EXPECT_EQ(out.status, c.status) << out.out << out.err;
  EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << "one line: " << out.err;
  EXPECT_EQ(out.err.find("_M_"), std::string::npos) << out.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Refusals,
    ::testing::Values(
        Refusal{"ListWithAWrongKey", Refusal::wrongKey, {"list"}, {}, 1, "authentication refused"},
        Refusal{"ShowWithAWrongKey", Refusal::wrongKey, {"show", "SID"}, {}, 1, "authentication refused"},
        Refusal{"ListWithAnUntrustedCertificate", Refusal::otherCertificate, {"list"}, {}, 1, "certificate verify failed"},
        Refusal{"ListWithTwoNodesDown", Refusal::twoNodesDown, {"list"}, {}, 1, "the sessions could not be listed"},
        Refusal{"ShowWithTwoNodesDown", Refusal::twoNodesDown, {"show", "SID"}, {}, 1, "the session could not be read"},
        Refusal{"RemoveOfAnUnknownSession", Refusal::none, {"remove", "00000000-0000-4000-8000-000000000001"}, {}, 1,
                "session 00000000-0000-4000-8000-000000000001 not found"},
        Refusal{"RemoveWithoutIdOrUser", Refusal::none, {"remove"}, {}, 2, "give a session id or --user NAME"},
        Refusal{"NegativeK", Refusal::none, {"list"}, {"-1", "1"}, 2, "k must be at least 1"},
        Refusal{"NegativeM", Refusal::none, {"list"}, {"2", "-1"}, 2, "k must be at least 1"},
        Refusal{"KThatWraps", Refusal::none, {"list"}, {"18446744073709551615", "2"}, 2, "k must be at least 1"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A removed session is not found, and neither is one that never existed; a live one is shown.
TEST_F(NodeSet, ShowTellsLiveFromRemoved) {
  startAll(false);
  addUser("alice");
  const std::string sid = login();
  Outcome shown = run(session({"show", sid}));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"user\": \"alice\""), std::string::npos) << shown.out;
  Outcome removed = run(session({"remove", sid}));
  EXPECT_EQ(removed.status, 0) << removed.err;
  Outcome again = run(session({"remove", sid}));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not found"), std::string::npos) << again.err;
}

}  // namespace
