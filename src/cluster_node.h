#pragma once
// Cluster: one node of the block cluster living inside a process. It owns the node's durable
// block store and memory session store, the interceptor its block server serves, the block
// server, four block-cluster clients (when peers are configured) and four threads:
//
//   | thread                   | body                 | rhythm                                |
//   |--------------------------|----------------------|---------------------------------------|
//   | server_thread_           | server_loop          | until stopped, or the server fails    |
//   | health_monitor_thread_   | health_monitor_loop  | 10 s healthy, 3 s degraded/critical   |
//   | push_worker_thread_      | push_worker_loop     | on a push, at least every 5 s         |
//   | session_cleanup_thread_  | session_cleanup_loop | every 300 s                           |
//
// plus short tasks the health monitor starts (recovery scrub, periodic rebalance). Those tasks
// are tracked in tasks_ and joined by stop(), and stop() also waits for the background
// retrieves cluster backends run on its read client, so no thread outlives the node. The rhythms are
// those of ClusterTiming; the defaults are the deployment's values.
//
// The four clients share what they learn of the nodes: a node that one of them finds silent is
// skipped by all of them, and one that answers a probe again is asked by all, so a node that is
// down (or paused) costs the node one connect timeout, not one per client and operation.
//
// Locks, each held only for its short step and never while another of them is taken, except
// where noted: push_mutex_ guards both push queues (never held over a network call);
// monitor_mutex_ serves the timed waits of the health monitor and of the sweep; scrub_mutex_
// is held for a whole scrub or periodic rebalance (taken with try-to-lock, never waited for),
// and the cluster-wide scrub lock is taken inside it; tasks_mutex_ guards tasks_; layout_mutex_ guards the kept layout answers (taken inside a
// client's node observer, never held over a client call); log_mutex_ serialises log lines
// (taken last, inside any other). The flags are atomics read from any thread.
//
// Calling order: construct, setTiming (optional), init once, start, waitForPeers (optional),
// use, stop, destroy; init and start run on the host's thread alone. Every other public
// operation may be called from any thread. The process-wide g_Cluster is set and cleared by the
// host, never by the library.
//
// Crash behaviour: the node keeps nothing durable of its own. Sessions live in memory stores;
// a durable store may keep leftover session groups after a crash, which the next start purges,
// except groups that hold a removal: those the node keeps and spreads, so that a logout is
// never undone by a restart. Queued pushes not yet written are lost with the process; a push is
// acknowledged only once the worker has written it (pendingSessionPushes() falls to 0). A
// failed session write is tried again, after pauses that double up to push_retry_pause_max, for
// as long as the session lives; the queue is bounded and a dropped write is logged and counted.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_config.h"
#include "data_op_block.h"
#include "ostrel_uuid.h"
#include "quarnet.h"
#include "session.h"
#include "session_block.h"
#include "session_intercepting_store.h"

namespace ostrel {

class Cluster {
 public:
  struct ScrubResult {
    size_t groups_checked = 0;
    size_t groups_repaired = 0;
    size_t groups_failed = 0;
  };
  // One queued session write.
  struct PendingPush {
    std::vector<unsigned char> data;  // the session block
    uint64_t sid_gid = 0;             // sidGroupId of the session
    int retries = 0;                  // failed attempts so far
    // Not sent again before this instant (on the node's steady clock): a failed write waits a
    // pause that doubles with each failure. The default is "at once".
    std::chrono::steady_clock::time_point due{};
    // Unix seconds after which the session is past its lifetime and the write is given up;
    // 0: set when queued. An entry with empty data removes the group (a removal that failed
    // when it was asked for, retried like a write).
    int64_t expires_at = 0;
  };
  // One queued domain-data write or removal; while queued, the latest request for a group wins.
  struct PendingDataPush {
    uint64_t dgid = 0;
    std::vector<unsigned char> buf;  // empty for a removal
    bool is_remove = false;
    int retries = 0;
  };
  // One session found in the cluster.
  struct SessionInfo {
    uuid sid;
    uuid uid;
    uuid did;
    std::vector<uuid> members;
    std::string username;
    std::vector<std::pair<uuid, bool>> gpo_results;
    int64_t created_at = 0;
  };
  static constexpr int64_t SESSION_TTL_SECONDS = 86400;
  // What a read of one session by id found: its block; no live session of that id (never
  // written, removed, or past its lifetime); or no answer (too few nodes, a damaged group).
  enum class SessionLookup { found, absent, unreadable };
  // Most session writes kept waiting; one more drops the oldest (logged and counted).
  static constexpr size_t kMaxPendingSessionPushes = 100000;
  // Most removals a node keeps spreading at once; one more drops the oldest (rebalance still
  // spreads it later).
  static constexpr size_t kMaxPendingRemovals = 100000;

