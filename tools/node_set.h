#pragma once
// The options that name a node set on the command line: the peers, TLS, the shared client
// credential and the erasure code. Shared by "ostrel node" and "ostrel session". The client key
// never appears on the command line: it is read from a file or from standard input.

#include <string>
#include <vector>

#include "cluster.h"

namespace CLI {
class App;
}

namespace ostrel::cli {

class Context;

struct NodeSetOptions {
  std::vector<std::string> peers;  // host:port, in node-index order
  std::string cert;
  std::string key;  // TLS private key file
  std::string clientName;
  std::string clientKeyFile;
  bool clientKeyStdin = false;
  size_t k = 2;
  size_t m = 1;

  // Registers the options on cmd; --peer must be given there when peersRequired.
  void addTo(CLI::App* cmd, bool peersRequired = true);
  // The configuration they describe (client key read now); port and bind address stay default.
  ClusterConfig config(Context& ctx) const;
};

// "host:port" or "[v6-address]:port"; a UsageError for anything else.
ClusterNode parsePeer(const std::string& text);

// A UsageError when cfg reaches a peer of another machine without TLS and a client key, unless
// insecure: the set's traffic (session blocks, password hashes) would cross the network open.
void refuseUnprotectedPeers(const ClusterConfig& cfg, bool insecure);

}  // namespace ostrel::cli
