// Cluster backend: construction, the in-memory image and its positions, sections, compaction,
// purge and the process-wide cache of domains. Refresh and store: cluster_backend_sync.cc.

#include "cluster_backend.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <tuple>

#include "cluster_backend_log.h"
#include "cluster_node.h"
#include "stream_layout.h"
#include "thread_position.h"

namespace ostrel {

// Process-wide map from domain name to its shared cache entry, guarded by s_cache_mutex_; the code
// here only ever adds entries to it.
std::map<std::string, std::shared_ptr<ClusterBackend::DomainCache>> ClusterBackend::s_domain_cache_;
std::shared_mutex ClusterBackend::s_cache_mutex_;

namespace {

// The counter starts at 1, so every identity handed out differs from the 0 that
// AuthBackendApi::imageIdentity() uses for "cannot tell".
std::atomic<uint64_t> g_nextIdentity{1};

}  // namespace

namespace cluster_backend_detail {

std::atomic<bool> g_logToStandardError{true};

// Returns at once while logging is off; the function-local mutex keeps lines from different
// threads from interleaving on standard error.
void logLine(const std::string& line) {
  if (!g_logToStandardError.load(std::memory_order_relaxed)) return;
  static std::mutex log_mutex;  // one line at a time on standard error
  std::lock_guard<std::mutex> lock(log_mutex);
  std::cerr << line << '\n';
  std::cerr.flush();
}

// Returns null when there is no global node or it has stopped; callers then treat the backend as a
// plain in-memory image.
Cluster* usableNode() {
  Cluster* node = g_Cluster;
  return node != nullptr && node->isRunning() ? node : nullptr;
}

uint64_t newIdentity() { return g_nextIdentity.fetch_add(1); }

}  // namespace cluster_backend_detail

using cluster_backend_detail::logLine;
using cluster_backend_detail::usableNode;

// Takes the shared cache entry first. With a running node it adopts a non-empty cached image,
// recording its generation (known only when nonzero), entity hashes and revision as the base of
// later merges. Otherwise it probes the store for the domain's blocks, and a failed probe is only
// logged, so construction goes on.
ClusterBackend::ClusterBackend(const char* domain, size_t version, const char* /*options*/)
    : _Domain(domain != nullptr ? domain : ""),
      identity_(cluster_backend_detail::newIdentity()),
      serial_(newPositionOwner()) {
  cache_ = getDomainCache();
  if (Cluster* node = usableNode()) {
    // Copies the cached image out under state_mutex, so the hashes and revision are computed
    // without holding the cache lock.
    std::vector<unsigned char> cached;
    {
      std::lock_guard<std::mutex> lock(cache_->state_mutex);
      cached = cache_->buffer;
    }
    if (!cached.empty()) {
      {
        std::lock_guard<std::mutex> lock(cache_->state_mutex);
        base_generation_ = cache_->generation;
      }
      base_known_ = base_generation_ != 0;
      entity_hashes_ = manifest::entityHashes(cached);
      base_revision_ = manifest::bufferRevision(cached);
      _Buffer = std::move(cached);
      _ClusterDataExists = true;
    } else {
      try {
        if (!node->getStore().list_blocks(domainGroupId()).empty()) _ClusterDataExists = true;
      } catch (const std::exception& e) {
        logLine(std::string("ClusterBackend::ClusterBackend: store probe failed: ") + e.what());
      }
    }
  }
  // No image came from the cache: a bare header is built, and strncpy is limited to one byte less
  // than the field so that a long domain name is cut short of the field's last byte.
  if (_Buffer.empty()) {
    AuthHeader header;
    std::strncpy(header.domain, _Domain.c_str(), sizeof header.domain - 1);
    header.Version = version;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&header);
    _Buffer.assign(raw, raw + sizeof header);
    _Dirty = false;
    if (_ClusterDataExists) {
      fetchFromCluster();
      // Cleared again after the fetch so that a freshly loaded image is not stored back by the
      // destructor.
      _Dirty = false;
    }
  }
}

// Stores only unsaved or pending changes; every failure is logged and swallowed, because a
// throwing destructor would terminate the process.
ClusterBackend::~ClusterBackend() {
  if (!_Dirty && !store_pending_) return;
  try {
    pushToCluster();
  } catch (const std::exception& e) {
    logLine(std::string("ClusterBackend::~ClusterBackend: pushToCluster failed: ") + e.what());
  } catch (...) {
    logLine("ClusterBackend::~ClusterBackend: pushToCluster failed (unknown error)");
  }
}

