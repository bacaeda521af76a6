// Cluster backend: the refresh from the domain manifest, the background retrieve and its
// tracking per node, and the store at the end of a section (with the merge of a manifest another
// node stored meanwhile, and the retry of a store that failed).

#include <openssl/rand.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cluster_backend.h"
#include "cluster_backend_log.h"
#include "cluster_node.h"
#include "exception.h"

namespace ostrel {

using cluster_backend_detail::logLine;
using cluster_backend_detail::usableNode;

namespace {

using Bytes = std::vector<unsigned char>;

const char* flag(bool value) { return value ? "1" : "0"; }

// Background retrieves running on each node's read client. Never destroyed: a retrieve that
// ends while the process exits still finds it.
class RetrieveTracker {
 public:
  static RetrieveTracker& instance() {
    static RetrieveTracker* tracker = new RetrieveTracker;
    return *tracker;
  }
  // False once the node no longer runs: stop() may already be waiting.
  bool begin(const Cluster& node) {
    std::lock_guard<std::mutex> lock(running_mutex_);
    if (!node.isRunning()) return false;
    ++running_[&node];
    return true;
  }
  void end(const Cluster* node) {
    {
      std::lock_guard<std::mutex> lock(running_mutex_);
      auto it = running_.find(node);
      if (it != running_.end() && --it->second == 0) running_.erase(it);
    }
    finished_.notify_all();
  }
  void waitFor(const Cluster& node) {
    std::unique_lock<std::mutex> lock(running_mutex_);
    finished_.wait(lock, [&] { return running_.count(&node) == 0; });
  }

 private:
  std::mutex running_mutex_;
  std::condition_variable finished_;
  std::map<const Cluster*, int> running_;  // guarded by running_mutex_
};

// The entities of image that differ from the base hashes: changed or new ones with their bytes,
// removed ones with an empty byte string.
manifest::Entities changedEntities(const manifest::Entities& image, const std::map<manifest::EntityKey, uint64_t>& base) {
  manifest::Entities changed;
  for (const auto& [key, bytes] : image) {
    auto it = base.find(key);
    if (it == base.end() || it->second != manifest::fnv1a_hash(bytes)) changed[key] = bytes;
  }
  for (const auto& entry : base)
    if (image.count(entry.first) == 0) changed[entry.first];
  return changed;
}

}  // namespace

void ClusterBackend::finishRetrieves(const Cluster& node) { RetrieveTracker::instance().waitFor(node); }

void ClusterBackend::forceRefresh() {
  std::lock_guard<std::mutex> lock(cache_->state_mutex);
  cache_->last_fetch = Clock::SteadyTime{};
}

// ---- Refresh ----

void ClusterBackend::prefetch() {
  const bool wasDirty = _Dirty;
  logLine("[CLUSTER-BE] prefetch() domain=" + _Domain + " buf_size=" + std::to_string(end()) + " dirty=" + flag(wasDirty));
  fetchFromCluster();
  logLine("[CLUSTER-BE] prefetch() after fetch buf_size=" + std::to_string(end()));
  if (!wasDirty) _Dirty = false;
  retryPendingStore();
}

bool ClusterBackend::adoptCache(bool onlyWhenEmpty) {
  uint64_t cachedRevision;
  {
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    if (cache_->buffer.empty()) return false;
    cachedRevision = manifest::bufferRevision(cache_->buffer);
  }
  const size_t size = end();
  // Never backwards, and never over a change this image still has to store.
  const bool wanted = size <= manifest::kImageHeaderSize ||
                      (!onlyWhenEmpty && !store_pending_ && !_Dirty && cachedRevision > getRevesion());
  if (!wanted || !takeSection(false)) return false;
  Bytes copy;
  {
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    copy = cache_->buffer;
    base_generation_ = cache_->generation;
    base_known_ = base_generation_ != 0;
  }
  entity_hashes_ = manifest::entityHashes(copy);
  base_revision_ = manifest::bufferRevision(copy);
  _ClusterDataExists = copy.size() > manifest::kImageHeaderSize;
  replaceImage(std::move(copy));
  releaseSection();
  return true;
}

void ClusterBackend::fetchFromCluster() {
  Cluster* node = usableNode();
  if (node == nullptr) return;
  DomainCache& entry = *cache_;
  const ClusterTiming& timing = node->timing();
  const Clock::SteadyTime now = timing.clock->steadyNow();
  const uint64_t cur_epoch = node->getRecoveryEpoch();
  bool do_peer_fetch;
  {
    std::lock_guard<std::mutex> lock(entry.state_mutex);
    do_peer_fetch = entry.last_fetch == Clock::SteadyTime{} || now - entry.last_fetch >= timing.domain_refresh_window ||
                    entry.recovery_epoch != cur_epoch;
  }

  if (!do_peer_fetch) {
    // A retrieve that finished meanwhile is collected now rather than a window later.
    {
      std::unique_lock<std::mutex> fetch(entry.fetch_mutex, std::try_to_lock);
      if (fetch.owns_lock() && entry.pending_retrieve.valid() &&
          entry.pending_retrieve.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        collectRetrieve(*node, now, cur_epoch, false);
    }
    if (end() <= manifest::kImageHeaderSize) {
      if (adoptCache(true))
        logLine("[CLUSTER-BE] fetchFromCluster domain=" + _Domain + " using cached buf_size=" + std::to_string(end()));
    } else {
      adoptCache(false);  // another backend of this process stored or loaded a newer image
    }
    return;
  }

  std::unique_lock<std::mutex> fetch(entry.fetch_mutex, std::try_to_lock);
  if (!fetch.owns_lock()) {
    adoptCache(false);
    return;
  }
  logLine("[CLUSTER-BE] fetchFromCluster domain=" + _Domain + " buf_size=" + std::to_string(end()) +
          " dirty=" + flag(_Dirty));
  if (!node->getReadClient()) return;

  if (entry.pending_retrieve.valid()) {
    if (entry.pending_retrieve.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      collectRetrieve(*node, now, cur_epoch, true);
    } else {
      adoptCache(false);
    }
    return;
  }

  bool need_initial_data = end() <= manifest::kImageHeaderSize;
  {
    std::lock_guard<std::mutex> lock(entry.state_mutex);
    need_initial_data = need_initial_data && entry.buffer.empty();
  }
  bool started = false;
  try {
    started = startRetrieve(*node);
    if (started && need_initial_data) {
      // At most domain_initial_timeout, and never past the node's deadline.
      const auto began = std::chrono::steady_clock::now();
      const auto until = std::min(began + timing.domain_initial_timeout, node->deadline());
      if (entry.pending_retrieve.wait_until(until) == std::future_status::ready) {
        collectRetrieve(*node, now, cur_epoch, true);
      } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until - began).count();
        logLine("[CLUSTER-BE] domain=" + _Domain + " initial retrieve timed out after " + std::to_string(seconds) + "s");
      }
      return;
    }
  } catch (const std::exception& e) {
    logLine(std::string("ClusterBackend::fetchFromCluster: async launch failed: ") + e.what());
    if (need_initial_data) return;
  }
  if (!started) return;
  {
    std::lock_guard<std::mutex> lock(entry.state_mutex);
    entry.last_fetch = now;
  }
  adoptCache(false);
}

