// The node a command joins to a running node set, and the options that describe it.

#include "cluster_join.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>

#include "cli.h"
#include "cluster.h"
#include "cluster_backend.h"
#include "cluster_session.h"
#include "domain_manifest.h"

namespace ostrel::cli {

void ClusterJoinOptions::addTo(CLI::App& app) {
  app.add_flag("--cluster", enabled,
               "The domain of --domain lives in the running node set of --peer (the node options below), not in --db");
  set.addTo(&app, false);
  app.add_option("--cluster-wait", wait,
                 "With --cluster, and for the session commands of a node set: seconds the command may wait on the "
                 "node set in all, joining included")
      ->capture_default_str();
  app.add_flag("--insecure", insecure, "With --cluster: allow reaching peers of other machines without TLS and a client key");
  app.add_flag("--verbose", verbose, "With --cluster: the joined node's and the domain's log lines on standard error");
  for (const char* name : {"--cluster", "--peer", "--cert", "--key", "--client-name", "--client-key-file",
                           "--client-key-stdin", "--data-blocks", "--parity-blocks", "--cluster-wait", "--insecure",
                           "--verbose"})
    app.get_option(name)->group("Domain in a node set");
}

ClusterConfig ClusterJoinOptions::config(Context& ctx) const {
  if (wait < 0) throw UsageError("--cluster-wait: seconds cannot be negative");
  if (!enabled) {
    if (!set.peers.empty()) throw UsageError("--peer and the other node options need --cluster");
    return ClusterConfig();
  }
  if (set.peers.empty()) throw UsageError("--cluster needs the node set: --peer host:port for each node");
  if (!set.cert.empty() && set.key.empty()) throw UsageError("--cert needs --key, the private key of that certificate");
  ClusterConfig cfg = set.config(ctx);
  // This node serves nothing anyone asks for: a free loopback port, none of the peers.
  cfg.bind_address = "127.0.0.1";
  cfg.port = 0;
  cfg.store_path.clear();
  refuseUnprotectedPeers(cfg, insecure);
  return cfg;
}

// The run's session manager in the set. A change that takes a user's rights away asks every
// manager to end the user's sessions while the change's section is still open (before it is
// stored); here they are noted, and ended once the change is confirmed in the set: then no new
// login can slip in between, and a failure to end them cannot be mistaken for the change's own.
class JoinedNode::HeldBackSessions : public ClusterSession {
 public:
  size_t remUserSessions(const uuid& userid) override {
    if (std::find(users.begin(), users.end(), userid) == users.end()) users.push_back(userid);
    return 0;
  }
  std::vector<uuid> users;
};

JoinedNode::JoinedNode(const ClusterConfig& cfg, int waitSeconds, bool verbose)
    : _k(cfg.data_blocks), _wait(waitSeconds) {
  _node = std::make_unique<Cluster>();
  // The node's and the domain's lines stay off the terminal: a failure is said in the one
  // error line.
  _node->setLogToStandardError(verbose);
  ClusterBackend::setLogToStandardError(verbose);
  boundWaits(*_node, std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds), waitSeconds);
  _node->init(cfg);
  _node->start();
  size_t online = _node->waitForPeers(waitSeconds);
  if (!_node->isRunning() || online < _k) {
    // The probe that names the cause (a refused key, an untrusted certificate) gets a moment
    // past the deadline: such refusals come at once, and silence is cut short.
    if (_node->pastDeadline()) _node->setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    const std::string cause = whyUnreachable(*_node);
    _node->stop();
    throw CommandError("the node set does not answer: " + std::to_string(online) + " of " +
                       std::to_string(cfg.peers.size()) + " nodes reachable after " + std::to_string(waitSeconds) +
                       " s, " + std::to_string(_k) + " needed" + (cause.empty() ? "" : ": " + cause));
  }
  refuseOtherLayout(*_node);  // when it throws, the node stops with its destruction
  _previous = g_Cluster;
  g_Cluster = _node.get();
  _sessions = std::make_unique<HeldBackSessions>();
}

