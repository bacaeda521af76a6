// `ostrel --cluster`: commands on a cluster-backed domain held by two running "ostrel node"
// processes (k = 1, m = 1). Each command is a process of its own with its own in-process node,
// so what one command stored is seen by the next only through the node set. A node set that
// does not answer, or that stops answering before the change is stored, fails the command.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "cli_node_processes.h"

namespace {

using namespace ostrel_cli_test;

class ClusterCommands : public NodeProcesses {
 protected:
  ClusterCommands() : NodeProcesses(2, 1, 1) {}

  // `ostrel --cluster <node options> --domain cluster.example.org tail...`
  std::vector<std::string> cluster(const std::vector<std::string>& tail, bool keyOnStdin = false,
                                   const std::string& domain = "cluster.example.org") {
    std::vector<std::string> args{"--cluster", "--domain", domain, "--cluster-wait", "2"};
    for (const std::string& a : setOptions(keyOnStdin)) args.push_back(a);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  void expectNoKey(const Outcome& r) {
    EXPECT_EQ(r.out.find(kClientKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kClientKey), std::string::npos) << r.err;
  }
};

TEST_F(ClusterCommands, AUserAddedByOneCommandIsSeenByTheNext) {
  startNode(0);
  startNode(1);
  Outcome added = run(cluster({"--json", "user", "add", "alice", "--mail", "alice@example.org"}), "alice pw\n");
  ASSERT_EQ(added.status, 0) << added.err;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(added.out, id, std::regex(kId))) << added.out;

  Outcome shown = run(cluster({"--json", "user", "show", "alice"}));
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(id.str()), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("alice@example.org"), std::string::npos) << shown.out;
  // A command that succeeds says nothing on standard error; its log lines come with --verbose.
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(shown.err, "");
  Outcome verbose = run(cluster({"--verbose", "user", "show", "alice"}));
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("[CLUSTER-BE] "), std::string::npos) << verbose.err;

  // The client key may come as the first line of standard input, before the password.
  Outcome bob = run(cluster({"user", "add", "bob"}, true), std::string(kClientKey) + "\nbob pw\n");
  ASSERT_EQ(bob.status, 0) << bob.err;
  expectNoKey(bob);

  Outcome listed = run(cluster({"user", "list"}));
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("alice"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("bob"), std::string::npos) << listed.out;
  expectNoKey(listed);

  Outcome checked = run(cluster({"--json", "check"}));
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("\"database\": \"domain cluster.example.org in the node set\""), std::string::npos)
      << checked.out;

  // A login checks the password held by the node set.
  EXPECT_EQ(run(cluster({"login", "bob"}), "bob pw\n").status, 0);
  EXPECT_EQ(run(cluster({"login", "bob"}), "not bob's\n").status, 1);
}

