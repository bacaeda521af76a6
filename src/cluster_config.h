#pragma once
// Configuration of one cluster node: its members (ClusterNode), its settings (ClusterConfig) and
// the rhythms of its threads (ClusterTiming). All of it is passed in code; nothing is read from
// files or the environment. Plain values, copied freely; no locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace ostrel {

// Whether an address names this machine only (127.0.0.0/8, ::1, localhost).
bool isLoopbackAddress(const std::string& address);

// One member of the cluster: a host name or numeric address as written, and the port of its
// block server.
struct ClusterNode {
  std::string address;
  int port = 0;
};

struct ClusterConfig {
  ClusterConfig() = default;
  ClusterConfig(const ClusterConfig&) = default;
  ClusterConfig& operator=(const ClusterConfig&) = default;

  // Every node of the cluster, this node included; the position is the node index.
  std::vector<ClusterNode> peers;
  std::string bind_address = "0.0.0.0";  // address the block server listens on
  int port = 4433;                       // block server port; also how the node finds itself
  std::string cert_file;                 // TLS certificate of the block server; empty: plain TCP
  std::string key_file;                  // its private key
  std::string client_name;               // node-to-node credential; empty: no authentication
  std::string client_key;                // the credential's shared key, as text
  std::string store_path;                // durable file block store; empty: memory block store
  size_t data_blocks = 2;                // k
  size_t parity_blocks = 1;              // m
};

// The rhythms of a node. The defaults are the deployment's values; a host or a test shortens
// them (Cluster::setTiming before start) so that nothing waits for the full intervals.
struct ClusterTiming {
  std::chrono::milliseconds healthy_probe_interval{10000};   // health probe while HEALTHY
  std::chrono::milliseconds degraded_probe_interval{3000};   // while DEGRADED or CRITICAL
  std::chrono::milliseconds push_wait{5000};                 // push worker's longest sleep
  std::chrono::milliseconds sweep_step{1000};                // the sweep sleeps sweep_steps of these
  int sweep_steps = 300;                                     // between passes (300 s)
  int64_t session_ttl_seconds = 86400;                       // a session block's cluster lifetime
  int rebalance_interval = 30;                               // healthy probes per periodic rebalance
  std::chrono::milliseconds peer_wait_step{1000};            // waitForPeers: one step per "second"
  std::chrono::milliseconds connect_timeout{2000};           // of the node's block-cluster clients
  std::chrono::milliseconds dead_node_probe_interval{5000};  // clients look again at nodes marked dead
  std::chrono::milliseconds domain_refresh_window{10000};    // cluster backends ask the cluster again after this
  std::chrono::milliseconds domain_initial_timeout{30000};   // longest wait for a domain's first image
  std::chrono::milliseconds write_lease_wait{30000};         // longest wait of a section for a domain's write lease
  std::chrono::milliseconds removal_spread_interval{1000};   // removals are spread to missing nodes this often
  std::chrono::milliseconds push_retry_pause{200};           // first pause after a failed session write
  std::chrono::milliseconds push_retry_pause_max{30000};     // the pause doubles up to this
  // Time stamps of session blocks, the sweep's "now" and the age of cluster backends' images.
  // Must outlive the node.
  const Clock* clock = &Clock::real();
};

}  // namespace ostrel