bool ClusterBackend::startRetrieve(Cluster& node) {
  RetrieveTracker& tracker = RetrieveTracker::instance();
  if (!tracker.begin(node)) return false;
  quarnet::client* client = node.getReadClient().get();
  const Cluster* owner = &node;
  const uint64_t gid = domainGroupId();
  {
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->pending_purges = cache_->purges;
    cache_->pending_generation = std::make_shared<std::atomic<uint64_t>>(0);
  }
  std::shared_ptr<std::atomic<uint64_t>> slot = cache_->pending_generation;
  try {
    cache_->pending_retrieve = std::async(std::launch::async, [client, owner, gid, slot]() -> Bytes {
      // The node is told once the read client is no longer used; the result is then handed over
      // to the future, which nothing of the node's touches.
      struct Finished {
        const Cluster* node;
        ~Finished() { RetrieveTracker::instance().end(node); }
      } finished{owner};
      uint64_t generation = 0;
      Bytes bytes = client->retrieve(gid, generation);
      slot->store(generation);
      return bytes;
    });
  } catch (...) {
    tracker.end(owner);
    throw;
  }
  return true;
}

bool ClusterBackend::collectRetrieve(Cluster& node, Clock::SteadyTime now, uint64_t epoch, bool log) {
  DomainCache& entry = *cache_;
  Bytes result;
  bool ok = false;
  try {
    result = entry.pending_retrieve.get();
    ok = true;
  } catch (const std::exception& e) {
    if (log) logLine(std::string("ClusterBackend::fetchFromCluster: background retrieve failed: ") + e.what());
  } catch (...) {
  }
  bool purgedSince;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(entry.state_mutex);
    entry.last_fetch = now;
    if (ok) entry.recovery_epoch = epoch;
    purgedSince = entry.purges != entry.pending_purges;
    generation = entry.pending_generation->load();
  }
  if (!ok) {
    _ClusterDataExists = true;
    return false;
  }
  if (!purgedSince) applyManifest(result, node, generation);
  return true;
}

