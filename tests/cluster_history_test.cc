// What a node set of three "ostrel node" processes (TLS, a client key, k = 2, m = 1) keeps of
// the changes that command processes make at the same time, and what it says when it cannot
// read a domain. Every row starts its own nodes; commands run as processes of their own, so a
// change reaches another command only through the node set.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cli_node_processes.h"

namespace {

using namespace ostrel_cli_test;

class NodeSetHistory : public NodeProcesses {
 protected:
  NodeSetHistory() : NodeProcesses(3, 2, 1) {}

  void SetUp() override {
    NodeProcesses::SetUp();
    if (IsSkipped()) return;
    for (size_t i = 0; i < nodes_; ++i) startNode(i);
  }

  std::vector<std::string> cluster(const std::vector<std::string>& tail) const {
    std::vector<std::string> args{"--cluster", "--domain", "history.example.org", "--cluster-wait", "5"};
    for (const std::string& a : setOptions()) args.push_back(a);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  // Runs the commands at once; their outcomes in the same order.
  std::vector<Outcome> runTogether(const std::vector<std::vector<std::string>>& commands,
                                   const std::string& input = "") {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) pids.push_back(spawn(cluster(commands[i]), "c" + std::to_string(i), input));
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < pids.size(); ++i) outcomes.push_back(finish(pids[i], "c" + std::to_string(i)));
    return outcomes;
  }

  Outcome ok(const std::vector<std::string>& tail, const std::string& input = "") {
    Outcome r = run(cluster(tail), input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
};

// Writers of one domain at the same moment: every change reported as done is there afterwards.
TEST_F(NodeSetHistory, ConcurrentWritersLoseNoReportedChange) {
  struct Row {
    const char* what;
    std::vector<std::vector<std::string>> setup;
    std::vector<std::vector<std::string>> together;
    std::vector<std::string> check;
    std::vector<std::string> expected;   // lines the check prints
    std::vector<std::string> absent;     // texts it must not print
  };
  const std::vector<Row> rows = {
      {"distinct users added at once",
       {},
       {{"user", "add", "--no-password", "u1"}, {"user", "add", "--no-password", "u2"},
        {"user", "add", "--no-password", "u3"}},
       {"user", "list"},
       {"u1", "u2", "u3"},
       {}},
      {"members removed at once",
       {{"user", "add", "--no-password", "m1"}, {"user", "add", "--no-password", "m2"},
        {"user", "add", "--no-password", "m3"}, {"group", "add", "admins"},
        {"group", "add-member", "admins", "m1", "m2", "m3"}},
       {{"group", "rm-member", "admins", "m1"}, {"group", "rm-member", "admins", "m2"},
        {"group", "rm-member", "admins", "m3"}},
       {"group", "show", "admins"},
       {},
       {"m1", "m2", "m3"}},
      {"two users edited at once",
       {{"user", "add", "--no-password", "e1", "--mail", "old1@example.org"},
        {"user", "add", "--no-password", "e2", "--mail", "old2@example.org"}},
       {{"user", "edit", "e1", "--mail", "new1@example.org"}, {"user", "edit", "e2", "--mail", "new2@example.org"}},
       {"user", "list"},
       {"new1@example.org", "new2@example.org"},
       {"old1@example.org", "old2@example.org"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& step : row.setup) ok(step);
    auto outcomes = runTogether(row.together);
    for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].status, 0) << i << ": " << outcomes[i].err;
    Outcome check = ok(row.check);
    for (const auto& line : row.expected) EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
    for (const auto& text : row.absent) EXPECT_EQ(check.out.find(text), std::string::npos) << check.out;
  }
}

// The same name added by two commands at once: exactly one succeeds, the other says why.
TEST_F(NodeSetHistory, OneNameAddedTwiceAtOnceIsAddedOnce) {
  for (int round = 0; round < 3; ++round) {
    const std::string name = "dup" + std::to_string(round);
    auto outcomes = runTogether({{"user", "add", "--no-password", name}, {"user", "add", "--no-password", name}});
    const int succeeded = std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.status == 0; });
    EXPECT_EQ(succeeded, 1) << outcomes[0].err << "\n---\n" << outcomes[1].err;
    for (const Outcome& o : outcomes)
      if (o.status != 0) {
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("already Exists"), std::string::npos) << o.err;
      }
    Outcome list = ok({"user", "list"});
    size_t seen = 0;
    for (size_t at = list.out.find(name); at != std::string::npos; at = list.out.find(name, at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << list.out;
  }
}

