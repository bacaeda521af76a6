// quarnet::client: construction, placement, dead nodes and their prober, and the data path
// (store, retrieve, remove).

#include <openssl/rand.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <span>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "quarnet_block_layout.h"
#include "quarnet_client_impl.h"
#include "quarnet_node_ops.h"

namespace quarnet {

using namespace detail;

std::vector<uint8_t> request_frame(uint8_t op) { return frame_builder(op).finish(); }

std::vector<uint8_t> request_frame(uint8_t op, uint64_t group_id) {
  frame_builder b(op);
  b.put_u64(group_id);
  return b.finish();
}

std::vector<uint8_t> get_frame(uint64_t group_id, uint32_t index, uint8_t mode) {
  frame_builder b(op_get, kStatusOk, 13);
  b.put_u64(group_id);
  b.put_u32(index);
  b.put_u8(mode);
  return b.finish();
}

std::vector<uint8_t> generation_frame(uint8_t op, uint64_t group_id, uint64_t generation) {
  frame_builder b(op);
  b.put_u64(group_id);
  b.put_u64(generation);
  return b.finish();
}

std::vector<uint8_t> lease_frame(uint8_t op, const std::array<uint8_t, kOwnerSize>& owner, uint32_t seconds) {
  frame_builder b(op);
  b.put_bytes(owner.data(), owner.size());
  if (op == op_lease_take) b.put_u32(seconds);
  return b.finish();
}

namespace {

size_t checked_n(size_t k, size_t m, size_t nodes) {
  if (k == 0 || k + m > kMaxGroupBlocks) throw std::invalid_argument("quarnet client: need 1 <= k and k + m <= 255");
  if (nodes < k + m)
    throw std::invalid_argument("quarnet client: " + std::to_string(nodes) + " nodes cannot hold " +
                                std::to_string(k + m) + " blocks per group");
  return k + m;
}

}  // namespace

client_impl::client_impl(size_t k_, size_t m_, std::vector<client::node_info> nodes, client::credentials creds)
    : k(k_),
      m(m_),
      n(checked_n(k_, m_, nodes.size())),
      node_count(nodes.size()),
      code(k_, m_),
      pool(std::move(nodes), std::move(creds)),
      dead_(new std::atomic<bool>[node_count]) {
  for (size_t i = 0; i < node_count; ++i) dead_[i] = false;
  if (RAND_bytes(owner.data(), static_cast<int>(owner.size())) != 1) throw std::runtime_error("no randomness");
}

client_impl::~client_impl() {
  stop_scrub_keeper();
  {
    std::lock_guard<std::mutex> lock(prober_mutex_);
    prober_stop_ = true;
  }
  prober_cv_.notify_all();
  if (prober_.joinable()) prober_.join();
}

client_impl::local_view client_impl::local() const {
  std::lock_guard<std::mutex> lock(local_mutex_);
  return local_;
}

void client_impl::set_local(size_t index, std::shared_ptr<block_store> store) {
  set_alive(index, false);
  std::lock_guard<std::mutex> lock(local_mutex_);
  local_ = {index, std::move(store)};
}

size_t client_impl::index_on(uint64_t group_id, size_t node) const {
  size_t first = static_cast<size_t>(group_id % node_count);
  size_t index = (node + node_count - first) % node_count;
  return index < n ? index : n;
}

size_t client_impl::node_of(uint64_t group_id, size_t index) const {
  return (static_cast<size_t>(group_id % node_count) + index) % node_count;
}

link_settings client_impl::settings() const {
  link_settings s;
  s.connect_timeout = std::chrono::milliseconds(connect_timeout_ms.load());
  s.io_timeout = std::chrono::milliseconds(io_timeout_ms.load());
  s.until = deadline.load();
  return s;
}

std::string client_impl::node_name(size_t node) const {
  const auto& info = pool.node(node);
  return "node " + std::to_string(node) + " (" + info.address + ":" + std::to_string(info.port) + ")";
}

void client_impl::run(std::vector<exchange>& batch) {
  pool.run(batch, settings());
  for (const auto& x : batch) {
    // A bare connect (warmup) answers nothing; an exchange cut by the deadline tells nothing.
    if (!x.answered && !x.error.empty() && !x.cut) mark_dead(x.node);
    // A node that had closed the pooled connection and answers on a new one may have been
    // restarted between two exchanges, too quickly for anyone to find it silent.
    else if (x.answered && x.reconnected) notify(x.node, true);
  }
}

void client_impl::mark_dead(size_t node, bool tell) {
  if (node >= node_count) return;
  if (node == local().index) return;  // this process always answers itself
  const bool was = dead_[node].exchange(true);
  {
    std::lock_guard<std::mutex> lock(prober_mutex_);
    if (!prober_.joinable() && !prober_stop_) prober_ = std::thread([this] { probe_loop(); });
  }
  if (!was && tell) notify(node, false);
}

void client_impl::set_alive(size_t node, bool tell) {
  if (node >= node_count) return;
  const bool was = dead_[node].exchange(false);
  if (was && tell) notify(node, true);
}

void client_impl::set_observer(std::function<void(size_t, bool)> fn) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observer_ = std::move(fn);
}