std::string JoinedNode::endHeldBackSessions() {
  std::string problems;
  for (const uuid& user : _sessions->users) {
    try {
      _sessions->ClusterSession::remUserSessions(user);
    } catch (const std::exception& e) {
      problems += std::string(problems.empty() ? "" : "; ") + "the sessions of user " + user.c_str() +
                  " were not ended: " + e.what();
    }
  }
  if (!_sessions->users.empty() && problems.empty() && !_node->forceSync())
    problems = std::to_string(_node->pendingSessionPushes()) + " session removals were not confirmed by the set";
  _sessions->users.clear();
  return problems;
}

void JoinedNode::extendDeadline(std::chrono::steady_clock::duration spent) {
  _node->setDeadline(_node->deadline() + spent);
}

std::chrono::steady_clock::time_point JoinedNode::deadline() const { return _node->deadline(); }

std::string JoinedNode::lateNote() const { return waitedNote(_node->deadline(), _wait); }

void boundWaits(Cluster& node, std::chrono::steady_clock::time_point deadline, int waitSeconds) {
  node.setDeadline(deadline);
  // A silent node is found by a connect timeout, after which no exchange waits for it again;
  // it must leave most of the wait to the work: a third of it at most.
  ClusterTiming timing = node.timing();
  const std::chrono::milliseconds third(static_cast<int64_t>(waitSeconds) * 1000 / 3);
  timing.connect_timeout = std::min(timing.connect_timeout, std::max(std::chrono::milliseconds(200), third));
  node.setTiming(timing);
}

std::string waitedNote(std::chrono::steady_clock::time_point deadline, int waitSeconds) {
  if (std::chrono::steady_clock::now() < deadline) return "";
  return " (waited the --cluster-wait of " + std::to_string(waitSeconds) + " s for the node set)";
}

std::string whyUnreachable(Cluster& node) {
  if (!node.getClient()) return "";
  try {
    const quarnet::client::cluster_health h = node.getClient()->get_cluster_status();
    (void)h;
    return "";
  } catch (const std::exception& e) {
    // "quarnet: no node answered the status probe; node 0 (...): authentication refused: ..."
    const std::string text = e.what();
    const size_t first = text.find("; ");
    return first == std::string::npos ? text : text.substr(first + 2);
  }
}

void refuseOtherLayout(Cluster& node) {
  std::string otherwise;
  if (!node.checkLayout(otherwise)) throw CommandError("the node set is laid out otherwise: " + otherwise);
}

JoinedNode::~JoinedNode() {
  _sessions.reset();
  if (g_Cluster == _node.get()) g_Cluster = _previous;
  _node->stop();
}

void JoinedNode::drain() {
  if (_node->forceSync()) return;
  throw CommandError("the node set did not take every write: " + std::to_string(_node->pendingDataPushes()) +
                     " data and " + std::to_string(_node->pendingSessionPushes()) + " session writes not stored");
}

void JoinedNode::checkReadable(const std::string& name, uint64_t groupId) {
  std::vector<unsigned char> bytes;
  try {
    bytes = _node->getReadClient()->retrieve(groupId);
  } catch (const std::exception& e) {
    throw CommandError("domain " + name + " cannot be read: " + e.what());
  }
  std::vector<unsigned char> image;
  if (!bytes.empty() && (manifest::decode(bytes, image) != manifest::Reading::Image || !manifest::bufferValid(image)))
    throw CommandError("domain " + name + " cannot be read: the node set holds a damaged domain manifest");
}

long long JoinedNode::storedRevision(uint64_t groupId) {
  std::vector<unsigned char> manifest;
  try {
    manifest = _node->getReadClient()->retrieve(groupId);
  } catch (const std::exception& e) {
    throw CommandError(std::string("the change could not be confirmed (the node set may or may not hold it): the "
                                   "domain could not be read back: ") + e.what());
  }
  if (manifest.empty()) return -1;
  if (manifest.size() < manifest::kMinimumSize) throw CommandError("the node set holds a damaged domain manifest");
  return static_cast<long long>(manifest::bufferRevision(manifest));
}

}  // namespace ostrel::cli
