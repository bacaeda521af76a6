// quarnet::client: construction, placement, dead nodes and their prober, and the data path
// (store, retrieve, remove).

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <set>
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

std::vector<uint8_t> get_frame(uint64_t group_id, uint32_t index, bool summary) {
  frame_builder b(op_get);
  b.put_u64(group_id);
  b.put_u32(index);
  b.put_u8(summary ? 1 : 0);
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
  set_alive(index);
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
  return s;
}

std::string client_impl::node_name(size_t node) const {
  const auto& info = pool.node(node);
  return "node " + std::to_string(node) + " (" + info.address + ":" + std::to_string(info.port) + ")";
}

void client_impl::mark_dead(size_t node) {
  if (node >= node_count) return;
  if (node == local().index) return;  // this process always answers itself
  dead_[node] = true;
  std::lock_guard<std::mutex> lock(prober_mutex_);
  if (!prober_.joinable() && !prober_stop_) prober_ = std::thread([this] { probe_loop(); });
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
                                                                 uint64_t generation, bool keep_equal) {
  const size_t shard = shard_size_for(len, k);
  std::vector<std::vector<uint8_t>> frames(n);
  std::vector<uint8_t*> shards(n);
  for (size_t i = 0; i < n; ++i) {
    frame_builder b(op_put, kStatusOk, kPutHeaderSize + shard + kBlockOverhead);
    b.put_u64(group_id);
    b.put_u32(static_cast<uint32_t>(i));
    b.put_u8(keep_equal ? 1 : 0);
    b.grow(shard + kBlockOverhead);
    frames[i] = b.finish();
    shards[i] = frames[i].data() + kFrameHeaderSize + kPutHeaderSize + kBlockPrefixSize;
  }
  for (size_t i = 0; i < k; ++i) {
    size_t from = std::min(len, i * shard);
    size_t take = std::min(shard, len - from);
    if (take) std::memcpy(shards[i], data + from, take);
    // grow() left the padding zeroed.
  }
  code.encode(shards.data(), shards.data() + k, shard);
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
    seal_block(frames[i].data() + kFrameHeaderSize + kPutHeaderSize, shard, meta);
  }
  return frames;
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

}  // namespace

