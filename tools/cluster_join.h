#pragma once
// `ostrel --cluster <node options> COMMAND`: the command's domain lives in a running node set.
// The run starts a node of its own in this process, joined to the set as a client (it listens
// on a free loopback port, is none of the peers and keeps nothing), points g_Cluster at it and
// opens the domain of --domain with the cluster backend. Before the run reports success the
// node's queued writes are drained and the domain's manifest is read back from the set: a
// change that did not reach the cluster fails the command (exit 1), it never passes for done.
//
// --cluster-wait bounds every wait of the run on the set, joining included: the node's deadline
// is set that many seconds after the run starts to join, and each wait (a node's answer, the
// write lease, the domain's first image, the drain of queued writes) ends by then. A run that
// reaches it fails with what it was waiting for; the run's own work (a person typing a secret,
// a password being hashed) moves the deadline on. A node that does not answer is given up after
// a third of the wait at most (the default connect timeout otherwise), and not waited for again.
// Sessions that a change ends (a user removed, a password changed, members dropped) are ended
// after the change is confirmed in the set; when that follow-up fails the run says the change is
// held and what was not done, and exits 1.
//
// The client key is read from its file, or as the first line of standard input before any
// password the command reads; it is never shown or logged. Reaching a peer that is not on this
// machine without TLS and a client key is refused unless --insecure is given.
//
// Used by one thread, the command's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "node_set.h"

namespace CLI {
class App;
}

namespace ostrel {
class Cluster;
class ClusterSession;
}

namespace ostrel::cli {

class Context;

struct ClusterJoinOptions {
  bool enabled = false;  // --cluster
  NodeSetOptions set;
  int wait = 5;  // seconds the run may wait on the set in all, joining included
  bool insecure = false;
  bool verbose = false;  // the node's and the domain's log lines on standard error

  // Registers --cluster, the node-set options, --cluster-wait, --insecure and --verbose on the
  // top level.
  void addTo(CLI::App& app);
  // The joined node's configuration (client key read now); a UsageError for node options given
  // without --cluster and for an unprotected remote peer.
  ClusterConfig config(Context& ctx) const;
};

// Why the node's set does not answer: the first node's refusal or failure as the block-cluster
// client reports it (authentication refused, a certificate not trusted, not a node, ...); empty
// when some node answers.
std::string whyUnreachable(Cluster& node);
// Fails with "the node set is laid out otherwise: ..." when a node that answers is laid out
// otherwise than node takes the set (another k, m or place in the peer list): such a run would
// store blocks the set never reads back.
void refuseOtherLayout(Cluster& node);

// Before node.init: every wait of node on the set ends by deadline, and a silent node is given
// up after a third of waitSeconds at most (the default connect timeout when that is shorter).
void boundWaits(Cluster& node, std::chrono::steady_clock::time_point deadline, int waitSeconds);
// " (waited the --cluster-wait of N s for the node set)" once deadline has passed, else empty:
// said after a failure, which then came from the bound.
std::string waitedNote(std::chrono::steady_clock::time_point deadline, int waitSeconds);

// The in-process node of one run. The constructor sets the node's deadline waitSeconds ahead,
// starts it and waits for the set; g_Cluster names it until the destructor, which puts back what
// g_Cluster named before (the demo runs commands beside nodes of its own) and stops the node.
class JoinedNode {
 public:
  // With verbose, the node's and the domain's log lines go to standard error; otherwise the
  // command's one error line says what failed.
  JoinedNode(const ClusterConfig& cfg, int waitSeconds, bool verbose = false);
  ~JoinedNode();
  JoinedNode(const JoinedNode&) = delete;
  JoinedNode& operator=(const JoinedNode&) = delete;

  // Waits until the node's queued writes are written; fails when the set could not take them.
  void drain();
  // Ends, in the set, the sessions of the users whose rights a change of this run took away
  // (their ending is held back until the change is confirmed) and waits until the removals are
  // written. Empty when all went well, else what was not done.
  std::string endHeldBackSessions();
  // " (... --cluster-wait of N s ...)" once the deadline has passed, else empty: said after a
  // failure, which then came from the bound.
  std::string lateNote() const;
  // Moves the deadline on by time the run spent on its own work (not waiting on the set).
  void extendDeadline(std::chrono::steady_clock::duration spent);
  std::chrono::steady_clock::time_point deadline() const;
  // The revision in the header of the domain manifest the set holds in group groupId now; -1
  // when the set holds none. Fails when the set cannot be read.
  long long storedRevision(uint64_t groupId);
  // Reads domain `name` (group groupId) from the set once; fails with "domain NAME cannot be
  // read: WHY" when the set cannot give its newest image, so that an unreadable domain never
  // passes for an empty one.
  void checkReadable(const std::string& name, uint64_t groupId);

 private:
  std::unique_ptr<Cluster> _node;
  // The set's sessions as a session manager of this process: a change that takes a user's
  // rights away (removed, password or name changed, group members changed) ends the user's
  // sessions in the set too, as it does in every manager a host holds.
  class HeldBackSessions;
  std::unique_ptr<HeldBackSessions> _sessions;
  Cluster* _previous = nullptr;
  size_t _k = 0;
  int _wait = 0;
};

}  // namespace ostrel::cli