void client_impl::notify(size_t node, bool answering) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  if (!observer_) return;
  try {
    observer_(node, answering);
  } catch (...) {
  }
}

void client_impl::set_probe_interval(std::chrono::milliseconds interval) {
  probe_interval_ms = interval.count();
  std::lock_guard<std::mutex> lock(prober_mutex_);
  prober_cv_.notify_all();  // a prober waiting out the old interval starts over with the new one
}

void client_impl::probe_loop() {
  std::unique_lock<std::mutex> lock(prober_mutex_);
  while (!prober_stop_) {
    prober_cv_.wait_for(lock, std::chrono::milliseconds(probe_interval_ms.load()));
    if (prober_stop_) return;
    lock.unlock();
    try {
      std::vector<exchange> batch;
      for (size_t i = 0; i < node_count; ++i) {
        if (!is_dead(i)) continue;
        exchange x;
        x.node = i;
        x.request = request_frame(op_ping);
        batch.push_back(std::move(x));
      }
      if (!batch.empty()) run(batch);
      for (const auto& x : batch) {
        ping_reply p;
        std::string why;
        if (x.answered && decode_ping_reply(x.reply, p, why)) set_alive(x.node);
      }
    } catch (const std::exception& e) {
      std::cerr << "quarnet client: probe of dead nodes failed: " << e.what() << std::endl;
    }
    lock.lock();
  }
}