void ClusterBackend::applyManifest(const Bytes& manifestBytes, Cluster&, uint64_t generation) {
  if (manifestBytes.size() < manifest::kMinimumSize) {
    if (!manifestBytes.empty()) _ClusterDataExists = true;
    return;
  }
  uint64_t cached_rev = getRevesion();  // the image's own, unless the cache holds one
  uint64_t cached_generation = base_known_ ? base_generation_ : 0;
  {
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    if (!cache_->buffer.empty()) cached_rev = manifest::bufferRevision(cache_->buffer);
    cached_generation = std::max(cached_generation, cache_->generation);
  }
  const uint64_t revision = manifest::bufferRevision(manifestBytes);
  // The write generation orders images whatever their revisions say (a node raises its
  // revision for a section that stored nothing); the revision decides only without one.
  if (generation != 0 && cached_generation != 0 && generation == cached_generation) return;
  const bool stale = generation != 0 && cached_generation != 0 ? generation < cached_generation : revision < cached_rev;
  if (stale) {
    logLine("[CLUSTER-BE] domain=" + _Domain + " retrieved rev=" + std::to_string(revision) + " < cached rev=" +
            std::to_string(cached_rev) + ", discarding stale manifest");
    return;
  }
  Bytes image;
  const manifest::Reading reading = manifest::decode(manifestBytes, image);
  if (reading == manifest::Reading::WrongMagic) {
    _ClusterDataExists = true;
    logLine("[CLUSTER-BE] domain=" + _Domain + " manifest has wrong magic (legacy format?), needs re-import");
    return;
  }
  if (reading != manifest::Reading::Image) return;
  if (!manifest::bufferValid(image)) {
    // The last good image and the cache entry stay; nothing is ever built on the torn one.
    logLine("[CLUSTER-BE] domain=" + _Domain + " manifest record data is corrupt, discarding");
    return;
  }
  // An exclusive section of this backend holds the image: a later refresh brings the manifest.
  if (!takeSection(false)) return;
  const manifest::Entities theirs = manifest::splitEntities(image);
  if (store_pending_) {
    // Changes not yet stored stay on top of what the cluster holds now.
    if (generation != 0 ? !base_known_ || generation != base_generation_ : revision > base_revision_) {
      const Bytes ours = [&] {
        std::lock_guard<std::mutex> lock(image_mutex_);
        return _Buffer;
      }();
      const manifest::Entities changed = changedEntities(manifest::splitEntities(ours), entity_hashes_);
      Bytes merged = manifest::mergeImages(ours, image, changed);
      manifest::setRevision(merged, std::max(manifest::bufferRevision(ours), revision) + 1);
      entity_hashes_ = manifest::entityHashes(theirs);
      base_revision_ = revision;
      base_generation_ = generation;
      base_known_ = generation != 0;
      replaceImage(std::move(merged));
    }
  } else {
    entity_hashes_ = manifest::entityHashes(theirs);
    base_revision_ = revision;
    base_generation_ = generation;
    base_known_ = generation != 0;
    replaceImage(std::move(image));
  }
  const size_t size = end();
  _ClusterDataExists = size > manifest::kImageHeaderSize;
  if (!store_pending_) {
    std::lock_guard<std::mutex> imageLock(image_mutex_);
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->buffer = _Buffer;
    if (generation != 0) cache_->generation = generation;
  }
  const size_t entities = entity_hashes_.size();
  releaseSection();
  logLine("[CLUSTER-BE] fetchFromCluster rebuilt buf_size=" + std::to_string(size) +
          " entities=" + std::to_string(entities));
}

// ---- Store ----

bool ClusterBackend::pushManifestSync(const std::vector<EntityKey>& keys) {
  Cluster* node = usableNode();
  if (node == nullptr || !node->getClient()) return false;
  try {
    Bytes manifestBytes;
    {
      std::lock_guard<std::mutex> lock(image_mutex_);
      manifestBytes = manifest::encode(_Buffer, keys);
    }
    node->getClient()->store(domainGroupId(), manifestBytes.data(), manifestBytes.size());
    return true;
  } catch (const std::exception& e) {
    logLine(std::string("ClusterBackend::pushManifestSync failed: ") + e.what());
    return false;
  }
}

