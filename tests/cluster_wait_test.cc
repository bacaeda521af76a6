// --cluster-wait bounds a whole command against a node set that has a silent node: three
// "ostrel node" processes on loopback (TLS, a client key, k = 2, m = 1), one or two of them
// paused with SIGSTOP, so that they accept connections and never answer. The command either
// does its change within the bound (and the set holds it) or fails within the bound with what
// it waited for; it never reports a change the set does not hold. The bound asserted is the
// command's promise with room for a loaded machine, not a speed figure.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cli_node_processes.h"

namespace {

using namespace ostrel_cli_test;
using Seconds = std::chrono::duration<double>;

constexpr int kWait = 3;
// The bound asserted: the wait, plus room for process start, the last answer in flight and a
// busy machine.
constexpr double kBound = kWait + 5;

class ClusterWait : public NodeProcesses {
 protected:
  void SetUp() override {
    NodeProcesses::SetUp();
    if (IsSkipped()) return;
    for (size_t i = 0; i < nodes_; ++i) startNode(i);
  }
  void TearDown() override {
    for (size_t i = 0; i < pids_.size(); ++i)
      if (pids_[i] > 0) ::kill(pids_[i], SIGCONT);
    NodeProcesses::TearDown();
  }

  std::vector<std::string> cluster(const std::vector<std::string>& tail, int wait = 10) const {
    std::vector<std::string> args{"--cluster", "--domain", "wait.example.org", "--cluster-wait", std::to_string(wait)};
    for (const std::string& a : setOptions()) args.push_back(a);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
  Outcome ok(const std::vector<std::string>& tail, const std::string& input = "") {
    Outcome r = run(cluster(tail), input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // The command with --cluster-wait kWait, and how long it took.
  Outcome timed(const std::vector<std::string>& tail, double& took) {
    const auto start = std::chrono::steady_clock::now();
    Outcome r = run(cluster(tail, kWait));
    took = Seconds(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  std::string login(const std::string& name) {
    std::vector<std::string> tail{"--json", "session", "login", name};
    for (const std::string& a : setOptions()) tail.push_back(a);
    Outcome in = ok(tail, name + " pw\n");
    std::smatch m;
    if (!std::regex_search(in.out, m, std::regex("\"session\": *\"([0-9a-f-]{36})\""))) return "";
    return m[1];
  }
  int shown(const std::string& sid) {
    std::vector<std::string> tail{"session", "show", sid};
    for (const std::string& a : setOptions()) tail.push_back(a);
    return run(cluster(tail)).status;
  }
  bool listed(const std::string& name) {
    Outcome list = ok({"user", "list"});
    return std::regex_search(list.out, std::regex("\\b" + name + "\\b"));
  }
  void pause(size_t i) { ASSERT_EQ(::kill(pids_[i], SIGSTOP), 0); }
  void resume(size_t i) { ASSERT_EQ(::kill(pids_[i], SIGCONT), 0); }
};

// One node paused: each command ends within the bound, and either did its change (the set holds
// it, and a removed user's sessions are ended) or failed saying what it waited for.
TEST_F(ClusterWait, APausedNodeCostsACommandNoMoreThanItsWait) {
  ok({"user", "add", "alice"}, "alice pw\n");
  const std::string session = login("alice");
  ASSERT_FALSE(session.empty());

  struct Row {
    std::vector<std::string> command;
    const char* reports;  // the line of a command that did its change
    const char* name;
    bool listedAfter;  // the user is in the domain once the change is done
  };
  const std::vector<Row> rows = {
      {{"user", "rm", "alice"}, "removed user alice", "alice", false},
      {{"user", "add", "--no-password", "bob"}, "added user bob", "bob", true},
  };
  pause(2);
  std::vector<bool> done;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command[1]);
    double took = 0;
    Outcome r = timed(row.command, took);
    EXPECT_LT(took, kBound) << r.err;
    const bool reported = r.out.find(row.reports) != std::string::npos;
    if (r.status == 0) {
      EXPECT_TRUE(reported) << r.out;
    } else {
      // Failed within the bound: it says what it waited for, and reports the change only when
      // the set holds it.
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("--cluster-wait of 3 s"), std::string::npos) << r.err;
      EXPECT_EQ(reported, r.err.find("the change is held by the node set") != std::string::npos) << r.out << r.err;
    }
    done.push_back(reported);
  }
  resume(2);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command[1]);
    if (done[i]) {
      EXPECT_EQ(listed(rows[i].name), rows[i].listedAfter);
    }
  }
  if (done[0]) {
    EXPECT_EQ(shown(session), 1) << "a removed user's session stays";
  }
}

// Two nodes of three paused: no majority, so a write cannot be done. It fails within the bound
// with the reason, prints nothing as done, and the set does not hold it.
TEST_F(ClusterWait, WithoutAMajorityAWriteFailsWithinItsWait) {
  ok({"user", "add", "--no-password", "alice"});
  pause(1);
  pause(2);
  const std::vector<std::vector<std::string>> writes = {{"user", "add", "--no-password", "bob"},
                                                         {"user", "rm", "alice"}};
  for (const std::vector<std::string>& command : writes) {
    SCOPED_TRACE(command[1]);
    double took = 0;
    Outcome r = timed(command, took);
    EXPECT_LT(took, kBound) << r.err;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("the node set does not answer: 1 of 3 nodes reachable after 3 s, 2 needed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("user"), std::string::npos) << r.out;
  }
  resume(1);
  resume(2);
  EXPECT_FALSE(listed("bob"));
  EXPECT_TRUE(listed("alice"));
}

// The session commands of a node set are bounded by --cluster-wait too, here of one second (a
// silent node costs a third of it): with one node paused each ends within the bound, and with
// two of three paused (nothing whole to read) each fails within it, saying why in one line.
TEST_F(ClusterWait, SessionCommandsEndWithinTheirWait) {
  ok({"user", "add", "alice"}, "alice pw\n");
  const std::string sid = login("alice");
  ASSERT_FALSE(sid.empty());
  constexpr double kSessionBound = 1 + 2.5;  // the wait, and room for process start on a busy machine
  auto session = [&](std::vector<std::string> command) {
    std::vector<std::string> args{"--cluster-wait", "1", "session"};
    args.insert(args.end(), command.begin(), command.end());
    for (const std::string& a : setOptions()) args.push_back(a);
    return args;
  };
  struct Row {
    size_t paused;  // nodes paused, from the last
    std::vector<std::string> command;
  };
  const std::vector<Row> rows = {
      {1, {"show", sid}}, {1, {"list"}}, {2, {"show", sid}}, {2, {"list"}}, {2, {"remove", sid}},
  };
  size_t paused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.paused) + " paused: " + row.command[0]);
    for (; paused < row.paused; ++paused) pause(nodes_ - 1 - paused);
    const auto start = std::chrono::steady_clock::now();
    Outcome r = run(session(row.command));
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), kSessionBound) << r.err;
    if (row.paused == 1) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(sid), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(std::regex_match(r.err, std::regex("ostrel: [^\n]*answer[^\n]*\n"))) << r.err;
    }
  }
  for (size_t i = 0; i < paused; ++i) resume(nodes_ - 1 - i);
  EXPECT_EQ(shown(sid), 0) << "a session command that failed removed the session";
}

}  // namespace
