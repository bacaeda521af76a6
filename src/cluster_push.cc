// The asynchronous write path (session and data push queues and their worker) and the reads of
// single sessions by id.
//
// push_worker_thread_ runs push_worker_loop. It takes push_mutex_ to wait and to move the queues
// into batches, releases it for the network calls, and takes it again only to re-queue one
// failed entry and to announce a finished batch on drained_cv_ (forceSync waits there). Callers
// of the queueing operations take push_mutex_ only to append; marking a session group takes
// the interceptor's sg_mutex_ before, never together with, push_mutex_.

#include <exception>

#include "cluster_node.h"

namespace ostrel {

namespace {

constexpr int kSessionAttempts = 5;  // a session write is tried at most this often
constexpr int kDataAttempts = 3;     // a data store; a data removal is tried once

}  // namespace

void Cluster::pushSession(const SessionData& sess) { queuePush(sess); }

void Cluster::queuePush(const SessionData& sess) {
  if (!session_client_) return;
  PendingPush entry;
  entry.data = SessionBlock::serialize(sess, timing_.clock->unixSeconds());
  uuid sid;
  sess.getSid(sid);
  entry.sid_gid = sidGroupId(sid);
  if (interceptor_) interceptor_->mark_session_group(entry.sid_gid);
  std::lock_guard<std::mutex> lock(push_mutex_);
  push_queue_.push_back(std::move(entry));
  push_cv_.notify_one();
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
      if (critical_.load()) {
        // Nothing can be written; look again after the full interval rather than at once,
        // which a non-empty queue would otherwise make a busy loop.
        drained_cv_.notify_all();
        push_cv_.wait_for(lock, timing_.push_wait, [this] { return !running_.load(); });
        continue;
      }
      sessions.swap(push_queue_);
      data.swap(data_push_queue_);
      if (sessions.empty() && data.empty()) {
        drained_cv_.notify_all();
        continue;
      }
      ++batches_in_flight_;
    }
    sendSessionBatch(sessions);
    sendDataBatch(data);
    std::lock_guard<std::mutex> lock(push_mutex_);
    --batches_in_flight_;
    drained_cv_.notify_all();
  }
}

void Cluster::sendSessionBatch(std::deque<PendingPush>& batch) {
  for (PendingPush& entry : batch) {
    try {
      session_client_->store(entry.sid_gid, entry.data.data(), entry.data.size());
    } catch (const std::exception& e) {
      if (++entry.retries >= kSessionAttempts) {
        log(std::string("[CLUSTER] push_worker: dropped session after 5 retries: ") + e.what());
        continue;
      }
      std::lock_guard<std::mutex> lock(push_mutex_);
      push_queue_.push_back(std::move(entry));
    } catch (...) {
      log("[CLUSTER] push_worker: dropped session after an unknown error");
    }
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
      log("[CLUSTER] push_worker: dropped data push after an unknown error");
    }
  }
}

void Cluster::removeSessionBySid(const uuid& sid) {
  const uint64_t gid = sidGroupId(sid);
  if (!session_client_) return;
  try {
    session_client_->remove(gid);
  } catch (...) {
  }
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

bool Cluster::hasSessionBySid(const uuid& sid) {
  std::vector<unsigned char> block;
  return readSessionGroup(sidGroupId(sid), block, false);
}

}  // namespace ostrel
