#pragma once
// quarnet: byte strings stored as erasure-coded groups of blocks over the nodes of a small
// cluster, one group per 64-bit group id.
//
// A client cuts a string into k data blocks, adds m Reed-Solomon parity blocks and sends block i
// of group g to the node that placement names for (g, i); any k valid blocks of one write rebuild
// the string. Every node runs a server in front of its own block store. Node-to-node traffic is
// TLS 1.3 with a certificate the deployment shares, and a client proves knowledge of its key by
// an HMAC challenge when the server requires it.
//
// Block layout, as a block_store holds it (numbers frozen: stores on disk and peers depend on
// them; integers little-endian):
//
//   | offset      | size | meaning                                                        |
//   |-------------|------|----------------------------------------------------------------|
//   | 0           | 3    | magic "QNB"                                                    |
//   | 3           | 1    | layout version, 1                                              |
//   | 4           | 1    | k, data blocks of the group                                    |
//   | 5           | 1    | m, parity blocks of the group                                  |
//   | 6           | 1    | block index (0 .. k-1 data, k .. k+m-1 parity)                 |
//   | 7           | 1    | flags: bit 0 set for a removal (a tombstone, with L = 0); other   |
//   |             |      | bits 0                                                         |
//   | 8           | S    | shard: S = ceil(L / k) bytes; data shard i holds string bytes  |
//   |             |      | [i*S, (i+1)*S), zero padded; so block 0 continues with the     |
//   |             |      | first bytes of the stored string                               |
//   | 8 + S       | 8    | group id                                                       |
//   | 16 + S      | 8    | write generation (see below)                                   |
//   | 24 + S      | 8    | L, length of the stored string                                 |
//   | 32 + S      | 8    | CRC-64/ECMA-182 (reflected) of the whole stored string         |
//   | 40 + S      | 8    | CRC-64/ECMA-182 (reflected) of bytes [0, 40 + S)               |
//
// Placement: with N nodes (N >= k + m), block i of group g lives on node (g mod N + i) mod N, so
// with N = k + m every node holds exactly one block index of every group.
//
// Writes, generations and what a returned call promises:
//
// - Every store or removal of a group is a write with a generation: the wall clock in
//   microseconds times 4096 plus 12 random bits, above every generation this process drew or
//   met before. retrieve never mixes blocks of two generations.
// - A node takes a new write's block only when its generation is above every block it holds of
//   that index; otherwise it answers with the newest generation it holds, and the writer draws a
//   generation above that one and sends the whole write again. So a writer whose clock runs
//   minutes ahead delays no later write: the later writer simply goes above it. A node
//   acknowledges only a block of the write being stored.
// - A write whose blocks k nodes took is committed: the writer tells those nodes, and the call
//   returns once k of them recorded it. Each node keeps, for every block index, two slots: the
//   newest block it was sent and the block of the newest write committed on it. A write that
//   fails half-way therefore never costs the write before it on any node.
// - retrieve decodes the newest write of which k valid blocks are found. It first asks
//   q = max(k, n - k + 1) nodes for their newest blocks: any committed write reached k nodes and
//   so one of those q, and when k of the answers agree on the newest write, nothing newer is
//   whole anywhere. Otherwise it reads both slots of every node.
//   Hence: a store that returned is read until a later store or removal of the group returns;
//   a store that threw leaves the group read as its previous value or as the new one.
//   (With k <= m a read made while nodes are unreachable can only go by the nodes it reaches.)
// - store_if is a compare-and-store: each node takes the block only when its newest write of
//   the group is the one the writer read (and no other such write is under way there), and the
//   write needs a majority of the group's nodes, so two writers built on one read never both
//   succeed. Group leases (take_group_lease) let writers take turns before they read.
// - remove writes a tombstone: a write like any other whose blocks carry no string. A
//   tombstone newer than every other whole write reads as "absent", whatever nodes were away
//   when it was written, and rebalance spreads it to nodes that missed it. Once every node holds
//   it and nothing newer exists, rebalance drops the group on every node (each node only when it
//   holds nothing newer than the tombstone).
// - rebalance restores missing blocks of the newest whole write first and drops misplaced
//   blocks afterwards; a rebuilt block never replaces a newer block on its node.
// How a node lays out its slots and the commit record in its store: quarnet_node_ops.h.
//
// Threads: every class here is safe for concurrent calls from many threads, except that a
// server's run() is called once, on one thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "halvix.h"

