// ostrel node: one cluster node as a process. It serves its block store to the node set, logs
// to standard error and stops cleanly on SIGTERM or SIGINT (exit 0); a server that cannot run
// (a port in use) ends it with exit 1.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "cli.h"
#include "node_set.h"

namespace ostrel::cli {

namespace {

struct NodeArgs {
  NodeSetOptions set;
  int port = 4433;
  std::string bind = "127.0.0.1";
  std::string store;
  int wait = 10;
  bool insecure = false;
};

void runNode(Context& ctx, const NodeArgs& a) {
  ClusterConfig cfg = a.set.config(ctx);
  cfg.port = a.port;
  cfg.bind_address = a.bind;
  cfg.store_path = a.store;
  if (!isLoopbackAddress(cfg.bind_address) && !a.insecure && (cfg.cert_file.empty() || cfg.client_key.empty()))
    throw UsageError("refusing to serve on " + cfg.bind_address +
                     " without TLS (--cert, --key) and a client key; --insecure allows it");

  // The node's threads inherit this mask, so the signals reach only the wait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Cluster node;
  node.init(cfg);
  node.start();
  g_Cluster = &node;
  if (a.wait > 0) node.waitForPeers(a.wait);
  const timespec step{0, 200 * 1000 * 1000};
  bool signalled = false;
  while (node.isRunning()) {
    if (sigtimedwait(&stopSignals, nullptr, &step) > 0) {
      signalled = true;
      break;
    }
  }
  g_Cluster = nullptr;
  node.stop();
  std::cerr << "ostrel node: stopped" << std::endl;
  if (!signalled) throw CommandError("the node's server stopped");
}

}  // namespace

void addNodeCommand(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<NodeArgs>();
  CLI::App* cmd = app.add_subcommand("node", "Run one cluster node until SIGTERM or SIGINT");
  a->set.addTo(cmd);
  cmd->add_option("--port", a->port, "Port of this node's block server; it finds itself among the peers by it")
      ->capture_default_str();
  cmd->add_option("--bind", a->bind, "Address the block server listens on")->capture_default_str();
  cmd->add_option("--store", a->store, "Durable block store file (default: memory)");
  cmd->add_option("--wait", a->wait, "Seconds to wait for peers at start")->capture_default_str();
  cmd->add_flag("--insecure", a->insecure, "Allow serving a non-loopback address without TLS and a client key");
  onRun(cmd, action, [&ctx, a] { runNode(ctx, *a); });
}

}  // namespace ostrel::cli