std::vector<std::vector<uint8_t>> client_impl::encode_put_frames(uint64_t group_id, const uint8_t* data, size_t len,
                                                                 uint64_t generation, bool rebuilt, bool tombstone,
                                                                 const uint64_t* base) {
  const size_t shard = shard_size_for(len, k);
  const size_t put_header = kPutHeaderSize + (base ? 8 : 0);
  const size_t frame_size = kFrameHeaderSize + put_header + shard + kBlockOverhead;
  std::vector<std::vector<uint8_t>> frames(n);
  {
    // The smallest kept buffers that hold a frame.
    std::lock_guard<std::mutex> lock(kept_frames_mutex_);
    std::sort(kept_frames_.begin(), kept_frames_.end(),
              [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    auto fit = std::lower_bound(kept_frames_.begin(), kept_frames_.end(), frame_size,
                                [](const auto& v, size_t size) { return v.capacity() < size; });
    for (size_t i = 0; i < n && fit != kept_frames_.end(); ++i) {
      kept_frame_bytes_ -= fit->capacity();
      frames[i] = std::move(*fit);
      fit = kept_frames_.erase(fit);
    }
  }
  std::vector<uint8_t*> shards(n);
  for (size_t i = 0; i < n; ++i) {
    frame_builder b(op_put, kStatusOk, put_header + shard + kBlockOverhead, std::move(frames[i]));
    b.put_u64(group_id);
    b.put_u32(static_cast<uint32_t>(i));
    b.put_u8(base ? kPutConditional : rebuilt ? kPutRebuilt : kPutNew);
    if (base) b.put_u64(*base);
    b.grow_unset(shard + kBlockOverhead);  // every byte is written below
    frames[i] = b.finish();
    shards[i] = frames[i].data() + kFrameHeaderSize + put_header + kBlockPrefixSize;
  }
  for (size_t i = 0; i < k; ++i) {
    size_t from = std::min(len, i * shard);
    size_t take = std::min(shard, len - from);
    if (take) std::memcpy(shards[i], data + from, take);
    std::memset(shards[i] + take, 0, shard - take);  // the padding; the parity covers it
  }
  if (shard) code.encode(shards.data(), shards.data() + k, shard);
  const uint64_t string_checksum = block_checksum(data, len);
  for (size_t i = 0; i < n; ++i) {
    block_meta meta;
    meta.k = static_cast<uint8_t>(k);
    meta.m = static_cast<uint8_t>(m);
    meta.index = static_cast<uint8_t>(i);
    meta.group_id = group_id;
    meta.generation = generation;
    meta.string_length = len;
    meta.string_checksum = string_checksum;
    meta.tombstone = tombstone;
    seal_block(frames[i].data() + kFrameHeaderSize + put_header, shard, meta);
  }
  return frames;
}

void client_impl::keep_frames(std::vector<std::vector<uint8_t>>& frames, std::vector<exchange>& batch) {
  std::lock_guard<std::mutex> lock(kept_frames_mutex_);
  auto keep = [&](std::vector<uint8_t>& buffer) {
    if (buffer.capacity() == 0 || kept_frame_bytes_ + buffer.capacity() > kKeptFrameBytes) return;
    kept_frame_bytes_ += buffer.capacity();
    kept_frames_.push_back(std::move(buffer));
  };
  for (auto& f : frames) keep(f);
  for (auto& x : batch) keep(x.request);
}

namespace {
constexpr int kWriteAttempts = 12;
// Racing writers wait a random time in a window that doubles with each try, up to this.
constexpr int64_t kMaxBackoffMicros = 64000;
// A local block at least this large is stored while the remote blocks are sent.
constexpr size_t kParallelLocalBytes = size_t{64} << 10;
}  // namespace

uint64_t client_impl::write_group(uint64_t group_id, const uint8_t* data, size_t len, bool tombstone,
                                  const uint64_t* base) {
  const char* what = tombstone ? "remove" : "store";
  const size_t need = base ? quorum() : k;
  const size_t put_header = kPutHeaderSize + (base ? 8 : 0);
  uint64_t newest_seen = 0;
  std::string problem;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) {
      // Another write of the group is newer (a writer whose clock runs ahead, or one that is
      // under way now): go again above it, after a random pause whose window doubles with each
      // try, so that however many writers race, they part.
      thread_local std::minstd_rand jitter{std::random_device{}()};
      const int64_t window = std::min<int64_t>(int64_t{500} << attempt, kMaxBackoffMicros);
      std::this_thread::sleep_for(std::chrono::microseconds(200 + static_cast<int64_t>(jitter() % window)));
    }
    const uint64_t generation = attempt == 0 ? next_generation() : generation_after(newest_seen);
    auto frames = encode_put_frames(group_id, data, len, generation, false, tombstone, base);
    const auto here = local();
    std::vector<size_t> took;
    bool newer = false;
    bool lost = false;  // a node holds another write built on the base
    problem.clear();
    std::vector<exchange> batch;
    size_t local_index = n;
    for (size_t i = 0; i < n; ++i) {
      size_t node = node_of(group_id, i);
      if (node == here.index) {
        local_index = i;
        continue;
      }
      if (is_dead(node)) continue;
      exchange x;
      x.node = node;
      x.request = std::move(frames[i]);
      batch.push_back(std::move(x));
    }
    if (local_index < n) {
      const uint8_t* block = frames[local_index].data() + kFrameHeaderSize + put_header;
      const size_t block_len = frames[local_index].size() - kFrameHeaderSize - put_header;
      auto put_here = [&] {
        const auto index = static_cast<uint32_t>(local_index);
        return base ? put_block_if(*here.store, group_id, index, block, block_len, *base)
                    : put_block(*here.store, group_id, index, block, block_len, false);
      };
      put_result r;
      if (block_len >= kParallelLocalBytes && !batch.empty()) {
        // A large block is checked and copied into the local store while the others travel.
        // The future joins its thread before it is destroyed, also when the local store threw.
        auto remote = std::async(std::launch::async, [&] { run(batch); });
        r = put_here();
        remote.get();
      } else {
        r = put_here();
        run(batch);
      }
      if (r.outcome == put_outcome::stored) took.push_back(here.index);
      if (r.outcome == put_outcome::kept) newer = true;
      if (r.outcome == put_outcome::conflict) lost = true;
      else newest_seen = std::max(newest_seen, r.held);
      if (r.outcome == put_outcome::refused && problem.empty()) problem = "local store refused the block";
    } else {
      run(batch);
    }
    for (const auto& x : batch) {
      put_outcome outcome = put_outcome::refused;
      uint64_t held = 0;
      std::string why;
      if (x.answered && decode_put_reply(x.reply, outcome, held, why) && outcome != put_outcome::refused) {
        if (outcome == put_outcome::conflict) {
          lost = true;
          continue;
        }
        newest_seen = std::max(newest_seen, held);
        if (outcome == put_outcome::stored) took.push_back(x.node);
        else newer = true;
      } else if (problem.empty()) {
        problem = x.answered ? node_name(x.node) + ": " + (why.empty() ? "block refused" : why) : x.error;
      }
    }
    keep_frames(frames, batch);
    // A conditional write that cannot go on frees the places it took, for the next one.
    if (base && took.size() < need && (lost || newer)) withdraw(group_id, generation, took);
    if (lost && took.size() < need) return 0;
    if (newer && (!base || took.size() < need)) continue;
    if (took.size() < need) {
      throw halvix::NetException("quarnet: " + std::string(what) + " of group " + std::to_string(group_id) + ": " +
                                 std::to_string(took.size()) + " of " + std::to_string(n) +
                                 " nodes acknowledged (need " + std::to_string(need) + ")" +
                                 (problem.empty() ? "" : "; " + problem));
    }

    // The write is whole on k nodes: they now keep it beside any later write until that one is
    // committed in its turn.
    size_t committed = 0;
    const std::vector<exchange> commits =
        run_on(took, generation_frame(op_commit, group_id, generation),
               [&](block_store& store) { committed += commit_write(store, group_id, generation) ? 1 : 0; });
    bool refused = false;
    for (const auto& x : commits) {
      uint8_t yes = 0;
      std::string why;
      if (x.answered && decode_flag_reply(x.reply, 1, yes, why) && yes == 1) ++committed;
      else {
        refused = refused || (x.answered && why.empty());
        if (problem.empty()) problem = x.answered ? node_name(x.node) + ": " + (why.empty() ? "newer write" : why) : x.error;
      }
    }
    if (committed >= need) return generation;
    if (base) {
      withdraw(group_id, generation, took);
      // Another conditional write took this one's place on a node: it lost. Nodes that did not
      // answer leave the outcome open, which the caller must not take for either.
      if (refused) return 0;
      throw halvix::NetException("quarnet: " + std::string(what) + " of group " + std::to_string(group_id) + ": " +
                                 std::to_string(committed) + " of " + std::to_string(n) +
                                 " nodes confirmed the write (need " + std::to_string(need) + ")" +
                                 (problem.empty() ? "" : "; " + problem));
    }
    // A racing newer write took the blocks' place before the commit: go again above it.
    newest_seen = std::max(newest_seen, generation);
  }
  throw halvix::NetException("quarnet: " + std::string(what) + " of group " + std::to_string(group_id) +
                             ": newer writes of the group kept arriving" + (problem.empty() ? "" : "; " + problem));
}

