#pragma once
// The fixture of tests that run "ostrel node" processes on loopback in the deployment's shape:
// one certificate made at run time, one client name and key (in a file), k data and m parity
// blocks. Commands are run against them through the built binary; every node still running
// when the test ends is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "cluster_test_support.h"

namespace ostrel_cli_test {

class NodeProcesses : public ::testing::Test {
 protected:
  explicit NodeProcesses(size_t nodes = 3, size_t k = 2, size_t m = 1) : nodes_(nodes), k_(k), m_(m) {}

  void SetUp() override {
    if (kCli == nullptr) GTEST_SKIP() << "the ostrel command is not built";
    cert_ = quarnet_test::make_certificate(dir_, "deployment");
    std::ofstream(dir_.file("client.key")) << kClientKey << "\n";
    ports_ = cluster_test::freePorts(nodes_);
    pids_.assign(nodes_, 0);
  }
  void TearDown() override {
    for (size_t i = 0; i < pids_.size(); ++i) killNode(i);
  }

  static constexpr const char* kClientKey = "the shared node key";

  // The node-set options of every command: the peers, TLS, the client credential, k and m. With
  // keyOnStdin the client key is the first line of standard input instead of a file.
  std::vector<std::string> setOptions(bool keyOnStdin = false) const {
    std::vector<std::string> args;
    for (int p : ports_) args.insert(args.end(), {"--peer", "127.0.0.1:" + std::to_string(p)});
    args.insert(args.end(), {"--cert", cert_.cert_file, "--key", cert_.key_file, "--client-name", "ostrel-node",
                             "-k", std::to_string(k_), "-m", std::to_string(m_)});
    if (keyOnStdin) {
      args.push_back("--client-key-stdin");
    } else {
      args.insert(args.end(), {"--client-key-file", dir_.file("client.key")});
    }
    return args;
  }

  // Starts `ostrel args` in the background with its output in files; returns its pid.
  pid_t spawn(const std::vector<std::string>& args, const std::string& name, const std::string& input = "") {
    writeFile(dir_.file(name + ".in"), input);
    return spawnCli(args, dir_.file(name + ".in"), dir_.file(name + ".out"), dir_.file(name + ".err"));
  }

  Outcome finish(pid_t pid, const std::string& name) {
    return finishCli(pid, dir_.file(name + ".out"), dir_.file(name + ".err"));
  }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return finish(spawn(args, "run", input), "run");
  }

  // extra: more node options (a store, say).
  void startNode(size_t i, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"node", "--port", std::to_string(ports_[i]), "--wait", "0"};
    for (const std::string& a : setOptions()) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    pids_[i] = spawn(args, "node" + std::to_string(i));
    ASSERT_TRUE(cluster_test::eventually([&] { return cluster_test::listening(ports_[i]); }))
        << readFile(dir_.file("node" + std::to_string(i) + ".err"));
  }

  void killNode(size_t i) {
    if (pids_[i] <= 0) return;
    ::kill(pids_[i], SIGKILL);
    ::waitpid(pids_[i], nullptr, 0);
    pids_[i] = 0;
  }

  size_t nodes_, k_, m_;
  quarnet_test::scratch_dir dir_;
  quarnet_test::certificate cert_;
  std::vector<int> ports_;
  std::vector<pid_t> pids_;
};

}  // namespace ostrel_cli_test
