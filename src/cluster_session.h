#pragma once
// ClusterSession: the session manager of a cluster node. A session created through one node is
// found, reloaded, listed and removed through any node: records are pushed to the block cluster
// through g_Cluster and fetched from it by session id. The LocalSession table is this node's
// cache of records; cached records never expire by age.
//
// Threads: every operation may be called from any thread. _lock (the cache lock) is taken only
// around cache operations; directory reads, cluster fetches and pushes run without it.
//
// Records handed out stay valid until the caller's own remSession of that id, clear() or the
// manager's destruction: a record replaced in the cache by a concurrent getSession miss or a
// relSession is kept (retired) rather than freed, so a pointer another thread holds does not
// dangle. Retired records are freed with their id's remSession, by clear() and at destruction.

#include <unordered_map>
#include <vector>

#include "session.h"

namespace ostrel {

class ClusterSession : public LocalSession {
 public:
  ClusterSession() = default;
  ~ClusterSession() override;

  // A new session on every call; throws "cluster not ready — please try again later" while
  // g_Cluster is unset or not running and "cluster critical — too few nodes online, please try
  // again later" while it is critical. The block is queued; this returns before it is written.
  const SessionData* addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) override;
  // Reads the cluster copy, refreshes name and memberships from the directory and pushes it.
  void relSession(AuthBackend& backend, const uuid& sessionid) override;
  // From the cache, else from the cluster; null when the cluster is not usable.
  const SessionData* getSession(const uuid& sessionid) override;
  void remSession(const uuid& sessionid) override;
  // The sessions of the whole cluster; empty when the cluster is not usable.
  void listSessions(std::vector<SessionInfo>& out) override;
  void clear() override;

 private:
  // Replaces the cached record of record->_sid with record, keeping the old one retired.
  // Called with _lock held.
  void replaceLocal(SessionData* record);
  void freeRetired(const uuid* sid);  // all when sid is null; with _lock held

  std::unordered_multimap<uuid, SessionData*> _retired;  // guarded by _lock; owned
};

}  // namespace ostrel
