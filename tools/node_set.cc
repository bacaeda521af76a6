// Node-set options: peers, TLS, the client credential and k, m.

#include "node_set.h"

#include <CLI/CLI.hpp>
#include <fstream>

#include "cli.h"
#include "secrets.h"

namespace ostrel::cli {

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay in the host:
// "[::1]:8080" gives host "::1" and port 8080. The test before each new digit keeps the value from
// overflowing. "99999" is read whole and then refused below, while "999999" is refused at its
// sixth digit.
ClusterNode parsePeer(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError("peer \"" + text + "\" is not host:port");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) throw UsageError("peer \"" + text + "\" has no valid port");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) throw UsageError("peer \"" + text + "\" has no valid port");
  return ClusterNode{host, port};
}

// Returns early when insecure is set, or when both a certificate file and a client key are set.
// Otherwise the first peer whose address is not loopback throws.
void refuseUnprotectedPeers(const ClusterConfig& cfg, bool insecure) {
  if (insecure || (!cfg.cert_file.empty() && !cfg.client_key.empty())) return;
  for (const ClusterNode& peer : cfg.peers)
    if (!isLoopbackAddress(peer.address))
      throw UsageError("refusing to reach " + peer.address + " without TLS (--cert, --key) and a client key; --insecure allows it");
}

// Repeating --peer appends to peers in the order given, and that order is taken as node-index
// order.
void NodeSetOptions::addTo(CLI::App* cmd, bool peersRequired) {
  cmd->add_option("--peer", peers, "A node of the set as host:port, in index order (repeat for each)")
      ->required(peersRequired);
  cmd->add_option("--cert", cert, "TLS certificate file shared by the nodes");
  cmd->add_option("--key", key, "Private key file of that certificate");
  cmd->add_option("--client-name", clientName, "Name of the node-to-node credential");
  cmd->add_option("--client-key-file", clientKeyFile, "File whose first line is the credential's key");
  cmd->add_flag("--client-key-stdin", clientKeyStdin, "Read the credential's key as the first line of standard input");
  cmd->add_option("-k,--data-blocks", k, "Data blocks per group")->capture_default_str();
  cmd->add_option("-m,--parity-blocks", m, "Parity blocks per group")->capture_default_str();
}

// Peers are parsed first, so a malformed peer is reported before a bad k or m.
ClusterConfig NodeSetOptions::config(Context& ctx) const {
  ClusterConfig cfg;
  for (const std::string& p : peers) cfg.peers.push_back(parsePeer(p));
  cfg.cert_file = cert;
  cfg.key_file = key;
  // Each bound on its own: a count typed as -1 arrives as the largest size_t, and k + m wraps.
  if (k < 1 || k > 255 || m > 254 || k + m > 255) throw UsageError("k must be at least 1 and k + m at most 255");
  // With the defaults k = 2 and m = 1, at least three peers must be given.
  if (cfg.peers.size() < k + m) throw UsageError("a node set needs at least k + m peers");
  cfg.data_blocks = k;
  cfg.parity_blocks = m;
  cfg.client_name = clientName;
  if (!clientKeyFile.empty() && clientKeyStdin) throw UsageError("give the client key from a file or standard input, not both");
  if (!clientKeyFile.empty()) {
    std::ifstream in(clientKeyFile);
    // Only the first line of the file is the key. A trailing carriage return from a CRLF file is
    // removed.
    if (!in || !std::getline(in, cfg.client_key)) throw CommandError("cannot read the client key from " + clientKeyFile);
    if (!cfg.client_key.empty() && cfg.client_key.back() == '\r') cfg.client_key.pop_back();
  } else if (clientKeyStdin) {
    cfg.client_key = readSecret(ctx, "Client key: ", "client key");
  }
  // The name and the key come as a pair: either one without the other is refused.
  if (!cfg.client_key.empty() && clientName.empty()) throw UsageError("a client key needs --client-name");
  if (!clientName.empty() && cfg.client_key.empty()) throw UsageError("--client-name needs a client key");
  return cfg;
}

}  // namespace ostrel::cli
