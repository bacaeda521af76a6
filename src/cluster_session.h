#pragma once
// ClusterSession: the session manager of a cluster node. A session created through one node is
// found, reloaded, listed and removed through any node: records are pushed to the block cluster
// through g_Cluster and fetched from it by session id. The LocalSession table is this node's
// cache of records.
//
// A cached record is checked against the set again once it is older than the re-check
// interval (1 s by default; 0 asks the set on every getSession): a session removed through
// another node, or past its lifetime, is refused by every node within that bound. A record that
// cannot be checked when due (too few nodes answer) is refused too, and served again once the
// set confirms it. The cache holds at most a set number of records, least recently used going
// first.
//
// Threads: every operation may be called from any thread. _lock (the cache lock) is taken only
// around cache operations; directory reads, cluster fetches and pushes run without it.
//
// Records handed out stay valid until the caller's own remSession of that id, clear(), the
// manager's destruction, or one minute (on the session clock) after the record left the cache
// (replaced by a newer copy, refused by a re-check, or pushed out by the cache's bound): a
// record that leaves the cache is kept (retired) that long rather than freed, so a pointer
// another thread holds does not dangle while it is in use.

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "session.h"

namespace ostrel {

class ClusterSession : public LocalSession {
 public:
  static constexpr size_t kDefaultCacheCapacity = 100000;
  static constexpr std::chrono::milliseconds kDefaultRecheck{1000};
  static constexpr std::chrono::seconds kRetiredGrace{60};

  ClusterSession() = default;
  ~ClusterSession() override;

  // How long a cached record is served without asking the set again; 0: ask every time.
  void setRecheckInterval(std::chrono::milliseconds interval);
  // Most records cached (at least 1).
  void setCacheCapacity(size_t records);

  // A new session on every call; throws "cluster not ready — please try again later" while
  // g_Cluster is unset or not running and "cluster critical — too few nodes online, please try
  // again later" while it is critical. The block is queued; this returns before it is written.
  const SessionData* addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) override;
  // Reads the cluster copy, refreshes name and memberships from the directory and pushes it.
  void relSession(AuthBackend& backend, const uuid& sessionid) override;
  // From the cache while its last check is recent, else from the cluster; null when the
  // cluster is not usable or does not confirm the session.
  const SessionData* getSession(const uuid& sessionid) override;
  void remSession(const uuid& sessionid) override;
  // The sessions of the whole cluster; empty when the cluster is not usable.
  void listSessions(std::vector<SessionInfo>& out) override;
  void clear() override;
  // Removes every session of the user on every node: those the set lists and those cached
  // here. Throws AuthBackendError when the set cannot list its sessions.
  size_t remUserSessions(const uuid& userid) override;

  // Records cached now, and records kept after they left the cache.
  size_t cachedRecords();
  size_t retiredRecords();

 private:
  struct CacheEntry {
    SessionTime checked;           // when the set last confirmed the record
    std::list<uuid>::iterator use;  // place in _lru
  };
  struct Retired {
    SessionTime at;
    uuid sid;
    SessionData* record;  // owned
  };

  // Each called with _lock held.
  // Caches record (confirmed now) in place of any record of its id, which is retired.
  void cacheLocal(SessionData* record, SessionTime now);
  // Takes the id's record out of the cache (retiring it); nothing for an id not cached.
  void dropLocal(const uuid& sid, SessionTime now);
  void touch(const uuid& sid);
  void freeRetired(const uuid* sid);  // all when sid is null
  void freeExpiredRetired(SessionTime now);

  std::chrono::milliseconds _recheck{kDefaultRecheck};  // guarded by _lock
  size_t _capacity = kDefaultCacheCapacity;              // guarded by _lock
  std::unordered_map<uuid, CacheEntry> _entries;         // guarded by _lock: one per cached record
  std::list<uuid> _lru;                                  // guarded by _lock: most recent first
  std::deque<Retired> _retired;                          // guarded by _lock: oldest first
};

}  // namespace ostrel