// Fast path under the shared lock. On a miss the exclusive lock is taken and the slot checked
// again, since another thread may have created the entry in between.
std::shared_ptr<ClusterBackend::DomainCache> ClusterBackend::getDomainCache() {
  {
    std::shared_lock<std::shared_mutex> lock(s_cache_mutex_);
    auto it = s_domain_cache_.find(_Domain);
    if (it != s_domain_cache_.end() && it->second) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(s_cache_mutex_);
  std::shared_ptr<DomainCache>& slot = s_domain_cache_[_Domain];
  if (!slot) slot = std::make_shared<DomainCache>();
  return slot;
}

void ClusterBackend::setLogToStandardError(bool on) { cluster_backend_detail::g_logToStandardError.store(on); }

std::set<uint64_t> ClusterBackend::knownDomainGroupIds() {
  std::set<uint64_t> ids;
  std::shared_lock<std::shared_mutex> lock(s_cache_mutex_);
  for (const auto& entry : s_domain_cache_) ids.insert(manifest::domainGroupId(entry.first));
  return ids;
}

uint64_t ClusterBackend::domainGroupId() const { return manifest::domainGroupId(_Domain); }

std::map<ClusterBackend::EntityKey, std::vector<unsigned char>> ClusterBackend::parseEntities() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  return manifest::splitEntities(_Buffer);
}

// ---- Positions and the image ----

size_t& ClusterBackend::pos() { return threadPosition(serial_); }

// Called with image_mutex_ held. Only the section owner's first change copies the image, so
// discardChanges() can return to the state at lock().
void ClusterBackend::keepSnapshot() {
  if (in_section_ && section_owner_ == std::this_thread::get_id() && !snapshot_)
    snapshot_ = std::make_unique<std::vector<unsigned char>>(_Buffer);
}

void ClusterBackend::write(const unsigned char* bytes, size_t len) {
  std::lock_guard<std::mutex> lock(image_mutex_);
  size_t& at = pos();
  // Checked before computing at + len so that the sum cannot wrap around.
  if (len > std::numeric_limits<size_t>::max() - at) throw AuthBackendError("cluster backend: write past the image's limit!");
  keepSnapshot();
  // A write past the end zero-fills any gap between the old end and the position.
  if (_Buffer.size() < at + len) _Buffer.resize(at + len, 0);
  if (len > 0) std::memcpy(_Buffer.data() + at, bytes, len);
  at += len;
  _Pos = at;  // the last write's end, whichever thread wrote
  _Dirty = true;
}

void ClusterBackend::read(unsigned char* bytes, size_t len) {
  std::lock_guard<std::mutex> lock(image_mutex_);
  size_t& at = pos();
  // Written as two comparisons to avoid overflow. For example, with size 100, at 90 and len 20, 90
  // > 80, so it throws.
  if (len > _Buffer.size() || at > _Buffer.size() - len) throw AuthBackendError("cluster backend: read past end of data!");
  if (len > 0) std::memcpy(bytes, _Buffer.data() + at, len);
  at += len;
}

// Any position is accepted here: read() throws past the end and write() grows the image.
void ClusterBackend::setPos(size_t position) { pos() = position; }

size_t ClusterBackend::getPos() { return pos(); }

size_t ClusterBackend::end() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  return _Buffer.size();
}

size_t ClusterBackend::getRevesion() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  return manifest::bufferRevision(_Buffer);
}

void ClusterBackend::newRevesion() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  // An image shorter than the header, as left by purge(), has no revision to raise.
  if (_Buffer.size() < manifest::kImageHeaderSize) return;
  keepSnapshot();
  manifest::setRevision(_Buffer, manifest::bufferRevision(_Buffer) + 1);
  _Dirty = true;
}

bool ClusterBackend::clusterDataExists() const { return _ClusterDataExists.load(); }
uint64_t ClusterBackend::imageIdentity() { return identity_.load(); }
uint64_t ClusterBackend::changeStamp() { return stamp_.load(); }

// An identical image keeps its identity and stamp, so readers do not read again for nothing. The
// stamp moves by 2 so that it stays even.
void ClusterBackend::replaceImage(std::vector<unsigned char> image) {
  std::lock_guard<std::mutex> lock(image_mutex_);
  if (image == _Buffer) return;
  _Buffer = std::move(image);
  identity_ = cluster_backend_detail::newIdentity();
  stamp_ += 2;
}

// ---- Sections ----

bool ClusterBackend::takeSection(bool wait) {
  std::unique_lock<std::mutex> lock(image_mutex_);
  // With wait, it blocks on section_cv_ until the holder releases the section; without wait, it
  // reports a busy section as false.
  if (wait) section_cv_.wait(lock, [this] { return !in_section_; });
  else if (in_section_) return false;
  in_section_ = true;
  section_owner_ = std::this_thread::get_id();
  return true;
}