void client_impl::withdraw(uint64_t group_id, uint64_t generation, const std::vector<size_t>& nodes) {
  run_on(nodes, generation_frame(op_withdraw, group_id, generation),
         [&](block_store&) { withdraw_write(group_id, generation); });
}

namespace {

// A block that passed every check, with its bytes kept alive by the read's storage.
struct valid_block {
  size_t index;
  block_meta meta;
  const uint8_t* shard;
};

bool matches(const block_meta& meta, uint64_t group_id, size_t index, size_t k, size_t m) {
  return meta.group_id == group_id && meta.index == index && meta.k == k && meta.m == m;
}

// Node indexes as one flag per node, so that the bookkeeping of a read allocates nothing per
// member (up to 64 nodes nothing at all).
class node_set {
 public:
  explicit node_set(size_t nodes) {
    if (nodes > 64) more_.assign(nodes, 0);
  }
  void insert(size_t node) {
    if (!count(node)) set(node, true);
  }
  void erase(size_t node) {
    if (count(node)) set(node, false);
  }
  bool count(size_t node) const { return more_.empty() ? (bits_ >> node) & 1 : more_[node] != 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void set(size_t node, bool in) {
    if (more_.empty()) bits_ ^= uint64_t{1} << node;
    else more_[node] = in ? 1 : 0;
    size_ = in ? size_ + 1 : size_ - 1;
  }
  uint64_t bits_ = 0;
  std::vector<uint8_t> more_;
  size_t size_ = 0;
};

using index_set = std::bitset<kMaxGroupBlocks>;

// Blocks of one write agree on generation, length, string checksum and kind.
bool same_write(const block_meta& a, const block_meta& b) {
  return a.generation == b.generation && a.string_length == b.string_length &&
         a.string_checksum == b.string_checksum && a.tombstone == b.tombstone;
}

}  // namespace

client_impl::group_read client_impl::read_group(uint64_t group_id) {
  group_read out;
  const local_view here = local();

  // Nodes holding a block of the group: the local node first, then data blocks before parity,
  // so that the common read needs no decoding.
  std::vector<size_t> holders;
  node_set holding(node_count), silent(node_count);  // nodes that showed a block; that did not answer
  for (size_t node = 0; node < node_count; ++node) {
    if (index_on(group_id, node) >= n) continue;
    if (node != here.index && is_dead(node)) {
      silent.insert(node);
      continue;
    }
    holders.push_back(node);
  }
  std::stable_sort(holders.begin(), holders.end(), [&](size_t a, size_t b) {
    if ((a == here.index) != (b == here.index)) return a == here.index;
    return index_on(group_id, a) < index_on(group_id, b);
  });

  // Keeps block bytes alive: blocks point into the buffers, which stay where they are when the
  // list grows.
  std::vector<std::vector<uint8_t>> storage;
  storage.reserve(2 * holders.size());
  std::vector<valid_block> valid;
  valid.reserve(2 * holders.size());
  size_t invalid = 0;
  node_set answered(node_count);

  auto take_block = [&](size_t node, const uint8_t* bytes, size_t len) {
    holding.insert(node);
    block_meta meta;
    size_t index = index_on(group_id, node);
    if (verify_block(bytes, len, meta, nullptr) && matches(meta, group_id, index, k, m))
      valid.push_back({index, meta, bytes + kBlockPrefixSize});
    else
      ++invalid;
  };

  // One parallel round over `nodes`: the newest block of each, or every block it holds.
  auto round = [&](std::span<const size_t> nodes, uint8_t mode) {
    std::vector<exchange> batch;
    batch.reserve(nodes.size());
    for (size_t node : nodes) {
      const auto index = static_cast<uint32_t>(index_on(group_id, node));
      if (node == here.index) {
        answered.insert(node);
        if (mode == kGetEvery) {
          for (auto& b : get_every_block(*here.store, group_id, index)) {
            storage.push_back(std::move(b));
            take_block(node, storage.back().data(), storage.back().size());
          }
        } else {
          storage.emplace_back();
          if (get_block(*here.store, group_id, index, false, storage.back()))
            take_block(node, storage.back().data(), storage.back().size());
        }
        continue;
      }
      exchange x;
      x.node = node;
      x.request = get_frame(group_id, index, mode);
      batch.push_back(std::move(x));
    }
    run(batch);
    for (auto& x : batch) {
      std::string why;
      bool ok = false;
      if (x.answered) {
        if (mode == kGetEvery) {
          std::vector<block_view> blocks;
          ok = decode_get_every_reply(x.reply, blocks, why);
          if (ok) {
            storage.push_back(std::move(x.reply.payload));
            for (const auto& b : blocks) take_block(x.node, b.bytes, b.len);
          }
        } else {
          bool found = false;
          const uint8_t* bytes = nullptr;
          size_t len = 0;
          ok = decode_get_reply(x.reply, found, bytes, len, why);
          if (ok && found) {
            storage.push_back(std::move(x.reply.payload));
            take_block(x.node, storage.back().data() + 1, storage.back().size() - 1);
          }
        }
      }
      if (!ok) {
        silent.insert(x.node);
        if (out.problem.empty()) out.problem = x.answered ? node_name(x.node) + ": " + why : x.error;
        continue;
      }
      answered.insert(x.node);
    }
  };

  auto count_of = [&](const block_meta& write) {
    index_set indexes;
    for (const auto& b : valid) {
      if (same_write(b.meta, write)) indexes.set(b.index);
    }
    return indexes.count();
  };
  // The newest write among the blocks read, when k of them agree on it.
  auto newest_whole = [&]() -> const valid_block* {
    const valid_block* newest = nullptr;
    for (const auto& b : valid) {
      if (!newest || b.meta.generation > newest->meta.generation) newest = &b;
    }
    return newest && count_of(newest->meta) >= k ? newest : nullptr;
  };

  // A write that returned reached k nodes, so any q = max(k, n - k + 1) nodes include one of
  // them: when q nodes answer with their newest blocks, a write that k of those agree on is the
  // newest whole one, and q answers of "none" mean the group is absent.
  const size_t q = std::min(holders.size(), std::max(k, n - k + 1));
  const std::span<const size_t> first(holders.data(), q);
  const std::span<const size_t> others(holders.data() + q, holders.size() - q);
  round(first, kGetNewest);
  const bool all_first_answered = answered.size() == q && q == std::max(k, n - k + 1);
  if (all_first_answered && holding.empty()) return out;
  if (!newest_whole() && !others.empty()) round(others, kGetNewest);
  if (!newest_whole()) {
    // The newest blocks do not make a whole write (one failed or is under way): every block
    // the nodes hold, the write before it included.
    std::vector<size_t> again;
    for (size_t node : holders) {
      if (holding.count(node)) again.push_back(node);
    }
    storage.clear();
    valid.clear();
    invalid = 0;
    for (size_t node : again) silent.erase(node);
    round(again, kGetEvery);
  }

  // The newest write that k valid blocks agree on and whose decoded string passes its checksum.
  std::sort(valid.begin(), valid.end(), [](const valid_block& a, const valid_block& b) {
    if (a.meta.generation != b.meta.generation) return a.meta.generation > b.meta.generation;
    return a.index < b.index;
  });
  for (size_t i = 0; i < valid.size(); ++i) {
    const block_meta& meta = valid[i].meta;
    if (i > 0 && same_write(valid[i - 1].meta, meta)) continue;  // this write was tried already
    if (count_of(meta) < k) continue;
    if (meta.tombstone) {
      out.decoded = true;
      out.tombstone = true;
      out.generation = meta.generation;
      out.problem.clear();
      return out;
    }
    std::vector<std::pair<size_t, const uint8_t*>> shards;
    shards.reserve(k);
    index_set used;
    for (size_t j = i; j < valid.size() && shards.size() < k; ++j) {
      if (same_write(valid[j].meta, meta) && !used.test(valid[j].index)) {
        used.set(valid[j].index);
        shards.push_back({valid[j].index, valid[j].shard});
      }
    }
    const size_t shard = shard_size_for(meta.string_length, k);
    out.data.assign(shard * k, 0);
    if (shard && !code.decode(shards, out.data.data(), shard)) continue;
    out.data.resize(static_cast<size_t>(meta.string_length));
    if (block_checksum(out.data.data(), out.data.size()) != meta.string_checksum) {
      ++invalid;
      continue;
    }
    out.decoded = true;
    out.generation = meta.generation;
    out.problem.clear();
    return out;
  }
  out.data.clear();
  // Fewer than k nodes that hold or may hold a block: no write of the group can be whole
  // anywhere. The group reads as absent.
  if (holding.size() + silent.size() < k) {
    out.problem.clear();
    return out;
  }
  out.seen = !holding.empty();
  const std::string detail = out.problem.empty() ? "" : "; " + out.problem;
  if (out.seen) {
    out.problem = "no write has " + std::to_string(k) + " valid blocks (" + std::to_string(valid.size()) + " valid, " +
                  std::to_string(invalid) + " refused, " + std::to_string(silent.size()) + " nodes not answering)" +
                  detail;
  } else {
    out.problem = std::to_string(silent.size()) + " of " + std::to_string(n) + " nodes did not answer" + detail;
  }
  return out;
}

namespace {

void check_string(size_t k, const uint8_t* data, size_t len) {
  if (!data && len) throw std::invalid_argument("quarnet client: store of a null string");
  if (shard_size_for(len, k) > kMaxShardBytes)
    throw std::invalid_argument("quarnet client: string of " + std::to_string(len) + " bytes is too large");
}

}  // namespace

client::client(size_t k, size_t m, std::vector<node_info> nodes, credentials creds)
    : impl_(std::make_unique<client_impl>(k, m, std::move(nodes), std::move(creds))) {}

client::~client() = default;

void client::set_local_node(size_t index, std::shared_ptr<block_store> store) {
  if (index >= impl_->node_count) throw std::invalid_argument("quarnet client: local node index out of range");
  if (!store) throw std::invalid_argument("quarnet client: local node without a store");
  impl_->set_local(index, std::move(store));
}

void client::warmup() {
  const size_t here = impl_->local().index;
  std::vector<exchange> batch;
  for (size_t i = 0; i < impl_->node_count; ++i) {
    if (i == here || impl_->is_dead(i)) continue;
    exchange x;
    x.node = i;
    x.fresh = true;
    batch.push_back(std::move(x));
  }
  impl_->run(batch);
}

void client::store(uint64_t group_id, const uint8_t* data, size_t len) {
  check_string(impl_->k, data, len);
  impl_->write_group(group_id, data, len, false);
}

std::vector<uint8_t> client::retrieve(uint64_t group_id) {
  uint64_t generation = 0;
  return retrieve(group_id, generation);
}

std::vector<uint8_t> client::retrieve(uint64_t group_id, uint64_t& generation) {
  generation = 0;
  auto read = impl_->read_group(group_id);
  // Blocks but no whole write: concurrent writes of the group may be half-way across the nodes,
  // and nodes converge on the newest within moments.
  for (int pause_ms : {2, 20}) {
    if (read.decoded || !read.seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    read = impl_->read_group(group_id);
  }
  if (read.decoded) {
    generation = read.generation;
    return std::move(read.data);
  }
  if (!read.problem.empty())
    throw halvix::NetException("quarnet: retrieve of group " + std::to_string(group_id) + ": " + read.problem);
  return {};
}

uint64_t client::store_if(uint64_t group_id, const uint8_t* data, size_t len, uint64_t base) {
  check_string(impl_->k, data, len);
  return impl_->write_group(group_id, data, len, false, &base);
}

void client::remove(uint64_t group_id) { impl_->write_group(group_id, nullptr, 0, true); }

void client::mark_node_dead(size_t index) { impl_->mark_dead(index, false); }
void client::mark_node_alive(size_t index) { impl_->set_alive(index, false); }
void client::set_node_observer(std::function<void(size_t, bool)> fn) { impl_->set_observer(std::move(fn)); }
void client::set_deadline(std::chrono::steady_clock::time_point t) { impl_->deadline = t; }

void client::set_tls(const std::string& trusted_cert_file) { impl_->pool.set_tls(trusted_cert_file); }
void client::set_connect_timeout(std::chrono::milliseconds t) { impl_->connect_timeout_ms = t.count(); }
void client::set_io_timeout(std::chrono::milliseconds t) { impl_->io_timeout_ms = t.count(); }
void client::set_probe_interval(std::chrono::milliseconds t) { impl_->set_probe_interval(t); }
void client::set_scrub_lease_slice(std::chrono::seconds s) {
  impl_->scrub_lease_slice_s = static_cast<uint32_t>(std::clamp<int64_t>(s.count(), 1, 3600));
}

}  // namespace quarnet
