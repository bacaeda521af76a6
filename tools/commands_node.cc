// ostrel node: one cluster node as a process. It serves its block store to the node set, logs
// to standard error and stops cleanly on SIGTERM or SIGINT (exit 0); a server that cannot run
// (a port in use, a store another process holds) ends it with exit 1. Its options may come
// from a configuration file (--config, "name = value" lines, options given on the command line
// win), so keys and peers need not stand on a command line. Under systemd it tells when it
// serves and when it stops; SIGHUP (a reload) is answered without stopping: the options are
// read at start only.
//
// A node process opens no domain itself, so it counts as ready at once: its health monitor's
// recovery scrubs run, and the scrub checks every domain manifest the set holds. At start, and
// whenever an administrator sends SIGUSR1, the node asks for a repair of its own: it logs
// "ostrel node: repair pending — ..." and, once every node answers and a scrub pass finished
// without a failed group, "ostrel node: repaired — checked=N repaired=M". A rolling restart waits
// for that line before it restarts the next node. A node on a memory store says at start that it
// holds nothing across a restart.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>

#include "cli.h"
#include "node_set.h"
#include "service_notify.h"

namespace ostrel::cli {

namespace {

struct NodeArgs {
  NodeSetOptions set;
  int port = 4433;
  std::string bind = "127.0.0.1";
  std::string store;
  int wait = 10;
  bool insecure = false;
  std::string config;
};

// Fills the options the command line left unset from the configuration file: "name = value"
// lines with the long option names, lists as ["a", "b"]. A name that is no option of the node,
// or a section, is refused, so a mistyped key is not silently ignored.
void applyConfigFile(CLI::App* cmd, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read the configuration file " + path);
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigTOML().from_config(in);
  } catch (const CLI::ParseError& e) {
    throw UsageError(path + ": " + e.what());
  }
  for (const CLI::ConfigItem& item : items) {
    if (!item.parents.empty()) throw UsageError(path + ": sections are not options of ostrel node");
    CLI::Option* option = item.name == "config" ? nullptr : cmd->get_option_no_throw("--" + item.name);
    if (option == nullptr) throw UsageError(path + ": \"" + item.name + "\" is not an option of ostrel node");
    if (option->count() > 0) continue;  // the command line wins
    option->add_result(item.inputs);
    try {
      option->run_callback();
    } catch (const CLI::ParseError& e) {
      throw UsageError(path + ": " + e.what());
    }
  }
}

void runNode(Context& ctx, const NodeArgs& a) {
  ClusterConfig cfg = a.set.config(ctx);
  cfg.port = a.port;
  cfg.bind_address = a.bind;
  cfg.store_path = a.store;
  if (!isLoopbackAddress(cfg.bind_address) && !a.insecure && (cfg.cert_file.empty() || cfg.client_key.empty()))
    throw UsageError("refusing to serve on " + cfg.bind_address +
                     " without TLS (--cert, --key) and a client key; --insecure allows it");

  for (size_t i = 0; i < cfg.peers.size(); ++i)
    for (size_t j = i + 1; j < cfg.peers.size(); ++j)
      if (cfg.peers[i].address == cfg.peers[j].address && cfg.peers[i].port == cfg.peers[j].port)
        throw UsageError("--peer " + cfg.peers[i].address + ":" + std::to_string(cfg.peers[i].port) +
                         " is given twice; each node of the set once, in the same order on every node");

  // The node's threads inherit this mask, so the signals reach only the wait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Cluster node;
  std::atomic<bool> scrubFinished{false};
  node.setLogObserver([&scrubFinished](const std::string& line) {
    if (line.rfind("[SCRUB] complete:", 0) == 0) scrubFinished = true;
  });
  node.init(cfg);
  if (!cfg.peers.empty() && node.selfIndex() < 0)
    throw UsageError("this node (port " + std::to_string(cfg.port) +
                     ") is not among its peers: one --peer must name this machine's address with --port");
  node.start();
  g_Cluster = &node;
  notifyServiceManager("READY=1\nSTATUS=serving on port " + std::to_string(cfg.port));
  if (cfg.store_path.empty())
    std::cerr << "ostrel node: warning: this node keeps its blocks in memory and holds nothing across a restart; "
                 "restart one node at a time and wait for its \"repaired\" line before the next"
              << std::endl;
  if (a.wait > 0) node.waitForPeers(a.wait);
  node.setDomainsReady();  // it opens no domain of its own
  const timespec step{0, 200 * 1000 * 1000};
  bool signalled = false;
  bool repairPending = !cfg.peers.empty();
  if (repairPending) std::cerr << "ostrel node: repair pending — waiting for every node to answer" << std::endl;
  auto nextTry = std::chrono::steady_clock::now();
  while (node.isRunning()) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &step);
    if (sig == SIGHUP) {
      notifyServiceManager("RELOADING=1");
      std::cerr << "ostrel node: reload: options are read at start; restart the node to apply changed ones"
                << std::endl;
      notifyServiceManager("READY=1");
    } else if (sig == SIGUSR1) {
      if (!repairPending) std::cerr << "ostrel node: repair pending — requested" << std::endl;
      repairPending = !cfg.peers.empty();
      nextTry = std::chrono::steady_clock::now();
    } else if (sig > 0) {
      signalled = true;
      break;
    }
    if (!repairPending || std::chrono::steady_clock::now() < nextTry) continue;
    nextTry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    try {
      const auto health = node.getClient()->get_cluster_status();
      if (health.nodes_online < cfg.data_blocks + cfg.parity_blocks) continue;
      scrubFinished = false;
      const Cluster::ScrubResult r = node.scrub();
      if (!scrubFinished || r.groups_failed > 0) continue;  // skipped (another scrub runs) or not whole
      repairPending = false;
      std::cerr << "ostrel node: repaired — checked=" << r.groups_checked << " repaired=" << r.groups_repaired
                << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "ostrel node: repair pending — " << e.what() << std::endl;
    }
  }
  notifyServiceManager("STOPPING=1");
  g_Cluster = nullptr;
  node.stop();
  std::cerr << "ostrel node: stopped" << std::endl;
  if (!signalled) throw CommandError("the node's server stopped");
}

}  // namespace

void addNodeCommand(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<NodeArgs>();
  CLI::App* cmd = app.add_subcommand("node", "Run one cluster node until SIGTERM or SIGINT");
  cmd->add_option("--config", a->config,
                  "Read the node's options from FILE: one \"name = value\" a line, a list as [\"a\", \"b\"]; "
                  "the command line wins");
  a->set.addTo(cmd, false);
  cmd->add_option("--port", a->port, "Port of this node's block server; it finds itself among the peers by it")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  cmd->add_option("--bind", a->bind, "Address the block server listens on")->capture_default_str();
  cmd->add_option("--store", a->store, "Durable block store file (default: memory)");
  cmd->add_option("--wait", a->wait, "Seconds to wait for peers at start")->capture_default_str();
  cmd->add_flag("--insecure", a->insecure, "Allow serving a non-loopback address without TLS and a client key");
  onRun(cmd, action, [&ctx, a, cmd] {
    if (!a->config.empty()) applyConfigFile(cmd, a->config);
    if (a->set.peers.empty()) throw UsageError("--peer is required (see ostrel --help)");
    runNode(ctx, *a);
  });
}

}  // namespace ostrel::cli