namespace quarnet {

// One node's block store: blocks addressed by (group id, store index). A store keeps whatever
// bytes it is given; the checks of the block layout belong to the client and the node. Besides
// block i of a group at store index i, a node keeps a second slot at 0x100 + i and a commit
// record at 0x10000 (see quarnet_node_ops.h), so listings may show those indexes too; block 0 of
// a group is always at store index 0. An implementation that routes calls elsewhere (as a
// session-intercepting store does) routes every call of one group id to one place, so that a
// group's slots and commit record stay together.
class block_store {
 public:
  virtual ~block_store() = default;
  // Replaces the block; true once it is held (durably, for a durable store).
  virtual bool store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) = 0;
  // Fills out with the block; false when there is none.
  virtual bool fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) = 0;
  // Drops every block of the group; false when it held none.
  virtual bool remove_group(uint64_t group_id) = 0;
  virtual std::vector<uint32_t> list_blocks(uint64_t group_id) = 0;
  virtual uint32_t total_blocks() = 0;
  virtual uint32_t total_groups() = 0;
  // Group ids in ascending order.
  virtual std::vector<uint64_t> list_groups() = 0;
  // Compacts the store; the default has nothing to compact.
  virtual bool vacuum() { return true; }
  // Fills out with the first `head` and the last `tail` bytes of the block (all of it when it
  // is shorter than head + tail) and sets size to the block's length; false when there is none.
  // Lets a node read a block's prefix and trailer without copying its shard. The default goes
  // through fetch(); a store that can read parts of a value overrides it, and a store that
  // routes calls by group id routes this one like fetch() (or keeps the default, which does).
  virtual bool fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail, std::vector<uint8_t>& out,
                          size_t& size);
};

// Volatile store in process memory. Readers share a lock, writers take it alone, for no more
// than the swap of a block: a block is copied before and a replaced one freed after. The buffer
// of the last large block replaced is kept for the next large store, so that a stream of large
// writes neither allocates nor faults in its blocks.
class memory_block_store : public block_store {
 public:
  memory_block_store() = default;
  bool store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) override;
  bool fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) override;
  bool remove_group(uint64_t group_id) override;
  std::vector<uint32_t> list_blocks(uint64_t group_id) override;
  uint32_t total_blocks() override;
  uint32_t total_groups() override;
  std::vector<uint64_t> list_groups() override;
  bool fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail, std::vector<uint8_t>& out,
                  size_t& size) override;

 private:
  std::shared_mutex groups_mutex_;
  std::map<uint64_t, std::map<uint32_t, std::vector<uint8_t>>> groups_;  // guarded by groups_mutex_
  std::mutex spare_mutex_;
  std::vector<uint8_t> spare_;  // guarded by spare_mutex_: a replaced block's buffer, for reuse
};

// Durable store in one LMDB file at `path`, or in "quarnet-blocks.mdb" inside `path` when that is
// an existing directory (the lock file is the file's name followed by "-lock"). A block
// whose store() returned true was committed and synced: it survives kill -9 and power loss.
// A crash at any instant leaves the last committed state; vacuum() writes a compacted copy beside
// the file ("<path>.compact"), syncs it and renames it over the file, so a crash leaves either the
// old or the new file, and a stale copy is deleted at the next open.
// `max_size_mib` bounds the file (0: 65536 MiB); a full store refuses writes.
// LMDB allows one open environment per file and process: several stores in one process need
// distinct paths, and opening a path that is already open here throws std::runtime_error, as does
// a file that is not a valid store. One process at a time: while a store is open its file's
// "<path>.owner" is locked (flock), and an open from another process throws ("in use by another
// process"), so that no second process compacts and renames a new file under a live one. The
// files are created readable and writable by their owner only (0600): they hold what nodes keep. Calls run concurrently. Writes that arrive while another
// commits are committed together, as one transaction with one sync, and each returns once its
// batch is durable. total_groups() answers from a count kept by each commit (rebuilt at open).
// vacuum() copies while reads and writes go on and takes the store alone only for the swap; a
// write that landed after the copy began makes it copy again (the last try copies alone).
class file_block_store : public block_store {
 public:
  file_block_store(const std::string& path, uint64_t max_size_mib = 0);
  ~file_block_store() override;
  file_block_store(const file_block_store&) = delete;
  file_block_store& operator=(const file_block_store&) = delete;

