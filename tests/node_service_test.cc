// ostrel node as a systemd service: the shipped unit passes systemd's own check, and a node
// tells the notify socket when it serves, reloads and stops, with its options taken from a
// configuration file.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <string>

#include "cli_test_support.h"
#include "cluster_test_support.h"

namespace {

using namespace ostrel_cli_test;

#ifdef OSTREL_NODE_UNIT
constexpr const char* kUnit = OSTREL_NODE_UNIT;
#else
constexpr const char* kUnit = nullptr;
#endif

// The notify socket a service manager listens on: a datagram socket in the test's folder.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The messages that arrive within seconds, until one holds want; empty when it never came.
  std::string waitFor(const std::string& want, int seconds) {
    std::string seen;
    for (int waited = 0; waited < seconds * 10; ++waited) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      std::string message(buf, static_cast<size_t>(n));
      seen += message + "|";
      if (message.find(want) != std::string::npos) return seen;
    }
    return "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class NodeService : public CliTest {};

TEST_F(NodeService, ShippedUnitPassesSystemdsCheck) {
  if (kUnit == nullptr) GTEST_SKIP() << "the unit is configured with the command only";
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as installed, but naming the command just built, so the check finds its program.
  std::string unit = readFile(kUnit);
  const std::string bin = "/ostrel node";
  const size_t at = unit.find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  const size_t end = unit.find(bin, at);
  ASSERT_NE(end, std::string::npos);
  unit.replace(at + 10, end + bin.size() - at - 10, std::string(kCli) + " node");
  const std::string path = dir_ + "/ostrel-node@check.service";
  writeFile(path, unit);
  const std::string out = dir_ + "/verify.out";
  const int status = std::system(("systemd-analyze verify --man=no '" + path + "' >'" + out + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << readFile(out);
  EXPECT_EQ(readFile(out).find("ostrel-node@"), std::string::npos) << readFile(out);
  for (const char* hardening : {"Type=notify", "ProtectSystem=strict", "NoNewPrivileges=yes", "StateDirectory=",
                                "User=ostrel", "ExecReload="})
    EXPECT_NE(unit.find(hardening), std::string::npos) << hardening;
}

TEST_F(NodeService, NodeTakesItsOptionsFromAFileAndTellsTheServiceManagerWhatItDoes) {
  // Three peers of which only this node runs: it serves all the same.
  const std::vector<int> ports = cluster_test::freePorts(3);
  const int port = ports[0];
  std::string peers;
  for (int p : ports) peers += std::string(peers.empty() ? "" : ", ") + "\"127.0.0.1:" + std::to_string(p) + "\"";
  writeFile(dir_ + "/node.conf", "peer = [" + peers + "]\nport = " + std::to_string(port) + "\nwait = 0\n");
  NotifySocket notify(dir_ + "/notify");
  ASSERT_TRUE(notify.bound());
  ::setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1);
  writeFile(dir_ + "/node.in", "");
  const pid_t pid = spawnCli({"node", "--config", dir_ + "/node.conf"}, dir_ + "/node.in", dir_ + "/node.out",
                             dir_ + "/node.err");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_GT(pid, 0);

  const std::string ready = notify.waitFor("READY=1", 30);
  EXPECT_NE(ready, "") << readFile(dir_ + "/node.err");
  EXPECT_NE(ready.find("serving on port " + std::to_string(port)), std::string::npos) << ready;

  ::kill(pid, SIGHUP);
  const std::string reload = notify.waitFor("READY=1", 10);
  EXPECT_NE(reload.find("RELOADING=1"), std::string::npos) << reload;

  ::kill(pid, SIGTERM);
  EXPECT_NE(notify.waitFor("STOPPING=1", 20), "");
  const Outcome done = finishCli(pid, dir_ + "/node.out", dir_ + "/node.err");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("ostrel node: stopped"), std::string::npos) << done.err;
}

TEST_F(NodeService, ConfigurationFileThatCannotBeUsedIsAUsageError) {
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "cannot read the configuration file"},
      {"peer = [\"127.0.0.1:1\"]\nprot = 4433\n", "\"prot\" is not an option of ostrel node"},
      {"[node]\npeer = [\"127.0.0.1:1\"]\n", "sections are not options"},
      {"port = 4433\n", "--peer is required"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/node.conf";
    std::filesystem::remove(path);
    if (c.text != nullptr) writeFile(path, c.text);
    const Outcome run = runRaw({"node", "--config", path});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