TEST_F(ClusterCommands, ADomainTheNodeSetDoesNotHoldIsNotCreatedByReading) {
  startNode(0);
  startNode(1);
  Outcome r = run(cluster({"user", "list"}, false, "absent.example.org"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ostrel: domain absent.example.org: not in the node set\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ClusterCommands, ANodeSetThatDoesNotAnswerFailsTheCommand) {
  Outcome r = run(cluster({"user", "add", "alice"}), "alice pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ostrel: the node set does not answer: 0 of 2 nodes reachable"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The command joined the node set, then every node went away before the change was stored: the
// command must not report the user as added.
TEST_F(ClusterCommands, AChangeTheNodeSetNeverTookIsNotReportedAsDone) {
  startNode(0);
  startNode(1);
  const std::string fifo = dir_.file("password.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir_.file("add.out"), err = dir_.file("add.err");
  pid_t pid = spawnCli(cluster({"--verbose", "user", "add", "carol"}), fifo, out, err);
  int input = ::open(fifo.c_str(), O_WRONLY);  // the command holds its standard input open
  ASSERT_GE(input, 0);
  // The password is read once the domain is open (its first fetch traced, with --verbose), that
  // is after the join.
  EXPECT_TRUE(cluster_test::eventually([&] { return readFile(err).find("prefetch()") != std::string::npos; }))
      << readFile(err);
  killNode(0);
  killNode(1);
  const std::string password = "carol pw\n";
  EXPECT_EQ(::write(input, password.data(), password.size()), static_cast<ssize_t>(password.size()));
  ::close(input);
  Outcome r = finishCli(pid, out, err);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "") << "no success line for a change the node set does not hold";
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nostrel: [^\n]+\n$"))) << r.err;
}

// A command that takes the set for another layout than its nodes' (another k and m, the peers in
// another order) would store blocks no node reads back: it is refused by name, and stores nothing.
TEST_F(ClusterCommands, ACommandThatTakesTheSetForAnotherLayoutIsRefused) {
  startNode(0);
  startNode(1);
  // The set's options with k, m and the order of the peers as given.
  auto setAs = [&](const std::string& k, const std::string& m, bool reversed) {
    std::vector<std::string> opts = setOptions();
    std::vector<size_t> peers;
    for (size_t i = 0; i + 1 < opts.size(); ++i) {
      if (opts[i] == "-k") opts[i + 1] = k;
      if (opts[i] == "-m") opts[i + 1] = m;
      if (opts[i] == "--peer") peers.push_back(i + 1);
    }
    if (reversed) std::swap(opts[peers.front()], opts[peers.back()]);
    return opts;
  };
  auto command = [](std::vector<std::string> head, const std::vector<std::string>& opts,
                    const std::vector<std::string>& tail) {
    head.insert(head.end(), opts.begin(), opts.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::string> inCluster{"--cluster", "--domain", "cluster.example.org", "--cluster-wait", "2"};
  const std::vector<std::string> add{"user", "add", "--no-password", "mallory"};
  const std::string second = "127.0.0.1:" + std::to_string(ports_[1]);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"another k and m", command(inCluster, setAs("2", "0", false), add),
       "is node 1 of 2 with k = 1, m = 1; this client takes it for node 1 of 2 with k = 2, m = 0"},
      {"the peers in another order", command(inCluster, setAs("1", "1", true), add),
       "the node at " + second + " is node 2 of 2 with k = 1, m = 1; this client takes it for node 1 of 2"},
      {"a session command with the peers in another order",
       command({"--db", dir_.file("users.db"), "session"}, setAs("1", "1", true), {"list"}),
       "the node at " + second + " is node 2 of 2 with k = 1, m = 1; this client takes it for node 1 of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ostrel: the node set is laid out otherwise: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  Outcome listed = run(cluster({"user", "list"}));
  EXPECT_EQ(listed.out.find("mallory"), std::string::npos) << "a refused command stored its change";
}

TEST_F(ClusterCommands, NodeOptionsAreCheckedBeforeAnyNodeStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--peer", "127.0.0.1:1", "user", "list"}, "ostrel: --peer and the other node options need --cluster\n"},
      {{"--cluster", "user", "list"}, "ostrel: --cluster needs the node set: --peer host:port for each node\n"},
      {{"--cluster", "--peer", "10.1.2.3:4433", "--peer", "10.1.2.4:4433", "-k", "1", "-m", "1", "user", "list"},
       "ostrel: refusing to reach 10.1.2.3 without TLS (--cert, --key) and a client key; --insecure allows it\n"},
      {{"--cluster", "--peer", "127.0.0.1:1", "--peer", "127.0.0.1:2", "-k", "1", "-m", "1", "--cert", "x.crt",
        "user", "list"},
       "ostrel: --cert needs --key, the private key of that certificate\n"},
      {{"--cluster", "--peer", "127.0.0.1:1", "--peer", "127.0.0.1:2", "-k", "1", "-m", "1", "--client-name", "n",
        "--client-key-file",
        dir_.file("client.key"), "--client-key-stdin", "user", "list"},
       "ostrel: give the client key from a file or standard input, not both\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message);
  }
}

}  // namespace