  bool store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) override;
  bool fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) override;
  bool remove_group(uint64_t group_id) override;
  std::vector<uint32_t> list_blocks(uint64_t group_id) override;
  uint32_t total_blocks() override;
  uint32_t total_groups() override;
  std::vector<uint64_t> list_groups() override;
  bool vacuum() override;
  bool fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail, std::vector<uint8_t>& out,
                  size_t& size) override;

 private:
  struct env;
  std::unique_ptr<env> env_;
};

// Credentials a server accepts: client name to shared key. Thread-safe.
class auth_store {
 public:
  void add_client(const std::string& name, const std::string& key);
  // The key of a client; false when the name is unknown.
  bool find_key(const std::string& name, std::string& key) const;
  bool empty() const;

 private:
  mutable std::mutex clients_mutex_;
  std::map<std::string, std::string> clients_;  // guarded by clients_mutex_
};

// Trusts a certificate (PEM file) for the TLS connections of clients in this process. A server
// constructed with a certificate trusts it this way by itself, so the nodes of a deployment that
// share one certificate reach each other over TLS without more set-up. A client uses TLS as soon
// as one certificate is trusted (or client::set_tls was called), plain TCP otherwise.
void trust_certificate(const std::string& cert_file);

class client_impl;
class server_impl;

// The cluster as seen by one caller: k data and m parity blocks per group over `nodes` (a node's
// index is its position). Connections are pooled per node and reused. Operations ask nodes in
// parallel, so a node that does not answer costs at most one connect timeout per operation.
// Failures reach the caller as halvix::NetException (network, too few nodes) or
// std::invalid_argument (bad arguments). Every operation may be called from many threads at once.
class client {
 public:
  struct node_info {
    std::string address;
    int port = 0;
  };
  struct credentials {
    std::string client_name;   // empty: no authentication
    std::vector<uint8_t> key;
  };
  // A node that answered a status probe; converts to its index.
  struct node_status {
    uint32_t index = 0;
    uint32_t total_blocks = 0;
    uint32_t total_groups = 0;
    operator uint32_t() const { return index; }
  };
  struct cluster_health {
    size_t nodes_total = 0;                // node indices 0 .. nodes_total-1
    size_t nodes_online = 0;
    std::vector<node_status> node_statuses;  // the nodes that answered, by index
  };
  struct rebalance_result {
    size_t rebalanced = 0;      // groups whose blocks were moved or restored
    size_t groups_checked = 0;
    size_t groups_failed = 0;   // groups that needed work and could not be rebuilt
  };

  // Throws std::invalid_argument unless 1 <= k, k + m <= 255 and nodes.size() >= k + m.
  client(size_t k, size_t m, std::vector<node_info> nodes, credentials creds = {});
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Node `index` is this process: its blocks are read and written in `store` directly, and it is
  // never marked dead.
  void set_local_node(size_t index, std::shared_ptr<block_store> store);
  // Opens a connection to every node now; failures are ignored.
  void warmup();