// Called holding the section. Stores the image when an entity changed since the base (or a
// store is pending), conditionally on the cluster write the base came from. A manifest another
// writer stored meanwhile is merged first when the two changed different entities; when both
// changed one, the change is dropped for the cluster's image and the failure thrown.
bool ClusterBackend::storeChanges(Cluster& node) {
  Bytes image;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    image = _Buffer;
  }
  const manifest::Entities changed = changedEntities(manifest::splitEntities(image), entity_hashes_);
  if (changed.empty() && !store_pending_) return true;  // the header alone changed
  if (!node.getClient()) {  // a node without peers: no cluster to store in
    store_pending_ = false;
    return true;
  }
  const uint64_t gid = domainGroupId();
  for (int attempt = 0; attempt < 4; ++attempt) {
    try {
      if (!base_known_) {
        uint64_t generation = 0;
        const Bytes current = node.getReadClient()->retrieve(gid, generation);
        if (!rebaseOn(current, generation, true)) {
          store_pending_ = false;
          _Dirty = false;
          throw AuthBackendError("domain " + _Domain +
                                 " was changed through another node at the same time (the same entries); this "
                                 "change was not stored");
        }
      }
      Bytes manifestBytes;
      std::vector<EntityKey> keys;
      {
        std::lock_guard<std::mutex> lock(image_mutex_);
        keys = manifest::keysOf(manifest::splitEntities(_Buffer));
        manifestBytes = manifest::encode(_Buffer, keys);
      }
      const uint64_t stored = node.getClient()->store_if(gid, manifestBytes.data(), manifestBytes.size(),
                                                          base_generation_);
      if (stored == 0) {  // another writer came first: read again and merge
        base_known_ = false;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(image_mutex_);
        entity_hashes_ = manifest::entityHashes(_Buffer);
        base_revision_ = manifest::bufferRevision(_Buffer);
      }
      base_generation_ = stored;
      base_known_ = true;
      store_pending_ = false;
      std::lock_guard<std::mutex> lock(cache_->state_mutex);
      cache_->generation = stored;
      return true;
    } catch (const AuthBackendError&) {
      throw;
    } catch (const std::exception& e) {
      logLine(std::string("ClusterBackend::pushManifestSync failed: ") + e.what());
      store_pending_ = true;
      return false;
    }
  }
  logLine("ClusterBackend::pushManifestSync failed: domain " + _Domain + " kept changing under this store");
  store_pending_ = true;
  return false;
}

// Makes the cluster's manifest (of write `generation`) the base of this image. Changes not yet
// stored stay on top of it; with mustMerge they are merged only when the cluster's image changed
// none of the entities they changed. False when that merge is refused: the image is then the
// cluster's, without the changes.
bool ClusterBackend::rebaseOn(const Bytes& manifestBytes, uint64_t generation, bool mustMerge) {
  Bytes theirs;
  const bool readable = manifestBytes.size() >= manifest::kMinimumSize &&
                        manifest::decode(manifestBytes, theirs) == manifest::Reading::Image &&
                        manifest::bufferValid(theirs);
  base_generation_ = generation;
  base_known_ = true;
  // No domain in the set (never stored, or removed), or a manifest that cannot be read (an
  // older format, torn): ours stands, and the next store replaces it.
  if (!readable) return true;
  Bytes ours;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    ours = _Buffer;
  }
  const manifest::Entities theirEntities = manifest::splitEntities(theirs);
  const manifest::Entities changed = changedEntities(manifest::splitEntities(ours), entity_hashes_);
  const manifest::Entities moved = changedEntities(theirEntities, entity_hashes_);
  bool clash = false;
  for (const auto& entry : changed) clash = clash || moved.count(entry.first) != 0;
  const uint64_t revision = manifest::bufferRevision(theirs);
  Bytes next;
  if (changed.empty() || (mustMerge && clash)) {
    next = std::move(theirs);
  } else {
    next = manifest::mergeImages(ours, theirs, changed);
    manifest::setRevision(next, std::max(manifest::bufferRevision(ours), revision) + 1);
  }
  entity_hashes_ = manifest::entityHashes(theirEntities);
  base_revision_ = revision;
  replaceImage(std::move(next));
  _ClusterDataExists = end() > manifest::kImageHeaderSize;
  if (changed.empty() || (mustMerge && clash)) {
    std::lock_guard<std::mutex> imageLock(image_mutex_);
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->buffer = _Buffer;
    cache_->generation = generation;
  }
  return !(mustMerge && clash && !changed.empty());
}

