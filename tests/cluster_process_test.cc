// Three "ostrel node" processes on loopback, the deployment's shape (one certificate, one client
// name and key, k = 2, m = 1). Sessions are logged in with "ostrel session" while one node is
// killed with SIGKILL: every login that reported its session id is found afterwards. Also the
// node's refusal to serve an open address unprotected, and its clean stop on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "cli_node_processes.h"

namespace {

using ostrel_cli_test::Outcome;

// The first 16 bytes of the text's SHA-256 with the bits of a name-based id (version 5,
// variant 1), in the usual text form.
std::string nameBasedId(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1],
                d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return out;
}

class NodeProcesses : public ostrel_cli_test::NodeProcesses {
 protected:
  std::vector<std::string> sessionCommand(const std::vector<std::string>& tail) {
    std::vector<std::string> args{"--db", dir_.file("domain.db"), "--json", "session"};
    for (const std::string& a : setOptions()) args.push_back(a);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
};

TEST_F(NodeProcesses, EveryWrittenLoginSurvivesANodeKilledMidway) {
  for (size_t i = 0; i < 3; ++i) startNode(i);
  Outcome added = run({"--db", dir_.file("domain.db"), "user", "add", "alice"}, "alice pw\n");
  ASSERT_EQ(added.status, 0) << added.err;

  std::vector<std::string> written;
  for (int i = 0; i < 8; ++i) {
    if (i == 3) killNode(2);
    Outcome login = run(sessionCommand({"login", "alice"}), "alice pw\n");
    std::smatch m;
    if (login.status == 0 && std::regex_search(login.out, m, std::regex("\"session\": *\"([0-9a-f-]{36})\""))) {
      written.push_back(m[1]);
    }
  }
  EXPECT_GE(written.size(), 6u) << "two nodes of three take writes";
  // A command's sessions carry their domain's name-based id, never the nil id.
  const std::string domainId = "\"domain_id\": \"" + nameBasedId("ostrel domain example.org") + "\"";
  for (const std::string& sid : written) {
    Outcome shown = run(sessionCommand({"show", sid}));
    EXPECT_EQ(shown.status, 0) << sid << ": " << shown.err;
    EXPECT_NE(shown.out.find("\"user\": \"alice\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(domainId), std::string::npos) << shown.out;
  }
  Outcome listed = run(sessionCommand({"list"}));
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const std::string& sid : written) EXPECT_NE(listed.out.find(sid), std::string::npos) << sid;

  // A survivor stops cleanly on SIGTERM.
  ::kill(pids_[0], SIGTERM);
  Outcome stopped = finish(pids_[0], "node0");
  pids_[0] = 0;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("ostrel node: stopped"), std::string::npos) << stopped.err;
}

TEST_F(NodeProcesses, OpenAddressNeedsTlsAndAClientKeyUnlessInsecure) {
  Outcome refused = run({"node", "--bind", "0.0.0.0", "--port", std::to_string(ports_[0]), "--peer",
                         "127.0.0.1:" + std::to_string(ports_[0]), "-k", "1", "-m", "0"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("refusing to serve on 0.0.0.0 without TLS"), std::string::npos) << refused.err;

  // With --insecure it would serve (with a warning, see the node tests); tests listen on loopback only.
}

}  // namespace