  // The string becomes the group's whole content. Sends all blocks in parallel, then commits
  // the write on the nodes that took them; returns once k nodes took and committed it, else
  // throws saying how many did. When a node holds a newer write (a writer whose clock runs
  // ahead, or one under way), the write goes again above it. Throws std::invalid_argument for a
  // string whose blocks would exceed 64 MiB each.
  void store(uint64_t group_id, const uint8_t* data, size_t len);
  void store(uint64_t group_id, const std::vector<uint8_t>& data) { store(group_id, data.data(), data.size()); }
  // The stored string, decoded from the newest write with k valid blocks; empty when that write
  // is a removal, when no node holds the group, or when fewer than k nodes hold blocks of it.
  // Throws when no whole write is left although k nodes hold blocks, or when so many nodes do
  // not answer that the group may be among them.
  std::vector<uint8_t> retrieve(uint64_t group_id);
  // The same, and the generation of the write read (0 when no node holds the group), which a
  // later store_if names as its base. A removal reads as empty with its own generation.
  std::vector<uint8_t> retrieve(uint64_t group_id, uint64_t& generation);
  // Compare-and-store: the string becomes the group's content only when the group's newest
  // write is still the one of generation `base` (0: the group never held one). Each node decides
  // for its own block under the group's write lock, and the write needs quorum nodes (a majority
  // of the group's n nodes, at least k), so two writers built on one base never both succeed.
  // Returns the new write's generation, or 0 when another write came first (read again, build
  // anew). Throws when too few nodes answer to decide; such a write may or may not be read later.
  uint64_t store_if(uint64_t group_id, const uint8_t* data, size_t len, uint64_t base);
  // A lease on one group, granted by a majority of the group's nodes for `ttl` on each node's own
  // clock; writers that take it before reading serialise their read-change-store steps. Taking it
  // again while holding it renews it. False (and nothing held) when no majority granted it. The
  // lease only orders writers; store_if is what keeps a writer whose lease lapsed from winning.
  using lease_owner = std::array<uint8_t, 16>;
  bool take_group_lease(uint64_t group_id, const lease_owner& owner, std::chrono::milliseconds ttl);
  void drop_group_lease(uint64_t group_id, const lease_owner& owner);
  // Removes the group: a tombstone write, acknowledged and committed like a store (the group
  // then reads as absent whatever nodes were away); throws when fewer than k nodes took it.
  void remove(uint64_t group_id);

  // Probes every node in parallel (the local node always answers). Throws when none answered.
  // With skip_dead, nodes marked dead are counted offline without being asked, so that a node
  // already found silent costs no timeout (and is not seen again should it answer now).
  cluster_health get_cluster_status(bool skip_dead = false);
  // Asks every node not marked dead how its set is laid out and compares that with this
  // client's: the same data and parity blocks, the same count of nodes, and the node at the
  // place this client's list gives it. False, with why naming the first node that differs, when
  // one does: a client with another k, m or peer order would write blocks no one else reads. A
  // node that does not answer, was not told its layout, or is of a build that does not know the
  // question is not held against it.
  bool check_layout(std::string& why);
  // One node's answer to that question.
  struct layout_answer {
    size_t node = 0;
    std::string otherwise;  // empty: laid out as this client takes it (or it was not told); else how not
  };
  // Asks those of `nodes` that are not marked dead (this process's own node is not asked): one
  // answer per node that answered, in the order of `nodes`. A node's layout is fixed while it
  // runs, so a caller may keep the answers until the node observer hears of the node again.
  std::vector<layout_answer> ask_layout(const std::vector<size_t>& nodes);
  // Replaces out with the node's group ids; false when the node cannot be asked.
  bool list_groups_on_node(size_t index, std::vector<uint64_t>& out);
  // Skips the node in data operations until a probe sees it answer again (get_cluster_status,
  // or the client's own probe of dead nodes every probe interval).
  void mark_node_dead(size_t index);
  // Asks the node again in data operations (it answered another client's probe, say).
  void mark_node_alive(size_t index);
  // fn(index, answering) is called whenever this client changes its own view of a node: it
  // marked the node dead because it did not answer, or alive because it answered a probe (not
  // for mark_node_dead and mark_node_alive); and with answering true when the node had closed
  // this client's pooled connection and answered on a new one (it may have been restarted). It runs on the thread of the operation, with a
  // lock of this client held that set_node_observer also takes, so once set_node_observer has
  // returned no earlier fn runs any more. fn must not call set_node_observer of this client.
  void set_node_observer(std::function<void(size_t, bool)> fn);
  // Puts every block where placement wants it, with the generation of the group's newest whole
  // write: missing blocks are written first, misplaced ones dropped after, never a newer block.
  // A removal that every node holds is dropped with its group everywhere. Nodes answer from their
  // blocks' prefixes and trailers; the first call and every eighth after it have them read every
  // block in full as well, so that a shard damaged at rest counts as missing and is rebuilt.
  rebalance_result rebalance();
  // Rebuilds the blocks of the group's newest whole write on the nodes that lack them, sealed
  // with that write's generation: nothing is removed first, and a node that holds a newer block
  // keeps it, so a write made meanwhile wins. Returns how many nodes took a block (0 for a
  // removal, which rebalance spreads). Throws when no whole write can be read or a node refused
  // its block.
  size_t repair_group(uint64_t group_id);
  // Spreads a removal to the nodes that missed it (a node that was away when it was written):
  // when the group's newest whole write is a removal, its blocks go, sealed with its own
  // generation as rebalance restores them, to every node placement names; a node that holds it,
  // or anything newer, keeps what it holds. Safe for any group, as it writes nothing new. True
  // when nothing is left to spread (every such node holds the removal now, or the newest whole
  // write is no removal); false while a node is unreachable or refused. Throws when no whole
  // write can be read.
  bool spread_removal(uint64_t group_id);
  // Compacts the store of every node; true when every node asked reported success.
  bool vacuum_all_nodes();