client_impl::group_read client_impl::read_group(uint64_t group_id) {
  group_read out;
  const local_view here = local();

  // Nodes holding a block of the group: the local node first, then data blocks before parity,
  // so that the common read needs no decoding.
  std::vector<size_t> holders;
  std::set<size_t> holding, silent;  // nodes that showed a block; nodes that did not answer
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

  std::deque<std::vector<uint8_t>> storage;  // keeps block bytes alive; deque keeps addresses
  std::vector<valid_block> valid;
  std::map<size_t, uint64_t> claims;  // node -> generation it claims in a summary
  size_t invalid = 0;

  auto take_block = [&](size_t node, const uint8_t* bytes, size_t len) {
    holding.insert(node);
    block_meta meta;
    size_t index = index_on(group_id, node);
    if (verify_block(bytes, len, meta, nullptr) && matches(meta, group_id, index, k, m))
      valid.push_back({index, meta, bytes + kBlockPrefixSize});
    else
      ++invalid;
  };

  // One parallel round: whole blocks from `full`, prefix and trailer from `summary`.
  auto round = [&](const std::vector<size_t>& full, const std::vector<size_t>& summary) {
    std::vector<exchange> batch;
    for (size_t node : full) {
      if (node == here.index) {
        storage.emplace_back();
        if (get_block(*here.store, group_id, static_cast<uint32_t>(index_on(group_id, node)), false, storage.back()))
          take_block(node, storage.back().data(), storage.back().size());
        continue;
      }
      exchange x;
      x.node = node;
      x.request = get_frame(group_id, static_cast<uint32_t>(index_on(group_id, node)), false);
      batch.push_back(std::move(x));
    }
    for (size_t node : summary) {
      exchange x;
      x.node = node;
      x.request = get_frame(group_id, static_cast<uint32_t>(index_on(group_id, node)), true);
      batch.push_back(std::move(x));
    }
    run(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      exchange& x = batch[i];
      bool found = false;
      const uint8_t* bytes = nullptr;
      size_t len = 0;
      std::string why;
      if (!x.answered || !decode_get_reply(x.reply, found, bytes, len, why)) {
        silent.insert(x.node);
        if (out.problem.empty()) out.problem = x.answered ? node_name(x.node) + ": " + why : x.error;
        continue;
      }
      if (!found) continue;
      if (i < batch.size() - summary.size()) {
        storage.push_back(std::move(x.reply.payload));
        take_block(x.node, storage.back().data() + 1, storage.back().size() - 1);
      } else {
        holding.insert(x.node);
        block_meta meta;
        if (parse_block_summary(bytes, len, meta, nullptr) && matches(meta, group_id, index_on(group_id, x.node), k, m))
          claims[x.node] = meta.generation;
        else
          ++invalid;
      }
    }
  };

  // Blocks of one write agree on generation, length and string checksum.
  auto same_write = [](const block_meta& a, const block_meta& b) {
    return a.generation == b.generation && a.string_length == b.string_length && a.string_checksum == b.string_checksum;
  };
  auto count_of = [&](const block_meta& write) {
    size_t c = 0;
    for (const auto& b : valid) c += same_write(b.meta, write);
    return c;
  };

  const size_t first = std::min(k, holders.size());
  const std::vector<size_t> first_k(holders.begin(), holders.begin() + first);
  const std::vector<size_t> others(holders.begin() + first, holders.end());
  if (k > m) {
    // A write that succeeded reached k nodes, and with k > m any k nodes include one of them. So
    // k nodes that agree on one write hold the newest successful write, and k nodes that all
    // answer "none" mean the group is absent; anything else asks the other nodes too.
    round(first_k, {});
    bool settled = valid.size() == k && count_of(valid[0].meta) == k;
    bool absent = first == k && std::none_of(first_k.begin(), first_k.end(), [&](size_t node) {
                    return holding.count(node) || silent.count(node);
                  });
    if (absent) return out;
    if (!settled && !others.empty()) round(others, {});
  } else {
    // Any k nodes may all miss the newest write: the others tell the generation they hold,
    // and whole blocks are fetched from them only when needed.
    round(first_k, others);
    uint64_t newest = 0;
    for (const auto& b : valid) newest = std::max(newest, b.meta.generation);
    for (const auto& c : claims) newest = std::max(newest, c.second);
    bool enough = false;
    for (const auto& b : valid) enough |= b.meta.generation == newest && count_of(b.meta) >= k;
    if (!enough && !claims.empty()) {
      std::vector<size_t> more;
      for (const auto& c : claims) more.push_back(c.first);
      round(more, {});
    }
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
    std::vector<std::pair<size_t, const uint8_t*>> shards;
    for (size_t j = i; j < valid.size() && shards.size() < k; ++j) {
      if (same_write(valid[j].meta, meta)) shards.push_back({valid[j].index, valid[j].shard});
    }
    const size_t shard = shard_size_for(meta.string_length, k);
    out.data.assign(shard * k, 0);
    if (!code.decode(shards, out.data.data(), shard)) continue;
    out.data.resize(static_cast<size_t>(meta.string_length));
    if (block_checksum(out.data.data(), out.data.size()) != meta.string_checksum) {
      ++invalid;
      continue;
    }
    out.decoded = true;
    out.generation = meta.generation;
    return out;
  }
  out.data.clear();
  // Fewer than k nodes that hold or may hold a block: no write of the group can be whole
  // anywhere, as after a removal that missed a node. The group reads as absent.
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
  if (!data && len) throw std::invalid_argument("quarnet client: store of a null string");
  if (shard_size_for(len, impl_->k) > kMaxShardBytes)
    throw std::invalid_argument("quarnet client: string of " + std::to_string(len) + " bytes is too large");
  auto frames = impl_->encode_put_frames(group_id, data, len, next_generation(), false);
  const auto here = impl_->local();
  size_t acks = 0;
  std::string problem;
  std::vector<exchange> batch;
  for (size_t i = 0; i < impl_->n; ++i) {
    size_t node = impl_->node_of(group_id, i);
    const uint8_t* block = frames[i].data() + kFrameHeaderSize + kPutHeaderSize;
    size_t block_len = frames[i].size() - kFrameHeaderSize - kPutHeaderSize;
    if (node == here.index) {
      if (put_block(*here.store, group_id, static_cast<uint32_t>(i), block, block_len, false) != put_outcome::refused)
        ++acks;
      else if (problem.empty())
        problem = "local store refused the block";
      continue;
    }
    if (impl_->is_dead(node)) continue;
    exchange x;
    x.node = node;
    x.request = std::move(frames[i]);
    batch.push_back(std::move(x));
  }
  impl_->run(batch);
  for (const auto& x : batch) {
    uint8_t outcome = 0;
    std::string why;
    // A node that kept a newer write of the group took this one as superseded.
    if (x.answered && decode_flag_reply(x.reply, 2, outcome, why) && outcome != uint8_t(put_outcome::refused)) {
      ++acks;
    } else if (problem.empty()) {
      problem = x.answered ? impl_->node_name(x.node) + ": " + (why.empty() ? "block refused" : why) : x.error;
    }
  }
  if (acks < impl_->k) {
    throw halvix::NetException("quarnet: store of group " + std::to_string(group_id) + ": " + std::to_string(acks) +
                               " of " + std::to_string(impl_->n) + " nodes acknowledged (need " +
                               std::to_string(impl_->k) + ")" + (problem.empty() ? "" : "; " + problem));
  }
}

