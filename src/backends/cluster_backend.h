#pragma once
// The cluster backend (backend type 2): one domain's database image held in memory and kept in
// the block cluster as the domain manifest (domain_manifest.h) in the domain's group.
//
// Before every locked section the front calls prefetch(), which refreshes the image from the
// cluster when a refresh is due: the refresh window (10 s) passed since the cluster was last
// asked, or the node's recovery epoch moved. A refresh starts one background retrieve per
// domain and process and collects its result later; only the first image of a domain is waited
// for (at most INITIAL_TIMEOUT, 30 s). Both times come from the node's ClusterTiming and are read
// on the node's clock. Every wait of a backend on the set (the first image, the write lease)
// also ends at the node's deadline (Cluster::setDeadline), when the host set one. At the end of
// an exclusive section that changed an entity's bytes, the image's revision is raised and the
// whole manifest stored, synchronously. All backends of one
// domain name in a process share one DomainCache entry: the last image seen and the one
// background retrieve.
//
// The cluster is reached only through g_Cluster, and only while that node runs; without it the
// backend is a plain in-memory image that is neither loaded nor saved.
//
// Keeping changes:
// - Before storing, the domain group's current manifest is read. When it carries a revision
//   above the one this image was built on (another node stored meanwhile), the two are merged
//   entity by entity: entities whose bytes changed here take ours, every other entity takes the
//   cluster's; the merge is stored with a revision above both.
// - A store that fails keeps the change pending: the next section, refresh, flushSync or the
//   destructor stores it again (merging as above) until a store succeeds.
// - A retrieved manifest whose record data is torn never replaces the image nor the cache
//   entry, and nothing built on it is stored.
// - Writers of one domain are serialised across the cluster: an exclusive section first takes
//   the domain group's write lease from a majority of its nodes (waiting for it, at most
//   ClusterTiming::write_lease_wait, WRITE_LEASE_WAIT by default, and never past the node's
//   deadline), then reads the newest manifest and works on that. Its store is
//   conditional: it succeeds only while the group's newest write is still the one read, as each
//   node decides for itself, so a writer whose lease lapsed (a paused process) never overwrites
//   a later writer. A store that lost that race merges as above when the two changed different
//   entities; when both changed one entity the section fails with the reason, the image goes
//   back to the cluster's, and nothing of the section is stored.
// - When the lease cannot be had or the domain cannot be read, the section fails before it
//   begins ("domain D cannot be read: ..."); a store that the set cannot confirm stays pending.
// - Which image is newer is decided by the block cluster's write generation, not by the
//   revision counter, which a section that changed no entity raises without storing.
//
// Threads: the front serialises one backend's sections; the backend itself guards the image with
// image_mutex_ because refreshes run before the front's lock is taken (in any thread). Positions
// are per thread. A refresh replaces the image only while no exclusive section is in progress;
// changeStamp() moves when it does, so that readers of the front read again. s_cache_mutex_
// guards the map of cache entries; an entry's shared fields are guarded by its state_mutex, and
// fetch_mutex lets one refresh of a domain run at a time (taken with try-to-lock). Background
// retrieves are tracked per node; Cluster::stop() waits for those of its node (finishRetrieves),
// so none outlives the node whose read client it uses.
//
// Crash behaviour: a change reaches the cluster when the store at the end of its section
// returns; a process that ends before a pending store succeeded loses that change.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "clock.h"
#include "domain_manifest.h"

namespace ostrel {

class Cluster;

class ClusterBackend : public AuthBackendApi {
 public:
  using EntityKey = manifest::EntityKey;
  static constexpr uint32_t MANIFEST_MAGIC = manifest::MANIFEST_MAGIC;
  // Defaults of ClusterTiming::domain_refresh_window and domain_initial_timeout.
  static constexpr std::chrono::seconds REFRESH_WINDOW{10};
  static constexpr std::chrono::seconds INITIAL_TIMEOUT{30};
  // Default of ClusterTiming::write_lease_wait, the longest wait of an exclusive section for the
  // domain's write lease; and a grant's length.
  static constexpr std::chrono::seconds WRITE_LEASE_WAIT{30};
  static constexpr std::chrono::seconds WRITE_LEASE_TTL{15};

  // What the process keeps of one domain, shared by every backend of that name.
  struct DomainCache {
    std::vector<unsigned char> buffer;  // image last loaded from or stored to the cluster
    Clock::SteadyTime last_fetch{};     // when the cluster was last asked; zero: never
    uint64_t recovery_epoch = 0;        // the node's recovery epoch at the last completed retrieve
    std::mutex fetch_mutex;             // one refresh of the domain at a time
    std::future<std::vector<unsigned char>> pending_retrieve;  // guarded by fetch_mutex