  // Cluster-wide lease lock: taken when a majority of nodes grant it to this client, and held for
  // at most `seconds` or until released. Nodes grant it in slices of a few seconds that the
  // client renews while it holds the lock, so a holder that dies blocks the others for one slice
  // only. Taking it again while holding it renews the lease.
  bool try_scrub_lock(uint32_t seconds);
  void release_scrub_lock();
  // The group in which nodes keep the lease.
  uint64_t scrub_lock_group_id() const;

  // Tuning; the defaults suit a deployment. An empty file means plain TCP.
  void set_tls(const std::string& trusted_cert_file);
  void set_connect_timeout(std::chrono::milliseconds timeout);   // default 2 s
  void set_io_timeout(std::chrono::milliseconds timeout);        // default 30 s without progress
  // Every exchange ends by this instant at the latest, whatever the timeouts allow; a node not
  // heard from by then is not marked dead (the time ran out, not the node). Default: none.
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  void set_probe_interval(std::chrono::milliseconds interval);   // default 5 s
  void set_scrub_lease_slice(std::chrono::seconds slice);        // default 10 s, at least 1 s

 private:
  std::unique_ptr<client_impl> impl_;
};

// One node's server: serves `store` to clients over TLS (plain TCP when no certificate is
// configured, with one warning on standard error that says so). Each connection gets a thread.
// A new connection first has handshake_timeout in total for the TLS handshake and, when
// require_auth is set, for the HMAC challenge; until then it is unauthenticated. At most
// max_unauthenticated of those are kept: one more pushes out the oldest, so connections that
// never authenticate cannot keep a client out. Authenticated connections are at most
// max_connections; further ones wait in the listen backlog until one ends. An authenticated
// connection may idle for idle_timeout between requests; a request, from its first byte to the
// last byte of its reply, has request_timeout in total. A frame's buffer grows with the bytes
// that arrived, and all connections together buffer at most max_buffered_bytes beyond a small
// allowance each: a connection that would pass it is closed, the others go on. A malformed frame
// closes its connection only. Before authentication frames are bounded to a few hundred bytes.
// Failures of a connection are logged on standard error with the prefix "quarnet server: ".
// The thread that runs run() must have returned before the server is destroyed.
class server {
 public:
  struct config {
    std::string bind_address = "127.0.0.1";  // loopback unless told otherwise
    int port = 4433;                 // 0: any free port (see listening_port)
    std::string cert_file;
    std::string key_file;
    size_t max_connections = 64;     // authenticated connections served at once
    bool require_auth = false;
    int startup_peer_wait_secs = 0;  // run() first waits this long at most for the peer status
                                     // callback to report every peer online
    size_t max_unauthenticated = 16;
    std::chrono::milliseconds handshake_timeout{5000};
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::milliseconds idle_timeout{300000};
    size_t max_buffered_bytes = size_t{512} << 20;
  };
  // Returns (peers online, peers total); the server reports them in its status answers.
  using peer_status_fn = std::function<std::pair<uint32_t, uint32_t>()>;

  server(config cfg, std::shared_ptr<block_store> store, std::shared_ptr<auth_store> auth);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  void set_peer_status_callback(peer_status_fn fn);
  // How this node sits in its set, told to clients that ask (client::check_layout): until it is
  // set the node says it does not know.
  void set_layout(size_t data_blocks, size_t parity_blocks, size_t index, size_t nodes);
  // Serves until stop(); returns within a second of it. Throws halvix::NetException when the
  // address cannot be bound (a port in use) and std::runtime_error when the certificate or key
  // cannot be loaded.
  void run();
  void stop();
  // The bound port once run() listens, 0 before.
  int listening_port() const;
  // Waits until run() listens or has failed; true when it listens.
  bool wait_until_listening(std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<server_impl> impl_;
};

}  // namespace quarnet