std::vector<uint8_t> client::retrieve(uint64_t group_id) {
  auto read = impl_->read_group(group_id);
  // Blocks but no whole write: concurrent writes of the group may be half-way across the nodes,
  // and nodes converge on the newest within moments.
  for (int pause_ms : {2, 20}) {
    if (read.decoded || !read.seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    read = impl_->read_group(group_id);
  }
  if (read.decoded) return std::move(read.data);
  if (!read.problem.empty())
    throw halvix::NetException("quarnet: retrieve of group " + std::to_string(group_id) + ": " + read.problem);
  return {};
}

void client::remove(uint64_t group_id) {
  const auto here = impl_->local();
  size_t confirmed = 0;
  std::string problem;
  std::vector<exchange> batch;
  for (size_t node = 0; node < impl_->node_count; ++node) {
    if (node == here.index) {
      here.store->remove_group(group_id);
      ++confirmed;
      continue;
    }
    if (impl_->is_dead(node)) continue;
    exchange x;
    x.node = node;
    x.request = request_frame(op_remove, group_id);
    batch.push_back(std::move(x));
  }
  impl_->run(batch);
  for (const auto& x : batch) {
    uint8_t removed = 0;
    std::string why;
    if (x.answered && decode_flag_reply(x.reply, 1, removed, why)) ++confirmed;
    else if (problem.empty()) problem = x.answered ? impl_->node_name(x.node) + ": " + why : x.error;
  }
  if (confirmed < impl_->k) {
    throw halvix::NetException("quarnet: remove of group " + std::to_string(group_id) + ": " +
                               std::to_string(confirmed) + " of " + std::to_string(impl_->node_count) +
                               " nodes confirmed (need " + std::to_string(impl_->k) + ")" +
                               (problem.empty() ? "" : "; " + problem));
  }
}

void client::mark_node_dead(size_t index) { impl_->mark_dead(index); }

void client::set_tls(const std::string& trusted_cert_file) { impl_->pool.set_tls(trusted_cert_file); }
void client::set_connect_timeout(std::chrono::milliseconds t) { impl_->connect_timeout_ms = t.count(); }
void client::set_io_timeout(std::chrono::milliseconds t) { impl_->io_timeout_ms = t.count(); }
void client::set_probe_interval(std::chrono::milliseconds t) { impl_->probe_interval_ms = t.count(); }

}  // namespace quarnet