    // This implementation's own state.
    std::mutex state_mutex;            // guards buffer, last_fetch, recovery_epoch, purges
    uint64_t purges = 0;               // a retrieve started before a purge is not applied
    uint64_t pending_purges = 0;       // purges when pending_retrieve started (fetch_mutex)
    uint64_t generation = 0;           // the cluster write `buffer` came from or became; 0: unknown
    // Written by the background retrieve before it returns. The task holds only this slot, never
    // the cache: the cache's own future keeps the task, so holding the cache would keep both.
    std::shared_ptr<std::atomic<uint64_t>> pending_generation = std::make_shared<std::atomic<uint64_t>>(0);
  };

  ClusterBackend(const char* domain, size_t version, const char* options);
  virtual ~ClusterBackend();
  ClusterBackend(const ClusterBackend&) = delete;
  ClusterBackend& operator=(const ClusterBackend&) = delete;

  void write(const unsigned char* bytes, size_t len) override;
  void read(unsigned char* bytes, size_t len) override;
  void prefetch() override;
  void lock() override;
  void unlock() override;
  void setPos(size_t pos) override;
  size_t getPos() override;
  size_t end() override;
  size_t getRevesion() override;
  void newRevesion() override;
  void vacuum() override;
  void purge() override;
  void flushSync() override;
  bool clusterDataExists() const override;
  void discardChanges() override;
  uint64_t imageIdentity() override;
  uint64_t changeStamp() override;

  // The next refresh asks the cluster.
  void forceRefresh();
  // Whether the domains' log lines ("[CLUSTER-BE] ...") go to standard error; on unless the
  // host turns them off (a command whose standard error is one line of its own does).
  static void setLogToStandardError(bool on);
  // The domain group ids of every domain name this process opened.
  static std::set<uint64_t> knownDomainGroupIds();
  // Waits until no background retrieve runs on node's read client; called by Cluster::stop()
  // once the node no longer runs, so that no new one starts.
  static void finishRetrieves(const Cluster& node);

 private:
  friend class ClusterBackendTestPeer;

  uint64_t domainGroupId() const;
  std::map<EntityKey, std::vector<unsigned char>> parseEntities();
  std::shared_ptr<DomainCache> getDomainCache();
  void fetchFromCluster();
  bool pushManifestSync(const std::vector<EntityKey>& keys);
  void pushToCluster();

  // Steps of a refresh and of a store.
  void applyManifest(const std::vector<unsigned char>& manifest, Cluster& node, uint64_t generation);
  bool adoptCache(bool onlyWhenEmpty);
  bool collectRetrieve(Cluster& node, Clock::SteadyTime now, uint64_t epoch, bool log);
  bool startRetrieve(Cluster& node);
  bool storeChanges(Cluster& node);
  void beginWrite(Cluster& node);
  void endWrite();
  bool rebaseOn(const std::vector<unsigned char>& manifestBytes, uint64_t generation, bool mustMerge);
  void replaceImage(std::vector<unsigned char> image);
  void rememberStored();
  bool takeSection(bool wait);
  void releaseSection();
  void retryPendingStore();
  size_t& pos();
  void keepSnapshot();

  std::string _Domain;
  std::vector<unsigned char> _Buffer;  // guarded by image_mutex_
  size_t _Pos = 0;                     // guarded by image_mutex_: where the last write ended;
                                       // positions themselves are per thread (pos())
  std::atomic<bool> _Dirty{false};
  std::atomic<bool> _ClusterDataExists{false};
  std::map<EntityKey, uint64_t> entity_hashes_;  // as last loaded or stored: the base of a merge

  static std::map<std::string, std::shared_ptr<DomainCache>> s_domain_cache_;
  static std::shared_mutex s_cache_mutex_;

  // This implementation's own state.
  std::shared_ptr<DomainCache> cache_;
  std::mutex image_mutex_;                 // guards _Buffer, the section and the stamps
  std::condition_variable section_cv_;     // with image_mutex_: the section was released
  bool in_section_ = false;                // an exclusive section or a store holds the image
  std::thread::id section_owner_;
  uint64_t base_revision_ = 0;             // revision of the cluster image the base hashes are of
  uint64_t base_generation_ = 0;           // its cluster write generation, when base_known_
  bool base_known_ = false;
  bool lease_held_ = false;                // this section holds the domain's write lease
  std::array<uint8_t, 16> lease_owner_{};
  std::atomic<bool> store_pending_{false};  // a change not yet in the cluster
  std::unique_ptr<std::vector<unsigned char>> snapshot_;  // the image at the section's first change
  bool dirty_at_lock_ = false;
  std::atomic<uint64_t> stamp_{0};         // +2 whenever something outside a section replaced the image
  std::atomic<uint64_t> identity_;         // changes whenever the image is replaced wholesale
  const uint64_t serial_;                  // tells this object's per-thread positions apart
};

}  // namespace ostrel
