// The asynchronous write path (session and data push queues and their worker) and the reads of
// single sessions by id.
//
// push_worker_thread_ runs push_worker_loop. It takes push_mutex_ to wait and to move the queues
// into batches, releases it for the network calls, and takes it again only to re-queue one
// failed entry and to announce a finished batch on drained_cv_ (forceSync waits there). Callers
// of the queueing operations take push_mutex_ only to append; marking a session group takes
// the interceptor's sg_mutex_ before, never together with, push_mutex_.

#include <algorithm>
#include <exception>

#include "cluster_node.h"

namespace ostrel {

namespace {

constexpr int kDataAttempts = 3;     // a data store is tried at most this often; a data removal once

}  // namespace

void Cluster::pushSession(const SessionData& sess) { queuePush(sess); }

void Cluster::queuePush(const SessionData& sess) {
  if (!session_client_) return;
  PendingPush entry;
  entry.data = SessionBlock::serialize(sess, timing_.clock->unixSeconds());
  uuid sid;
  sess.getSid(sid);
  entry.sid_gid = sidGroupId(sid);
  entry.expires_at = timing_.clock->unixSeconds() + timing_.session_ttl_seconds;
  if (interceptor_) interceptor_->mark_session_group(entry.sid_gid);
  std::lock_guard<std::mutex> lock(push_mutex_);
  enqueueSessionEntry(std::move(entry));
  push_cv_.notify_one();
}

void Cluster::enqueueSessionEntry(PendingPush entry) {
  if (push_queue_.size() >= kMaxPendingSessionPushes) {
    dropSession(push_queue_.front(), "the queue is full");
    push_queue_.pop_front();
  }
  push_queue_.push_back(std::move(entry));
}

void Cluster::dropSession(const PendingPush& entry, const std::string& why) {
  dropped_sessions_.fetch_add(1);
  log("[CLUSTER] push_worker: dropped session after " + std::to_string(entry.retries) + " retries: " + why);
}

void Cluster::queueDataPush(uint64_t dgid, std::vector<unsigned char> buf) {
  std::lock_guard<std::mutex> lock(push_mutex_);
  for (PendingDataPush& entry : data_push_queue_) {
    if (entry.dgid != dgid) continue;
    entry.buf = std::move(buf);
    entry.is_remove = false;
    push_cv_.notify_one();
    return;
  }
  data_push_queue_.push_back(PendingDataPush{dgid, std::move(buf), false, 0});
  push_cv_.notify_one();
}

void Cluster::queueDataRemove(uint64_t dgid) {
  std::lock_guard<std::mutex> lock(push_mutex_);
  for (PendingDataPush& entry : data_push_queue_) {
    if (entry.dgid != dgid) continue;
    entry.buf.clear();
    entry.is_remove = true;
    push_cv_.notify_one();
    return;
  }
  data_push_queue_.push_back(PendingDataPush{dgid, {}, true, 0});
  push_cv_.notify_one();
}

void Cluster::push_worker_loop() {
  while (running_.load()) {
    std::deque<PendingPush> sessions;
    std::deque<PendingDataPush> data;
    {
      std::unique_lock<std::mutex> lock(push_mutex_);
      push_cv_.wait_for(lock, timing_.push_wait, [this] {
        return !push_queue_.empty() || !data_push_queue_.empty() || !running_.load();
      });
      if (!running_.load()) break;
      worker_passes_.fetch_add(1);
      const bool flush = flush_requested_;
      flush_requested_ = false;
      if (critical_.load()) {
        // Nothing can be written; look again after the full interval rather than at once,
        // which a non-empty queue would otherwise make a busy loop.
        drained_cv_.notify_all();
        push_cv_.wait_for(lock, timing_.push_wait, [this] { return !running_.load(); });
        continue;
      }
      // Session entries that wait out their pause after a failure stay queued, unless
      // forceSync asked for every entry now.
      const auto now = std::chrono::steady_clock::now();
      auto earliest = now + timing_.push_wait;
      std::deque<PendingPush> waiting;
      for (PendingPush& entry : push_queue_) {
        if (flush || entry.due <= now) {
          sessions.push_back(std::move(entry));
        } else {
          earliest = std::min(earliest, entry.due);
          waiting.push_back(std::move(entry));
        }
      }
      push_queue_.swap(waiting);
      data.swap(data_push_queue_);
      if (sessions.empty() && data.empty()) {
        ++batches_done_;
        drained_cv_.notify_all();
        // Only paused entries are queued: sleep until the first is due, not at once again.
        if (!push_queue_.empty())
          push_cv_.wait_until(lock, earliest, [this] { return !running_.load() || flush_requested_; });
        continue;
      }
      ++batches_in_flight_;
    }
    sendSessionBatch(sessions);
    sendDataBatch(data);
    std::lock_guard<std::mutex> lock(push_mutex_);
    --batches_in_flight_;
    ++batches_done_;
    drained_cv_.notify_all();
  }
}

void Cluster::sendSessionBatch(std::deque<PendingPush>& batch) {
  for (PendingPush& entry : batch) {
    std::string why;
    try {
      if (entry.data.empty()) session_client_->remove(entry.sid_gid);
      else session_client_->store(entry.sid_gid, entry.data.data(), entry.data.size());
      continue;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown error";
    }
    // A session's write is worth trying as long as the session lives: a brief outage must not
    // cost a login that addSession acknowledged. The pause doubles with each failure.
    ++entry.retries;
    if (entry.expires_at != 0 && timing_.clock->unixSeconds() > entry.expires_at) {
      dropSession(entry, "past the session's lifetime: " + why);
      continue;
    }
    auto pause = timing_.push_retry_pause;
    for (int i = 1; i < entry.retries && pause < timing_.push_retry_pause_max; ++i) pause *= 2;
    entry.due = std::chrono::steady_clock::now() + std::min(pause, timing_.push_retry_pause_max);
    std::lock_guard<std::mutex> lock(push_mutex_);
    enqueueSessionEntry(std::move(entry));
  }
}

void Cluster::sendDataBatch(std::deque<PendingDataPush>& batch) {
  for (PendingDataPush& entry : batch) {
    if (!pclient_) continue;  // a node without peers has nowhere to send data
    try {
      if (entry.is_remove) pclient_->remove(entry.dgid);
      else pclient_->store(entry.dgid, entry.buf.data(), entry.buf.size());
    } catch (const std::exception& e) {
      ++entry.retries;
      if (entry.is_remove || entry.retries >= kDataAttempts) {
        dropped_data_.fetch_add(1);
        log("[CLUSTER] push_worker: dropped data push after " + std::to_string(entry.retries) + " retries: " + e.what());
        continue;
      }
      std::lock_guard<std::mutex> lock(push_mutex_);
      // A newer request for the same group queued meanwhile supersedes this older buffer;
      // sending the old one after it would overwrite the newer data.
      bool superseded = false;
      for (const PendingDataPush& queued : data_push_queue_) superseded = superseded || queued.dgid == entry.dgid;
      if (!superseded) data_push_queue_.push_back(std::move(entry));
    } catch (...) {
      dropped_data_.fetch_add(1);
      log("[CLUSTER] push_worker: dropped data push after an unknown error");
    }
  }
}

void Cluster::removeSessionBySid(const uuid& sid) {
  const uint64_t gid = sidGroupId(sid);
  if (!session_client_) return;
  try {
    // Blocks of a session written by another process may sit in the durable store: they are
    // taken over first, so that this node's removal lands beside them and not elsewhere.
    adoptSessionGroup(gid);
  } catch (...) {
  }
  {
    // A write of this session still queued would bring it back after the removal.
    std::lock_guard<std::mutex> lock(push_mutex_);
    std::deque<PendingPush> kept;
    for (PendingPush& entry : push_queue_)
      if (entry.sid_gid != gid) kept.push_back(std::move(entry));
    push_queue_.swap(kept);
  }
  try {
    session_client_->remove(gid);
  } catch (...) {
    // Too few nodes took it: the worker tries again, as long as a session could live.
    PendingPush retry;
    retry.sid_gid = gid;
    retry.retries = 1;
    retry.expires_at = timing_.clock->unixSeconds() + timing_.session_ttl_seconds;
    retry.due = std::chrono::steady_clock::now() + timing_.push_retry_pause;
    std::lock_guard<std::mutex> lock(push_mutex_);
    enqueueSessionEntry(std::move(retry));
    push_cv_.notify_one();
  }
  noteRemoval(gid);
}

bool Cluster::readSessionGroup(uint64_t gid, std::vector<unsigned char>& block, bool rethrow) {
  if (!session_read_client_) return false;
  try {
    // The group id comes from a session id, so it names a session group: blocks of it that
    // peers left in the durable store belong in the session store, where reads look.
    adoptSessionGroup(gid);
  } catch (...) {
  }
  try {
    block = session_read_client_->retrieve(gid);
  } catch (...) {
    if (rethrow) throw;
    return false;
  }
  return !block.empty();
}

bool Cluster::fetchSessionLocalBySid(const uuid& session_id, uuid& sid, uuid& uid, uuid& did,
                                     std::vector<uuid>& members, std::string& username,
                                     std::vector<std::pair<uuid, bool>>& gpo_results) {
  std::vector<unsigned char> block;
  if (!readSessionGroup(sidGroupId(session_id), block, true)) return false;
  int64_t created_at = 0;
  try {
    return SessionBlock::deserialize(block, sid, uid, did, members, username, gpo_results, created_at);
  } catch (...) {
    return false;
  }
}

bool Cluster::fetchSessionBySid(const uuid& session_id, uuid& sid, uuid& uid, uuid& did, std::vector<uuid>& members,
                                std::string& username, std::vector<std::pair<uuid, bool>>& gpo_results) {
  try {
    return fetchSessionLocalBySid(session_id, sid, uid, did, members, username, gpo_results);
  } catch (...) {
    return false;
  }
}

Cluster::SessionLookup Cluster::lookupSession(const uuid& session_id, SessionInfo& info, std::string* problem) {
  if (!session_read_client_) {
    if (problem) *problem = "this node has no peers";
    return SessionLookup::unreadable;
  }
  std::vector<unsigned char> block;
  try {
    if (!readSessionGroup(sidGroupId(session_id), block, true)) return SessionLookup::absent;
  } catch (const std::exception& e) {
    if (problem) *problem = e.what();
    return SessionLookup::unreadable;
  } catch (...) {
    if (problem) *problem = "unknown error";
    return SessionLookup::unreadable;
  }
  info = SessionInfo();
  if (!SessionBlock::deserialize(block, info.sid, info.uid, info.did, info.members, info.username, info.gpo_results,
                                 info.created_at) ||
      info.sid != session_id)
    return SessionLookup::absent;
  // Past its lifetime the session is over, whether or not a sweep has removed it yet.
  if (info.created_at > 0 && timing_.clock->unixSeconds() - info.created_at > timing_.session_ttl_seconds)
    return SessionLookup::absent;
  return SessionLookup::found;
}

bool Cluster::hasSessionBySid(const uuid& sid) {
  std::vector<unsigned char> block;
  return readSessionGroup(sidGroupId(sid), block, false);
}

}  // namespace ostrel
