#pragma once
// The state behind quarnet::client and the helpers its operations share. Configuration (k, m,
// nodes, coding matrix) is fixed at construction; the local node, the dead flags and the timeouts
// change under their own locks or as atomics, so every operation may run on any thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quarnet.h"
#include "quarnet_erasure.h"
#include "quarnet_link.h"
#include "quarnet_wire.h"

namespace quarnet {

// One rebalance in this many (the first included) checks every block in full.
constexpr uint64_t kFullInventoryEvery = 8;
// Capacity of the frame buffers a client keeps for its next writes.
constexpr size_t kKeptFrameBytes = size_t{8} << 20;

class client_impl {
 public:
  client_impl(size_t k, size_t m, std::vector<client::node_info> nodes, client::credentials creds);
  ~client_impl();

  struct local_view {
    size_t index = SIZE_MAX;
    std::shared_ptr<block_store> store;
  };
  local_view local() const;
  void set_local(size_t index, std::shared_ptr<block_store> store);

  // Block index that node `node` holds of group `group_id`, or n when it holds none.
  size_t index_on(uint64_t group_id, size_t node) const;
  size_t node_of(uint64_t group_id, size_t index) const;
  bool is_dead(size_t node) const { return dead_[node].load(); }
  // tell: the client found this itself (the node observer hears of a change).
  void set_alive(size_t node, bool tell = true);
  void mark_dead(size_t node, bool tell = true);
  void set_observer(std::function<void(size_t, bool)> fn);
  void set_probe_interval(std::chrono::milliseconds interval);
  detail::link_settings settings() const;
  // Runs the batch through the pool with the current timeouts. A node that did not answer is
  // marked dead at once: later operations skip it, without paying its timeout again, until the
  // background probe (or a status probe) sees it answer.
  void run(std::vector<detail::exchange>& batch);
  // Sends request to every node of nodes but this process's own, for which local(store) is
  // called instead (the same operation on the local store), and runs the batch; returns the
  // remote exchanges with their answers.
  template <class Local>
  std::vector<detail::exchange> run_on(const std::vector<size_t>& nodes, const std::vector<uint8_t>& request,
                                       Local local) {
    const local_view here = this->local();
    std::vector<detail::exchange> batch;
    for (size_t node : nodes) {
      if (node == here.index) {
        local(*here.store);
        continue;
      }
      detail::exchange x;
      x.node = node;
      x.request = request;
      batch.push_back(std::move(x));
    }
    run(batch);
    return batch;
  }
  std::string node_name(size_t node) const;

  // The newest write of a group that has k valid blocks, decoded.
  struct group_read {
    bool seen = false;       // blocks exist on enough nodes that a whole write may be among them
    bool decoded = false;
    bool tombstone = false;  // the decoded write is a removal (data is empty)
    uint64_t generation = 0;
    std::vector<uint8_t> data;
    std::string problem;     // why nothing was decoded although blocks exist or nodes failed
  };
  group_read read_group(uint64_t group_id);
  // All n blocks of a string as frames of PUT requests, sealed with `generation`. The frames
  // are built in buffers that earlier writes handed back (keep_frames) when there are some.
  // A conditional write's frames carry its base (mode 2) when `base` is given.
  std::vector<std::vector<uint8_t>> encode_put_frames(uint64_t group_id, const uint8_t* data, size_t len,
                                                      uint64_t generation, bool rebuilt, bool tombstone,
                                                      const uint64_t* base = nullptr);
  // Hands a write's frame buffers back for the next write, so that a stream of large writes
  // does not allocate and fault in its frames anew each time. At most kKeptFrameBytes are kept.
  void keep_frames(std::vector<std::vector<uint8_t>>& frames, std::vector<detail::exchange>& batch);
  // A whole write (a string, or a removal): blocks to every node, then the commit to those that
  // took them. Throws unless k nodes took and committed it. With `base`, the write is
  // conditional (see client::store_if): it needs quorum() nodes, and returns 0 when it lost to
  // another write. Returns the write's generation.
  uint64_t write_group(uint64_t group_id, const uint8_t* data, size_t len, bool tombstone,
                       const uint64_t* base = nullptr);
  // Tells the nodes that a conditional write of `generation` lost (withdraw_write).
  void withdraw(uint64_t group_id, uint64_t generation, const std::vector<size_t>& nodes);
  // Nodes of a group that a conditional write or a group lease needs: a majority of the n that
  // hold it, and never fewer than k, so that two such writes always share a node.
  size_t quorum() const { return std::max(k, n / 2 + 1); }

  const size_t k;
  const size_t m;
  const size_t n;            // k + m
  const size_t node_count;   // N >= n
  const detail::reed_solomon code;
  detail::link_pool pool;
  std::array<uint8_t, detail::kOwnerSize> owner{};

  std::atomic<int64_t> connect_timeout_ms{2000};
  std::atomic<int64_t> io_timeout_ms{30000};
  std::atomic<std::chrono::steady_clock::time_point> deadline{std::chrono::steady_clock::time_point::max()};
  std::atomic<int64_t> probe_interval_ms{5000};
  std::atomic<uint32_t> scrub_lease_slice_s{10};  // one grant of the cluster-wide lease
  std::atomic<uint64_t> rebalances{0};  // rebalance calls so far (every few read blocks in full)

  // The cluster-wide lease: taken in short slices and renewed by a keeper thread while it is
  // held, so that a holder that dies blocks the others for one slice, not the whole hold.
  bool take_scrub_lease(uint32_t seconds);
  void drop_scrub_lease();
  void keep_scrub_lease(std::chrono::steady_clock::time_point until);
  void stop_scrub_keeper();

 private:
  void probe_loop();

  mutable std::mutex local_mutex_;
  local_view local_;  // guarded by local_mutex_

  std::unique_ptr<std::atomic<bool>[]> dead_;
  void notify(size_t node, bool answering);
  std::mutex observer_mutex_;
  std::function<void(size_t, bool)> observer_;  // guarded by observer_mutex_

  std::mutex kept_frames_mutex_;
  std::vector<std::vector<uint8_t>> kept_frames_;  // guarded by kept_frames_mutex_
  size_t kept_frame_bytes_ = 0;                    // guarded by kept_frames_mutex_: their capacity

  std::mutex keeper_mutex_;
  std::condition_variable keeper_cv_;
  bool keeper_stop_ = false;  // guarded by keeper_mutex_
  std::thread keeper_;        // guarded by keeper_mutex_ (started and joined under it)

  std::mutex prober_mutex_;
  std::condition_variable prober_cv_;
  bool prober_stop_ = false;  // guarded by prober_mutex_
  std::thread prober_;        // started by the first mark_dead, under prober_mutex_
};

// Request frames of the client.
std::vector<uint8_t> request_frame(uint8_t op);
std::vector<uint8_t> request_frame(uint8_t op, uint64_t group_id);
std::vector<uint8_t> get_frame(uint64_t group_id, uint32_t index, uint8_t mode);
// COMMIT and PURGE: a group and a generation.
std::vector<uint8_t> generation_frame(uint8_t op, uint64_t group_id, uint64_t generation);
std::vector<uint8_t> lease_frame(uint8_t op, const std::array<uint8_t, detail::kOwnerSize>& owner, uint32_t seconds);

}  // namespace quarnet