// Called holding the section, at its start: the domain's write lease, then the newest image.
void ClusterBackend::beginWrite(Cluster& node) {
  quarnet::client* client = node.getClient().get();
  quarnet::client* reader = node.getReadClient().get();
  if (client == nullptr || reader == nullptr) return;
  const uint64_t gid = domainGroupId();
  RAND_bytes(lease_owner_.data(), static_cast<int>(lease_owner_.size()));
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = std::min(began + node.timing().write_lease_wait, node.deadline());
  std::minstd_rand jitter(static_cast<unsigned>(lease_owner_[0] | lease_owner_[1] << 8));
  auto pause = std::chrono::milliseconds(2);
  auto waitedOut = [&](std::chrono::steady_clock::time_point now) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
    return AuthBackendError("domain " + _Domain + " cannot be written: no majority of its nodes granted the write "
                            "lease within " + std::to_string((waited + 500) / 1000) +
                            " s (another writer holds it, or too few nodes answer)");
  };
  for (;;) {
    try {
      if (client->take_group_lease(gid, lease_owner_, WRITE_LEASE_TTL)) break;
    } catch (const std::exception& e) {
      // Nodes that the deadline cut short say nothing of the set: the wait simply ran out.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) throw waitedOut(now);
      throw AuthBackendError("domain " + _Domain + " cannot be written: " + e.what());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw waitedOut(now);
    std::this_thread::sleep_until(
        std::min(now + pause + std::chrono::milliseconds(jitter() % (pause.count() + 1)), deadline));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  lease_held_ = true;
  try {
    uint64_t generation = 0;
    const Bytes current = reader->retrieve(gid, generation);
    if (!base_known_ || generation != base_generation_) rebaseOn(current, generation, false);
  } catch (const AuthBackendError&) {
    endWrite();
    throw;
  } catch (const std::exception& e) {
    endWrite();
    throw AuthBackendError("domain " + _Domain + " cannot be read: " + e.what());
  }
}

void ClusterBackend::endWrite() {
  if (!lease_held_) return;
  lease_held_ = false;
  Cluster* node = usableNode();
  if (node == nullptr || !node->getClient()) return;
  try {
    node->getClient()->drop_group_lease(domainGroupId(), lease_owner_);
  } catch (const std::exception& e) {
    logLine(std::string("ClusterBackend::unlock: lease release failed: ") + e.what());
  }
}

void ClusterBackend::unlock() {
  logLine("[CLUSTER-BE] unlock() domain=" + _Domain + " buf_size=" + std::to_string(end()) + " dirty=" + flag(_Dirty));
  struct Release {
    ClusterBackend* self;
    ~Release() {
      self->endWrite();
      self->releaseSection();
    }
  } release{this};
  if (!_Dirty && !store_pending_) return;
  if (_Dirty) newRevesion();
  if (Cluster* node = usableNode()) {
    storeChanges(*node);
    std::lock_guard<std::mutex> imageLock(image_mutex_);
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->buffer = _Buffer;
  }
  _Dirty = false;
}

void ClusterBackend::retryPendingStore() {
  if (!store_pending_) return;
  Cluster* node = usableNode();
  if (node == nullptr || !takeSection(false)) return;
  try {
    storeChanges(*node);
  } catch (const std::exception& e) {  // the change was dropped for the cluster's image
    logLine(std::string("ClusterBackend::pushManifestSync failed: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> imageLock(image_mutex_);
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->buffer = _Buffer;
  }
  releaseSection();
}

void ClusterBackend::flushSync() {
  if (end() <= manifest::kImageHeaderSize) return;
  Cluster* node = usableNode();
  if (node == nullptr) return;
  // Inside this thread's own section the image is already held.
  bool own;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    own = in_section_ && section_owner_ == std::this_thread::get_id();
  }
  if (!own) takeSection(true);
  struct Release {
    ClusterBackend* self;
    bool own;
    ~Release() {
      if (!own) self->releaseSection();
    }
  } release{this, own};
  store_pending_ = true;  // stored whether or not an entity changed
  storeChanges(*node);
  std::lock_guard<std::mutex> imageLock(image_mutex_);
  std::lock_guard<std::mutex> lock(cache_->state_mutex);
  cache_->buffer = _Buffer;
}

void ClusterBackend::pushToCluster() {
  if (!_Dirty && !store_pending_) return;
  if (_Dirty) newRevesion();
  if (Cluster* node = usableNode()) {
    takeSection(true);
    store_pending_ = true;
    try {
      storeChanges(*node);
    } catch (...) {
      releaseSection();
      _Dirty = false;
      throw;
    }
    releaseSection();
  }
  _Dirty = false;
}

}  // namespace ostrel
