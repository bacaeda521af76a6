#pragma once
// The client's side of the wire: a pool of open connections per node and the exchange engine,
// which sends one request to each of several nodes and collects their replies in parallel on
// the calling thread (non-blocking sockets and poll), so that a node that does not answer costs
// one connect timeout for the whole batch; only a batch of large requests spreads its exchanges
// over sender threads, where encryption rather than waiting is the cost. New connections are
// made, handshaken and authenticated inside the batch. A pooled connection that turns out to be
// closed before its reply began is replaced by a new one once. link_pool is safe for concurrent
// batches.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarnet.h"
#include "quarnet_connection.h"
#include "quarnet_wire.h"

namespace quarnet::detail {

class tls_context;

struct link_settings {
  std::chrono::milliseconds connect_timeout{2000};  // connect, TLS handshake and authentication
  std::chrono::milliseconds io_timeout{30000};      // a request without progress for this long fails
  // The caller's deadline: every exchange has ended by then, whatever the timeouts above allow.
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
};

// One request to one node and what came back.
struct exchange {
  size_t node = 0;
  std::vector<uint8_t> request;  // a whole frame; empty: only open a connection (for the pool)
  bool fresh = false;            // do not use a pooled connection
  bool answered = false;         // a well-formed reply frame arrived (possibly an error reply)
  frame reply;
  std::string error;             // why nothing was answered
  bool cut = false;              // ended by the caller's deadline, which says nothing of the node
  bool reconnected = false;      // the pooled connection was found closed and a new one made
};

class link_pool {
 public:
  link_pool(std::vector<client::node_info> nodes, client::credentials creds);
  ~link_pool();

  // An explicit trust choice; an empty file means plain TCP. Without one, the process-wide
  // trusted certificates decide.
  void set_tls(const std::string& trusted_cert_file);
  const client::node_info& node(size_t i) const { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }

  // Runs the exchanges; every one ends answered or with an error. A batch of large requests
  // (a write of big blocks) runs each exchange but the first on a sender thread of the pool and
  // the first on the calling thread, so that their encryption runs in parallel; the call returns
  // once every exchange has ended. Sender threads start when first needed and end with the pool.
  void run(std::vector<exchange>& batch, const link_settings& settings);

 private:
  struct job;
  void run_jobs(exchange* batch, size_t count, const link_settings& settings);
  void sender_loop();
  std::unique_ptr<connection> take_idle(size_t node);
  void give_back(size_t node, std::unique_ptr<connection> c);
  std::unique_ptr<connection> open(size_t node, std::string& error);
  bool advance(job& j, const link_settings& settings);
  bool reconnect(job& j, const link_settings& settings);
  void fail(job& j, const std::string& why);
  void cut(job& j);  // the caller's deadline passed
  std::shared_ptr<tls_context> tls(std::string& error);

  std::vector<client::node_info> nodes_;
  client::credentials creds_;

  std::mutex idle_mutex_;
  std::vector<std::vector<std::unique_ptr<connection>>> idle_;  // guarded by idle_mutex_, per node

  std::mutex tls_mutex_;
  bool tls_explicit_ = false;                // guarded by tls_mutex_
  std::string tls_file_;                     // guarded by tls_mutex_
  uint64_t tls_version_ = UINT64_MAX;        // guarded by tls_mutex_: registry version resolved
  std::shared_ptr<tls_context> tls_;         // guarded by tls_mutex_

  std::mutex senders_mutex_;
  std::condition_variable senders_cv_;
  std::deque<std::function<void()>> sends_;  // guarded by senders_mutex_
  std::vector<std::thread> senders_;         // guarded by senders_mutex_; joined by the destructor
  size_t idle_senders_ = 0;                  // guarded by senders_mutex_
  bool senders_stop_ = false;                // guarded by senders_mutex_
};

}  // namespace quarnet::detail