  Cluster();
  ~Cluster();  // stop(), then the members in reverse order
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Before init: the node's rhythms and clock.
  void setTiming(const ClusterTiming& timing) { timing_ = timing; }
  const ClusterTiming& timing() const { return timing_; }
  // Before start: every log line of this node is also handed to fn (tests watch for events), on
  // the thread that logs and outside the log lock, so fn may be called from several threads.
  void setLogObserver(std::function<void(const std::string&)> fn) { log_observer_ = std::move(fn); }
  // Before init: false keeps the node's lines off standard error (a command that joins a set
  // says what went wrong in one line of its own; the observer still sees every line).
  void setLogToStandardError(bool on) { log_to_stderr_ = on; }

  void init(const ClusterConfig& cfg);
  void start();
  void stop();

  bool isRunning() const { return running_.load(); }
  bool isDegraded() const { return degraded_.load(); }
  bool isCritical() const { return critical_.load(); }
  uint64_t getRecoveryEpoch() const { return recovery_epoch_.load(); }

  // Probes the cluster once per step (a second by default) until k nodes answer, timeout_s
  // steps passed or the deadline came; returns the most nodes seen online. Nodes the clients
  // found silent moments ago (at init) are not waited for again by the first probe.
  size_t waitForPeers(int timeout_s);
  // Whether the nodes that answer are laid out as this node takes them (the same k, m and count
  // of nodes, each at its place in the peer list); false, with why naming the first that is
  // not. A process with another k, m or peer order than the set's would store blocks no node
  // of the set reads back: a caller refuses to go on. This node tells its own layout to those
  // who ask, and its scrub and rebalance write nothing while the set disagrees with it.
  bool checkLayout(std::string& why);