// The snapshot is dropped because the section's changes are now either kept or already discarded.
// Waiters are notified after the mutex is released.
void ClusterBackend::releaseSection() {
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    in_section_ = false;
    section_owner_ = std::thread::id();
    snapshot_.reset();
  }
  section_cv_.notify_all();
}

// end() takes image_mutex_ itself, so it is called before the section is taken. _Dirty is recorded
// so that discardChanges() can restore it.
void ClusterBackend::lock() {
  logLine("[CLUSTER-BE] lock() domain=" + _Domain + " buf_size=" + std::to_string(end()) +
          " dirty=" + (_Dirty ? "1" : "0"));
  takeSection(true);
  dirty_at_lock_ = _Dirty;
  Cluster* node = usableNode();
  if (node == nullptr) return;
  try {
    beginWrite(*node);
  } catch (...) {
    // Without this, a failed lease would leave in_section_ set, and every later lock() would wait
    // forever.
    releaseSection();
    throw;
  }
}

void ClusterBackend::discardChanges() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  // With no change in the section there is no snapshot, and the image stays as it is.
  if (snapshot_) {
    _Buffer.swap(*snapshot_);
    snapshot_.reset();
  }
  _Dirty = dirty_at_lock_;
}

// ---- Compaction ----

void ClusterBackend::vacuum() {
  std::lock_guard<std::mutex> lock(image_mutex_);
  if (_Buffer.size() <= manifest::kImageHeaderSize) return;
  // Key: id bytes, field name (up to its first NUL), kind. The last record of a key is kept, at
  // the place where the key first appeared.
  using Key = std::tuple<std::string, std::string, int32_t>;
  std::map<Key, size_t> slotOf;
  std::vector<std::pair<size_t, size_t>> kept;  // offset and end of the record kept per slot
  size_t at = manifest::kImageHeaderSize;
  // Example: records A/x at 100, B/y at 150 and A/x again at 200 give slots A, B; slot A is then
  // overwritten by the record at 200, so the compacted image is the header, A@200 and B@150. A
  // record that does not parse ends the scan, and the bytes from there on are dropped.
  while (at + layout::kRecordHeaderSize <= _Buffer.size()) {
    size_t next = 0;
    if (!layout::nextRecord(at, &_Buffer[at], _Buffer.size(), next)) break;  // dropped with the rest
    int32_t type;
    std::memcpy(&type, &_Buffer[at + layout::kTypeOffset], 4);
    // Type 0 records take no slot and are left out of the compacted image.
    if (type != 0) {
      const char* name = reinterpret_cast<const char*>(&_Buffer[at + layout::kFieldNameOffset]);
      Key key{std::string(reinterpret_cast<const char*>(&_Buffer[at + layout::kRuidOffset]), 16),
              std::string(name, strnlen(name, layout::kFieldNameSize)), type};
      auto [it, fresh] = slotOf.emplace(std::move(key), kept.size());
      if (fresh) kept.emplace_back(at, next);
      else kept[it->second] = {at, next};
    }
    at = next;
  }
  std::vector<unsigned char> compacted(_Buffer.begin(), _Buffer.begin() + manifest::kImageHeaderSize);
  for (const auto& [from, to] : kept) compacted.insert(compacted.end(), _Buffer.begin() + from, _Buffer.begin() + to);
  // An unchanged image leaves _Dirty and the snapshot alone.
  if (compacted == _Buffer) return;
  keepSnapshot();
  _Buffer.swap(compacted);
  _Dirty = true;
}

// ---- Purge ----

void ClusterBackend::purge() {
  Cluster* node = usableNode();
  // Without a running node, nothing is removed, not even the local image.
  if (node == nullptr) return;
  if (node->getClient()) {
    try {
      // A failed remote removal is only logged; the local image and the cache are cleared anyway.
      node->getClient()->remove(domainGroupId());
    } catch (const std::exception& e) {
      logLine(std::string("ClusterBackend::purge: remove failed: ") + e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lock(image_mutex_);
    entity_hashes_.clear();
    _Buffer.clear();
    base_revision_ = 0;
    identity_ = cluster_backend_detail::newIdentity();
    stamp_ += 2;
  }
  _Dirty = false;
  store_pending_ = false;
  // A purged domain must not come back from the cache, nor from a retrieve started before.
  std::lock_guard<std::mutex> lock(cache_->state_mutex);
  cache_->buffer.clear();
  // The bumped count lets a retrieve that started before this purge be recognised and ignored.
  ++cache_->purges;
}

}  // namespace ostrel
