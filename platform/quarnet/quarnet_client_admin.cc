// quarnet::client: status, listings, rebalance, compaction and the cluster-wide lease lock.

#include <algorithm>
#include <map>
#include <set>

#include "quarnet_block_layout.h"
#include "quarnet_client_impl.h"
#include "quarnet_node_ops.h"

namespace quarnet {

using namespace detail;

namespace {

// One request per reachable node except the local one, which the caller serves itself.
std::vector<exchange> to_remote_nodes(const client_impl& impl, size_t local_index,
                                      const std::vector<uint8_t>& request) {
  std::vector<exchange> batch;
  for (size_t node = 0; node < impl.node_count; ++node) {
    if (node == local_index || impl.is_dead(node)) continue;
    exchange x;
    x.node = node;
    x.request = request;
    batch.push_back(std::move(x));
  }
  return batch;
}

// Runs request on every node not marked dead: on this process's own store through local (when
// it serves one), as a frame on the others; returns the remote exchanges with their answers.
template <class Local>
std::vector<exchange> run_on_live_nodes(client_impl& c, const std::vector<uint8_t>& request, Local local) {
  const auto here = c.local();
  if (here.store) local(*here.store, here.index);
  auto batch = to_remote_nodes(c, here.index, request);
  c.run(batch);
  return batch;
}

bool flag_of(const exchange& x, uint8_t& value) {
  std::string why;
  return x.answered && decode_flag_reply(x.reply, 2, value, why);
}

// What restore_blocks achieved: nodes that took a rebuilt block; whether any refused one.
struct restored {
  size_t stored = 0;
  bool failed = false;
};

// Sends the blocks of one decoded write, sealed with its own generation, to the nodes listed.
// The blocks go as rebuilt ones: a node that holds this write already, or a newer block at that
// place, keeps what it holds.
restored restore_blocks(client_impl& c, uint64_t gid, client_impl::group_read& read, const std::vector<size_t>& nodes) {
  restored result;
  const auto here = c.local();
  auto frames = c.encode_put_frames(gid, read.data.data(), read.data.size(), read.generation, true, read.tombstone);
  std::vector<exchange> puts;
  for (size_t node : nodes) {
    const auto& f = frames[c.index_on(gid, node)];
    const uint8_t* block = f.data() + kFrameHeaderSize + kPutHeaderSize;
    const size_t block_len = f.size() - kFrameHeaderSize - kPutHeaderSize;
    if (node == here.index) {
      auto r = put_block(*here.store, gid, static_cast<uint32_t>(c.index_on(gid, node)), block, block_len, true);
      if (r.outcome == put_outcome::stored) ++result.stored;
      result.failed |= r.outcome == put_outcome::refused;
      continue;
    }
    exchange x;
    x.node = node;
    x.request = f;
    puts.push_back(std::move(x));
  }
  c.run(puts);
  for (const auto& x : puts) {
    put_outcome outcome = put_outcome::refused;
    uint64_t node_held = 0;
    std::string why;
    if (!x.answered || !decode_put_reply(x.reply, outcome, node_held, why) || outcome == put_outcome::refused)
      result.failed = true;
    else if (outcome == put_outcome::stored)
      ++result.stored;
  }
  return result;
}

}  // namespace

client::cluster_health client::get_cluster_status(bool skip_dead) {
  cluster_health health;
  health.nodes_total = impl_->node_count;
  const auto here = impl_->local();
  if (here.store) health.node_statuses.push_back({static_cast<uint32_t>(here.index), here.store->total_blocks(), here.store->total_groups()});
  std::vector<exchange> batch;
  for (size_t node = 0; node < impl_->node_count; ++node) {
    if (node == here.index || (skip_dead && impl_->is_dead(node))) continue;
    exchange x;
    x.node = node;
    x.request = request_frame(op_ping);
    batch.push_back(std::move(x));
  }
  impl_->run(batch);
  std::string problem;
  for (const auto& x : batch) {
    ping_reply p;
    std::string why;
    if (x.answered && decode_ping_reply(x.reply, p, why)) {
      impl_->set_alive(x.node);
      health.node_statuses.push_back({static_cast<uint32_t>(x.node), p.total_blocks, p.total_groups});
    } else if (problem.empty()) {
      problem = x.answered ? impl_->node_name(x.node) + ": " + why : x.error;
    }
  }
  std::sort(health.node_statuses.begin(), health.node_statuses.end(),
            [](const node_status& a, const node_status& b) { return a.index < b.index; });
  health.nodes_online = health.node_statuses.size();
  if (health.nodes_online == 0) throw halvix::NetException("quarnet: no node answered the status probe; " + problem);
  return health;
}

bool client::check_layout(std::string& why) {
  std::vector<size_t> all(impl_->node_count);
  for (size_t node = 0; node < all.size(); ++node) all[node] = node;
  for (layout_answer& a : ask_layout(all)) {
    if (a.otherwise.empty()) continue;
    why = std::move(a.otherwise);
    return false;
  }
  return true;
}

std::vector<client::layout_answer> client::ask_layout(const std::vector<size_t>& nodes) {
  client_impl& c = *impl_;
  const size_t here = c.local().index;
  std::vector<exchange> batch;
  for (size_t node : nodes) {
    if (node >= c.node_count || node == here || c.is_dead(node)) continue;
    exchange x;
    x.node = node;
    x.request = request_frame(op_layout);
    batch.push_back(std::move(x));
  }
  c.run(batch);
  std::vector<layout_answer> answers;
  for (const auto& x : batch) {
    layout_reply l;
    std::string ignored;
    if (!x.answered || !decode_layout_reply(x.reply, l, ignored)) continue;
    layout_answer a;
    a.node = x.node;
    const bool agrees = l.index == kUnknownIndex || (l.data_blocks == c.k && l.parity_blocks == c.m &&
                                                     l.index == x.node && l.nodes == c.node_count);
    if (!agrees) {
      const auto& at = c.pool.node(x.node);
      a.otherwise = "the node at " + at.address + ":" + std::to_string(at.port) + " is node " +
                    std::to_string(l.index + 1) + " of " + std::to_string(l.nodes) + " with k = " +
                    std::to_string(l.data_blocks) + ", m = " + std::to_string(l.parity_blocks) +
                    "; this client takes it for node " + std::to_string(x.node + 1) + " of " +
                    std::to_string(c.node_count) + " with k = " + std::to_string(c.k) + ", m = " + std::to_string(c.m);
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

bool client::list_groups_on_node(size_t index, std::vector<uint64_t>& out) {
  if (index >= impl_->node_count) return false;
  const auto here = impl_->local();
  if (index == here.index) {
    out = here.store->list_groups();
    return true;
  }
  if (impl_->is_dead(index)) return false;
  std::vector<exchange> batch(1);
  batch[0].node = index;
  batch[0].request = request_frame(op_list_groups);
  impl_->run(batch);
  std::vector<uint64_t> ids;
  std::string why;
  if (!batch[0].answered || !decode_group_list(batch[0].reply, ids, why)) return false;
  out = std::move(ids);
  return true;
}

client::rebalance_result client::rebalance() {
  rebalance_result result;
  client_impl& c = *impl_;
  const auto here = c.local();

  // What every reachable node holds: group -> node -> its blocks of the group. Usually from keys
  // and trailers alone; the first rebalance of a client and every kFullInventoryEvery-th after it
  // read every block in full, so that a shard damaged at rest is noticed (its node then lacks the
  // write, and the block is rebuilt) without every rebalance reading the whole store.
  const bool full = c.rebalances.fetch_add(1) % kFullInventoryEvery == 0;
  std::map<size_t, std::vector<inventory_entry>> held;
  frame_builder inventory(op_inventory);
  inventory.put_u8(full ? kInventoryFull : kInventoryTrailers);
  auto batch = run_on_live_nodes(c, inventory.finish(), [&](block_store& store, size_t index) {
    held[index] = take_inventory(store, full);
  });
  for (auto& x : batch) {
    std::vector<inventory_entry> entries;
    std::string why;
    if (x.answered && decode_inventory(x.reply, entries, why)) held[x.node] = std::move(entries);
  }
  std::map<uint64_t, std::map<size_t, std::vector<inventory_entry>>> groups;
  for (const auto& [node, entries] : held) {
    for (const auto& e : entries) groups[e.group_id][node].push_back(e);
  }
  const bool every_node_answered = held.size() == c.node_count;

  for (auto& [gid, per_node] : groups) {
    ++result.groups_checked;
    // The write to restore: the newest that k nodes hold valid blocks of, each at its place.
    std::map<uint64_t, std::set<size_t>> holders_of;  // generation -> nodes holding it in place
    std::map<uint64_t, bool> removal;
    uint64_t newest_any = 0;
    for (const auto& [node, entries] : per_node) {
      const size_t want = c.index_on(gid, node);
      for (const auto& e : entries) {
        if (!e.valid) continue;
        newest_any = std::max(newest_any, e.generation);
        if (e.index != want) continue;
        holders_of[e.generation].insert(node);
        removal[e.generation] = e.tombstone;
      }
    }
    uint64_t target = 0;
    for (auto it = holders_of.rbegin(); it != holders_of.rend(); ++it) {
      if (it->second.size() >= c.k) {
        target = it->first;
        break;
      }
    }
    if (target == 0) {
      ++result.groups_failed;
      continue;
    }
    std::vector<size_t> lacking, surplus;
    for (const auto& [node, unused] : held) {
      const size_t want = c.index_on(gid, node);
      if (want >= c.n) {
        if (per_node.count(node)) surplus.push_back(node);
      } else if (!holders_of[target].count(node)) {
        lacking.push_back(node);
      }
    }

    // A removal that every node holds and nothing newer has followed: the group can go.
    if (removal[target] && lacking.empty() && every_node_answered && newest_any == target) {
      surplus.clear();
      for (const auto& [node, unused] : per_node) surplus.push_back(node);
    } else if (lacking.empty() && surplus.empty()) {
      continue;
    }

    bool moved = false;
    bool failed = false;
    if (!lacking.empty()) {
      auto read = c.read_group(gid);
      if (!read.decoded || read.generation < target) {
        ++result.groups_failed;
        continue;
      }
      if (read.generation > target) continue;  // a newer write arrived meanwhile: next time
      const restored r = restore_blocks(c, gid, read, lacking);
      moved = r.stored > 0;
      failed = r.failed;
    }
    // Then blocks where placement wants none (or a removal everyone holds) are dropped, each
    // only when its node holds nothing newer than the write restored.
    if (!failed && !surplus.empty()) {
      // The group id is captured by copy: compilers before C++20's rule do not capture bindings.
      const std::vector<exchange> purges =
          c.run_on(surplus, generation_frame(op_purge, gid, target),
                   [&, group = gid](block_store& store) { moved |= purge_group(store, group, target); });
      for (const auto& x : purges) {
        uint8_t removed = 0;
        moved |= flag_of(x, removed) && removed == 1;
      }
    }
    if (moved) ++result.rebalanced;
    if (failed) ++result.groups_failed;
  }
  return result;
}

size_t client::repair_group(uint64_t group_id) {
  client_impl& c = *impl_;
  auto read = c.read_group(group_id);
  if (!read.decoded) {
    throw halvix::NetException("quarnet: repair of group " + std::to_string(group_id) + ": " +
                               (read.problem.empty() ? std::string("no whole write found") : read.problem));
  }
  if (read.tombstone) return 0;
  const auto here = c.local();
  std::vector<size_t> placed;
  for (size_t node = 0; node < c.node_count; ++node) {
    if (c.index_on(group_id, node) >= c.n || (node != here.index && c.is_dead(node))) continue;
    placed.push_back(node);
  }
  const restored r = restore_blocks(c, group_id, read, placed);
  if (r.failed) throw halvix::NetException("quarnet: repair of group " + std::to_string(group_id) + ": a node refused its block");
  return r.stored;
}

bool client::spread_removal(uint64_t group_id) {
  client_impl& c = *impl_;
  auto read = c.read_group(group_id);
  if (!read.decoded) {
    throw halvix::NetException("quarnet: spreading the removal of group " + std::to_string(group_id) + ": " +
                               (read.problem.empty() ? std::string("no whole write found") : read.problem));
  }
  if (!read.tombstone) return true;
  const auto here = c.local();
  std::vector<size_t> placed;
  bool skipped = false;
  for (size_t node = 0; node < c.node_count; ++node) {
    if (c.index_on(group_id, node) >= c.n) continue;
    if (node != here.index && c.is_dead(node)) {
      skipped = true;  // asked again once the client sees it answer
      continue;
    }
    placed.push_back(node);
  }
  const restored r = restore_blocks(c, group_id, read, placed);
  return !skipped && !r.failed;
}

bool client::vacuum_all_nodes() {
  bool all = true;
  auto batch = run_on_live_nodes(*impl_, request_frame(op_vacuum), [&](block_store& store, size_t) { all = store.vacuum(); });
  for (const auto& x : batch) {
    uint8_t ok = 0;
    all = all && flag_of(x, ok) && ok == 1;
  }
  return all;
}

bool client_impl::take_scrub_lease(uint32_t seconds) {
  std::vector<size_t> granted;
  auto batch = run_on_live_nodes(*this, lease_frame(op_lease_take, owner, seconds), [&](block_store& store, size_t index) {
    if (lease_take(store, owner, seconds)) granted.push_back(index);
  });
  for (const auto& x : batch) {
    uint8_t yes = 0;
    if (flag_of(x, yes) && yes == 1) granted.push_back(x.node);
  }
  if (granted.size() >= node_count / 2 + 1) return true;

  // No majority: hand back what was granted so that another client can win.
  run_on(granted, lease_frame(op_lease_drop, owner, 0), [&](block_store& store) { lease_drop(store, owner); });
  return false;
}

void client_impl::drop_scrub_lease() {
  run_on_live_nodes(*this, lease_frame(op_lease_drop, owner, 0), [&](block_store& store, size_t) { lease_drop(store, owner); });
}

void client_impl::keep_scrub_lease(std::chrono::steady_clock::time_point until) {
  stop_scrub_keeper();  // a hold taken again runs to its new end
  std::lock_guard<std::mutex> lock(keeper_mutex_);
  keeper_stop_ = false;
  keeper_ = std::thread([this, until] {
    std::unique_lock<std::mutex> lock(keeper_mutex_);
    // A grant is renewed a third of the way through its slice.
    const uint32_t slice_s = scrub_lease_slice_s;
    const auto renew_every = std::chrono::milliseconds(int64_t{slice_s} * 1000 / 3);
    while (!keeper_cv_.wait_for(lock, renew_every, [&] { return keeper_stop_; })) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      const auto slice = static_cast<uint32_t>(std::min<int64_t>(left.count(), slice_s));
      lock.unlock();
      bool kept = false;
      try {
        kept = take_scrub_lease(slice);
      } catch (...) {
      }
      lock.lock();
      if (!kept) return;  // lost to the set: the grants run out on their own
    }
  });
}

void client_impl::stop_scrub_keeper() {
  std::thread keeper;
  {
    std::lock_guard<std::mutex> lock(keeper_mutex_);
    keeper_stop_ = true;
    keeper.swap(keeper_);
  }
  keeper_cv_.notify_all();
  if (keeper.joinable()) keeper.join();
}

bool client::try_scrub_lock(uint32_t seconds) {
  client_impl& c = *impl_;
  const uint32_t slice = c.scrub_lease_slice_s;
  if (!c.take_scrub_lease(std::min(seconds, slice))) return false;
  if (seconds > slice)
    c.keep_scrub_lease(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  else
    c.stop_scrub_keeper();  // a longer hold taken before ends with this one
  return true;
}

void client::release_scrub_lock() {
  client_impl& c = *impl_;
  c.stop_scrub_keeper();
  c.drop_scrub_lease();
}

uint64_t client::scrub_lock_group_id() const { return kLeaseGroupId; }

namespace {

std::vector<uint8_t> group_lease_frame(uint8_t op, uint64_t group_id, const client::lease_owner& owner, uint32_t ms) {
  frame_builder b(op);
  b.put_u64(group_id);
  b.put_bytes(owner.data(), owner.size());
  if (op == op_group_lease_take) b.put_u32(ms);
  return b.finish();
}

// Sends a group-lease request to the group's nodes (the local one directly); the nodes that
// said yes.
std::vector<size_t> ask_group_nodes(client_impl& c, uint64_t group_id, uint8_t op, const client::lease_owner& owner,
                                    uint32_t ms, const std::vector<size_t>* only = nullptr, size_t* answered = nullptr) {
  const auto here = c.local();
  std::vector<size_t> yes;
  size_t answers = 0;
  std::vector<exchange> batch;
  for (size_t i = 0; i < c.n; ++i) {
    const size_t node = c.node_of(group_id, i);
    if (only && std::find(only->begin(), only->end(), node) == only->end()) continue;
    if (node == here.index) {
      ++answers;
      if (op == op_group_lease_take ? group_lease_take(group_id, owner, ms) : group_lease_drop(group_id, owner))
        yes.push_back(node);
      continue;
    }
    if (c.is_dead(node)) continue;
    exchange x;
    x.node = node;
    x.request = group_lease_frame(op, group_id, owner, ms);
    batch.push_back(std::move(x));
  }
  c.run(batch);
  for (const auto& x : batch) {
    uint8_t granted = 0;
    if (!flag_of(x, granted)) continue;
    ++answers;
    if (granted == 1) yes.push_back(x.node);
  }
  if (answered) *answered = answers;
  return yes;
}

}  // namespace

bool client::take_group_lease(uint64_t group_id, const lease_owner& owner, std::chrono::milliseconds ttl) {
  client_impl& c = *impl_;
  const auto ms = static_cast<uint32_t>(std::clamp<int64_t>(ttl.count(), 1, UINT32_MAX));
  size_t answered = 0;
  const auto granted = ask_group_nodes(c, group_id, op_group_lease_take, owner, ms, nullptr, &answered);
  const size_t majority = c.n / 2 + 1;
  if (granted.size() >= majority) return true;
  // No majority: hand back what was granted so that another writer can win.
  ask_group_nodes(c, group_id, op_group_lease_drop, owner, 0, &granted);
  if (answered < majority)
    throw halvix::NetException("quarnet: lease of group " + std::to_string(group_id) + ": " + std::to_string(answered) +
                               " of " + std::to_string(c.n) + " nodes answered (need " + std::to_string(majority) + ")");
  return false;
}

void client::drop_group_lease(uint64_t group_id, const lease_owner& owner) {
  ask_group_nodes(*impl_, group_id, op_group_lease_drop, owner, 0);
}

}  // namespace quarnet