  // The end of every wait on the set of this node and of the cluster backends and session
  // managers that use it: the clients' exchanges (a node not heard from by then counts as not
  // answering, without being marked dead), waitForPeers, forceSync, a backend's wait for the
  // write lease and for a domain's first image. For a node that serves one bounded task, such
  // as a command; a host's long-lived node leaves it at time_point::max() (none) and bounds
  // single waits with ClusterTiming. May be called at any time, from any thread.
  void setDeadline(std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point deadline() const { return deadline_.load(); }
  bool pastDeadline() const { return std::chrono::steady_clock::now() >= deadline_.load(); }

  quarnet::block_store& getStore() { return *store_; }
  std::unique_ptr<quarnet::client>& getClient() { return pclient_; }
  std::unique_ptr<quarnet::client>& getReadClient() { return read_client_; }
  std::unique_ptr<quarnet::client>& getSessionReadClient() { return session_read_client_; }

  void setDomainsReady() { domains_ready_.store(true); }
  bool domainsReady() const { return domains_ready_.load(); }
  std::unique_lock<std::mutex> tryScrubLock() { return std::unique_lock<std::mutex>(scrub_mutex_, std::try_to_lock); }
  bool isScrubRunning() const { return scrub_running_.load(); }

  size_t pendingSessionPushes();
  size_t pendingDataPushes();
  // Wakes the push worker, has it try every queued write once more at once (pauses between
  // retries set aside) and waits until both queues are empty, that pass is over, the cluster is
  // critical, the node stops or its deadline comes. True only when the queues drained and no
  // write was dropped since the previous forceSync (or the start).
  bool forceSync();
  // Session writes and data writes dropped since start.
  uint64_t droppedSessionPushes() const { return dropped_sessions_.load(); }
  uint64_t droppedDataPushes() const { return dropped_data_.load(); }

  // Session operations (cluster_push.cc, cluster_sweep.cc).
  void pushSession(const SessionData& sess);
  void queuePush(const SessionData& sess);
  void queueDataPush(uint64_t dgid, std::vector<unsigned char> buf);
  void queueDataRemove(uint64_t dgid);
  void removeSessionBySid(const uuid& sid);
  bool hasSessionBySid(const uuid& sid);
  bool fetchSessionLocalBySid(const uuid& session_id, uuid& sid, uuid& uid, uuid& did, std::vector<uuid>& members,
                              std::string& username, std::vector<std::pair<uuid, bool>>& gpo_results);
  bool fetchSessionBySid(const uuid& session_id, uuid& sid, uuid& uid, uuid& did, std::vector<uuid>& members,
                         std::string& username, std::vector<std::pair<uuid, bool>>& gpo_results);
  void listAllSessions(std::vector<SessionInfo>& out);
  // Reads one session by id, created_at included. A block past its lifetime (created_at more
  // than the session lifetime ago) is absent, as the sweep would have removed it.
  // When the set gave no answer, problem (if given) says why.
  SessionLookup lookupSession(const uuid& session_id, SessionInfo& info, std::string* problem = nullptr);
  // The same as listAllSessions, but whole or not at all: throws when too few nodes list their
  // groups for every session to be among them, or when a listed group cannot be read (it may
  // hold a session), instead of returning what it found. Nodes the clients know to be silent
  // are not waited for unless too few others answer.
  void listLiveSessions(std::vector<SessionInfo>& out);

  // Removals (cluster_removals.cc). A removal reaches at least k nodes when its call returns;
  // a node that was away (paused, restarting) still holds the older write. Every node therefore
  // keeps the removals it learns of (its own, those written to it by any client of the set,
  // and those its durable store held at start) and spreads each to the nodes that missed it,
  // about once per removal_spread_interval, until every node holds it. Until then an older
  // copy cannot read as whole again unless a second node loses the removal meanwhile.
  void noteRemoval(uint64_t gid);
  size_t pendingRemovals();
  // One spreading pass on the caller's thread; returns how many removals are still pending.
  size_t spreadRemovals();
  // Publishes one data operation as a data operation block, stored synchronously with the data
  // client under the block's own group id (cluster_replicate.cc). A failed store is logged as
  // "Cluster replicate failed: " and its reason, never thrown; records stay untouched. A node
  // without peers does nothing.
  void replicateOp(OpType op, const std::string& domain, const uuid& uid, int dataType, const AuthData* records);

  // Checks the placement of the known domain groups and repairs them (cluster_scrub.cc).
  ScrubResult scrub();

  // This node's index in peers; -1 when it did not find itself.
  int selfIndex() const { return self_idx_; }
  // Runs one sweep pass now, on the caller's thread (the sweep thread runs the same pass).
  size_t sweepExpiredSessions();

 private:
  friend class ClusterTestPeer;  // tests drive single worker steps

  void server_loop();
  void health_monitor_loop();
  void push_worker_loop();
  void session_cleanup_loop();

  // Clears running_ and wakes every thread that waits.
  void stopRunning();
  // One line on standard error (and to the observer).
  void log(const std::string& line);
  void purgeLeftoverSessionGroups();
  // Whether the durable store holds a removal block of the group.
  bool durableRemovalHeld(uint64_t gid);
  std::set<uint64_t> listAllGroups();
  bool readSessionGroup(uint64_t gid, std::vector<unsigned char>& block, bool rethrow);
  // gid is a session group: marks it in the interceptor and moves the blocks peers left in the
  // durable store before it was marked into the session store. Nothing happens for a group the
  // durable store holds no block of, so ids that name nothing are never marked.
  void adoptSessionGroup(uint64_t gid);
  // Health monitor steps (cluster_health.cc).
  bool probeLocalStore();
  void healthProbe(int& healthy_cycles, bool first);
  void reviveAnsweringNodes(const quarnet::client::cluster_health& status);
  void startTask(void (Cluster::*body)());
  void recoveryScrubTask();
  void rebalanceTask();
  void joinTasks();
  // Push worker steps (cluster_push.cc).
  void sendSessionBatch(std::deque<PendingPush>& batch);
  void sendDataBatch(std::deque<PendingDataPush>& batch);
  // Appends a session entry, dropping the oldest when the queue is full; with push_mutex_ held.
  void enqueueSessionEntry(PendingPush entry);
  void dropSession(const PendingPush& entry, const std::string& why);
  // Domain groups this process knows; empty until cluster-backed domains register.
  std::set<uint64_t> knownDomainGroupIds();
  size_t n() const { return cfg_.data_blocks + cfg_.parity_blocks; }

  ClusterConfig cfg_;
  std::atomic<bool> running_{false};
  std::atomic<bool> degraded_{false};
  std::atomic<bool> critical_{false};
  std::atomic<bool> domains_ready_{false};
  std::atomic<uint64_t> recovery_epoch_{0};
  std::thread server_thread_;
  std::thread health_monitor_thread_;
  std::thread push_worker_thread_;
  std::mutex monitor_mutex_;
  std::condition_variable monitor_cv_;
  std::mutex push_mutex_;
  std::condition_variable push_cv_;
  std::mutex scrub_mutex_;
  std::atomic<bool> scrub_running_{false};
  // Whether the set is laid out as this node takes it, before a scrub or rebalance writes
  // blocks; a complaint is logged when it first comes or changes. A node's layout is fixed
  // while it runs, so its answer is kept and the node asked again only once the clients heard
  // of it (it went silent, answered again, or answered on a new connection: it may have been
  // restarted with another layout); forgetLayout drops the answer.
  bool layoutAgrees();
  void forgetLayout(size_t node);
  std::mutex layout_mutex_;
  std::string layout_complaint_;                        // guarded by layout_mutex_
  std::vector<std::optional<std::string>> layout_answers_;  // guarded by layout_mutex_: per node, "" agrees
  std::vector<uint64_t> layout_forgets_;                // guarded by layout_mutex_: per node, answers dropped
  std::deque<PendingPush> push_queue_;           // guarded by push_mutex_
  std::deque<PendingDataPush> data_push_queue_;  // guarded by push_mutex_
  std::shared_ptr<quarnet::block_store> store_;
  std::shared_ptr<quarnet::memory_block_store> session_store_;
  std::shared_ptr<session_intercepting_store> interceptor_;
  std::shared_ptr<quarnet::auth_store> auth_;
  std::unique_ptr<quarnet::server> server_;
  std::unique_ptr<quarnet::client> pclient_;
  std::unique_ptr<quarnet::client> read_client_;
  std::unique_ptr<quarnet::client> session_client_;
  std::unique_ptr<quarnet::client> session_read_client_;
  // The four clients above (null before init), for what is done to each of them alike.
  std::array<quarnet::client*, 4> clients() const {
    return {pclient_.get(), read_client_.get(), session_client_.get(), session_read_client_.get()};
  }
  std::thread session_cleanup_thread_;

  // This implementation's own state.
  ClusterTiming timing_;
  std::atomic<std::chrono::steady_clock::time_point> deadline_{std::chrono::steady_clock::time_point::max()};
  std::function<void(const std::string&)> log_observer_;
  bool log_to_stderr_ = true;
  int self_idx_ = -1;
  size_t peer_count_ = 0;
  std::atomic<uint64_t> worker_passes_{0};  // times the push worker looked at its queues
  std::atomic<uint64_t> dropped_sessions_{0};
  std::atomic<uint64_t> dropped_data_{0};
  uint64_t drops_reported_ = 0;      // guarded by push_mutex_: drops forceSync has reported
  uint64_t batches_done_ = 0;        // guarded by push_mutex_: batches the worker finished
  bool flush_requested_ = false;     // guarded by push_mutex_: forceSync wants every entry tried now
  std::mutex removals_mutex_;
  std::map<uint64_t, uint64_t> removals_;  // guarded by removals_mutex_: group id -> order noted
  uint64_t removal_order_ = 0;             // guarded by removals_mutex_
  std::chrono::steady_clock::time_point last_spread_{};  // sweep thread only
  int batches_in_flight_ = 0;        // guarded by push_mutex_: batches the worker holds
  std::condition_variable drained_cv_;  // with push_mutex_: the worker finished a batch
  std::mutex tasks_mutex_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;  // guarded by tasks_mutex_: scrub and rebalance tasks
  std::mutex log_mutex_;
};

// The node the cluster sessions and cluster backends use; set and cleared by the host.
extern Cluster* g_Cluster;

}  // namespace ostrel
