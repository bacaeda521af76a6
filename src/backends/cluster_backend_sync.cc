// Cluster backend: the refresh from the domain manifest, the background retrieve and its
// tracking per node, and the store at the end of a section (with the merge of a manifest another
// node stored meanwhile, and the retry of a store that failed).

#include <condition_variable>
#include <map>
#include <mutex>

#include "cluster_backend.h"
#include "cluster_backend_log.h"
#include "cluster_node.h"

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
      if (entry.pending_retrieve.wait_for(timing.domain_initial_timeout) == std::future_status::ready) {
        collectRetrieve(*node, now, cur_epoch, true);
      } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.domain_initial_timeout).count();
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
  }
  try {
    cache_->pending_retrieve = std::async(std::launch::async, [client, owner, gid]() -> Bytes {
      // The node is told once the read client is no longer used; the result is then handed over
      // to the future, which nothing of the node's touches.
      struct Finished {
        const Cluster* node;
        ~Finished() { RetrieveTracker::instance().end(node); }
      } finished{owner};
      return client->retrieve(gid);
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
  {
    std::lock_guard<std::mutex> lock(entry.state_mutex);
    entry.last_fetch = now;
    if (ok) entry.recovery_epoch = epoch;
    purgedSince = entry.purges != entry.pending_purges;
  }
  if (!ok) {
    _ClusterDataExists = true;
    return false;
  }
  if (!purgedSince) applyManifest(result, node);
  return true;
}

void ClusterBackend::applyManifest(const Bytes& manifestBytes, Cluster&) {
  if (manifestBytes.size() < manifest::kMinimumSize) {
    if (!manifestBytes.empty()) _ClusterDataExists = true;
    return;
  }
  uint64_t cached_rev = getRevesion();  // the image's own, unless the cache holds one
  {
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    if (!cache_->buffer.empty()) cached_rev = manifest::bufferRevision(cache_->buffer);
  }
  const uint64_t revision = manifest::bufferRevision(manifestBytes);
  if (revision < cached_rev) {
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
    if (revision > base_revision_) {
      const Bytes ours = [&] {
        std::lock_guard<std::mutex> lock(image_mutex_);
        return _Buffer;
      }();
      const manifest::Entities changed = changedEntities(manifest::splitEntities(ours), entity_hashes_);
      Bytes merged = manifest::mergeImages(ours, image, changed);
      manifest::setRevision(merged, std::max(manifest::bufferRevision(ours), revision) + 1);
      entity_hashes_ = manifest::entityHashes(theirs);
      base_revision_ = revision;
      replaceImage(std::move(merged));
    }
  } else {
    entity_hashes_ = manifest::entityHashes(theirs);
    base_revision_ = revision;
    replaceImage(std::move(image));
  }
  const size_t size = end();
  _ClusterDataExists = size > manifest::kImageHeaderSize;
  if (!store_pending_) {
    std::lock_guard<std::mutex> imageLock(image_mutex_);
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->buffer = _Buffer;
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
// store is pending), merged first with a manifest another node stored meanwhile.
bool ClusterBackend::storeChanges(Cluster& node) {
  Bytes image;
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    image = _Buffer;
  }
  const manifest::Entities ours = manifest::splitEntities(image);
  const manifest::Entities changed = changedEntities(ours, entity_hashes_);
  if (changed.empty() && !store_pending_) return true;  // the header alone changed
  if (!node.getClient()) {  // a node without peers: no cluster to store in
    store_pending_ = false;
    return true;
  }
  Bytes current;
  try {
    if (node.getReadClient()) current = node.getReadClient()->retrieve(domainGroupId());
  } catch (const std::exception& e) {
    logLine(std::string("ClusterBackend::pushManifestSync failed: ") + e.what());
    store_pending_ = true;
    return false;
  }
  const uint64_t theirRevision = manifest::bufferRevision(current);
  if (current.size() >= manifest::kMinimumSize && theirRevision > base_revision_) {
    Bytes theirs;
    // A manifest that cannot be read is replaced by ours; a readable one is merged.
    if (manifest::decode(current, theirs) == manifest::Reading::Image && manifest::bufferValid(theirs))
      image = manifest::mergeImages(image, theirs, changed);
    manifest::setRevision(image, std::max(manifest::bufferRevision(image), theirRevision) + 1);
    replaceImage(image);
  }
  const manifest::Entities stored = manifest::splitEntities(image);
  if (!pushManifestSync(manifest::keysOf(stored))) {
    store_pending_ = true;
    return false;
  }
  entity_hashes_ = manifest::entityHashes(stored);
  base_revision_ = manifest::bufferRevision(image);
  store_pending_ = false;
  return true;
}

void ClusterBackend::unlock() {
  logLine("[CLUSTER-BE] unlock() domain=" + _Domain + " buf_size=" + std::to_string(end()) + " dirty=" + flag(_Dirty));
  struct Release {
    ClusterBackend* self;
    ~Release() { self->releaseSection(); }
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
  storeChanges(*node);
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
  store_pending_ = true;  // stored whether or not an entity changed
  storeChanges(*node);
  {
    std::lock_guard<std::mutex> imageLock(image_mutex_);
    std::lock_guard<std::mutex> lock(cache_->state_mutex);
    cache_->buffer = _Buffer;
  }
  if (!own) releaseSection();
}

void ClusterBackend::pushToCluster() {
  if (!_Dirty && !store_pending_) return;
  if (_Dirty) newRevesion();
  if (Cluster* node = usableNode()) {
    takeSection(true);
    store_pending_ = true;
    storeChanges(*node);
    releaseSection();
  }
  _Dirty = false;
}

}  // namespace ostrel