// A change made through the set that takes a user's rights away ends the user's sessions in the
// set, as it does in a host's own session managers: no `session remove --user` is needed.
TEST_F(NodeSetHistory, RemovingAUserOrChangingTheirPasswordEndsTheirSessionsInTheSet) {
  ok({"user", "add", "alice"}, "alice pw\n");
  ok({"user", "add", "bob"}, "bob pw\n");
  ok({"user", "add", "carol"}, "carol pw\n");
  auto login = [&](const std::string& name) {
    std::vector<std::string> tail{"--json", "session", "login", name};
    for (const std::string& a : setOptions()) tail.push_back(a);
    Outcome in = ok(tail, name + " pw\n");
    std::smatch m;
    if (!std::regex_search(in.out, m, std::regex("\"session\": *\"([0-9a-f-]{36})\""))) return std::string();
    return std::string(m[1]);
  };
  auto shown = [&](const std::string& sid) {
    std::vector<std::string> tail{"session", "show", sid};
    for (const std::string& a : setOptions()) tail.push_back(a);
    return run(cluster(tail)).status;
  };
  const std::string alice = login("alice"), bob = login("bob"), carol = login("carol");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(carol.empty());

  ok({"user", "rm", "alice"});
  ok({"user", "passwd", "bob"}, "new bob pw\n");
  EXPECT_EQ(shown(alice), 1) << "a removed user's session stays";
  EXPECT_EQ(shown(bob), 1) << "a session from before the password change stays";
  EXPECT_EQ(shown(carol), 0) << "another user's session ends";
}

// A domain the set cannot read fails the command with the reason; it never reads as empty.
TEST_F(NodeSetHistory, AnUnreadableDomainIsNeverReportedAsEmpty) {
  ok({"user", "add", "--no-password", "ada"});
  // Node 2 goes away, and node 1 comes back empty: only one block of the domain is left among
  // the two nodes that answer, and nothing repairs it while node 2 is away.
  killNode(2);
  killNode(1);
  startNode(1);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"user", "list"}, std::vector<std::string>{"user", "add", "--no-password", "bob"}}) {
    Outcome r = run(cluster(command));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("domain history.example.org cannot be read: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("no users"), std::string::npos) << r.out;
  }
}

// A durable store is one node's alone, and only its owner can read it.
TEST_F(NodeSetHistory, ASecondNodeOnALiveStoreIsRefused) {
  killNode(0);
  const std::string store = dir_.file("n0.mdb");
  auto nodeArgs = [&](int port) {
    std::vector<std::string> args{"node", "--port", std::to_string(port), "--wait", "0", "--store", store};
    for (const std::string& a : setOptions()) args.push_back(a);
    return args;
  };
  pids_[0] = spawn(nodeArgs(ports_[0]), "first");
  ASSERT_TRUE(cluster_test::eventually([&] { return cluster_test::listening(ports_[0]); }));
  Outcome second = finish(spawn(nodeArgs(cluster_test::freePorts(1)[0]), "second"), "second");
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("in use by another process"), std::string::npos) << second.err;
  ok({"user", "add", "--no-password", "ada"});  // the first one still serves
  struct stat st;
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A rolling restart of memory-store nodes, one at a time, each waiting for the restarted
// node's "repaired" line, keeps the domain whole; the node says at start that it keeps nothing.
TEST_F(NodeSetHistory, ARollingRestartWaitingForRepairedLosesNoDomain) {
  ok({"user", "add", "--no-password", "ada"});
  for (size_t i = 0; i < nodes_; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    killNode(i);
    startNode(i);
    const std::string log = dir_.file("node" + std::to_string(i) + ".err");
    ASSERT_TRUE(cluster_test::eventually([&] { return readFile(log).find("ostrel node: repaired") != std::string::npos; },
                                         std::chrono::seconds(20)))
        << readFile(log);
    EXPECT_NE(readFile(log).find("holds nothing across a restart"), std::string::npos);
    EXPECT_NE(readFile(log).find("ostrel node: repair pending"), std::string::npos);
  }
  Outcome list = ok({"user", "list"});
  EXPECT_NE(list.out.find("ada"), std::string::npos) << list.out << list.err;

  // An administrator asks a node for a repair: it says so, and says when it is done.
  const std::string log = dir_.file("node0.err");
  auto repairedLines = [&] {
    size_t count = 0;
    const std::string text = readFile(log);
    for (size_t at = text.find("ostrel node: repaired"); at != std::string::npos; at = text.find("ostrel node: repaired", at + 1))
      ++count;
    return count;
  };
  const size_t before = repairedLines();
  ::kill(pids_[0], SIGUSR1);
  EXPECT_TRUE(cluster_test::eventually([&] { return repairedLines() > before; })) << readFile(log);
  EXPECT_NE(readFile(log).find("ostrel node: repair pending — requested"), std::string::npos) << readFile(log);
}

// Node options that would make a node serve somewhere else than asked, or not know itself.
TEST_F(NodeSetHistory, NodeOptionsThatCannotWorkAreRefused) {
  struct Row {
    const char* what;
    std::vector<std::string> args;  // after "node"
    const char* says;
  };
  const std::string free = std::to_string(cluster_test::freePorts(1)[0]);
  const std::string peer0 = "127.0.0.1:" + std::to_string(ports_[0]);
  const std::vector<Row> rows = {
      {"port out of range", {"--port", "70000"}, "70000"},
      {"not among its peers", {"--port", free}, "is not among its peers"},
      {"a peer twice", {"--port", free, "--peer", peer0}, "is given twice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args{"node", "--wait", "0"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    for (const std::string& a : setOptions()) args.push_back(a);
    Outcome r = run(args);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
}

}  // namespace
