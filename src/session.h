#pragma once
// Login sessions. A SessionData binds one user of one domain to a random session id and
// freezes, at login, the user's name, the ids of the groups the user belongs to and the
// effective value of every group policy for that user. createSessionData builds one from the
// directory, reloadSessionData refreshes its name and memberships. Session is the interface of
// a session manager; LocalSession keeps records in process memory for 24 hours.
//
// Ages are measured on the session clock: the real steady clock of the Clock seam (clock.h),
// unless a test installed its own time source with setSessionClock.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend.h"
#include "ostrel.h"

namespace ostrel {

using SessionTime = std::chrono::steady_clock::time_point;
using SessionClockFn = SessionTime (*)();

// The monotonic time every session age is measured on.
SessionTime sessionNow();
// Installs the time source of sessionNow(); null restores the steady clock. Safe to call from
// any thread, but ages of records made before the switch are measured across two clocks.
void setSessionClock(SessionClockFn clock);

// One session record. Its policy results are kept twice: as a chain in evaluation order
// (getGPOResults) and as a map for constant-time checks (checkGPO). The record has no lock:
// it is filled by one thread and read-only afterwards.
class SessionData {
 public:
  // One policy outcome, a node of a singly linked chain. A node owns the rest of the chain;
  // destroying it frees the rest one node at a time, so a long chain cannot exhaust the stack.
  struct GPOResult {
    GPOResult() = default;
    ~GPOResult();
    GPOResult(const GPOResult&) = delete;
    GPOResult& operator=(const GPOResult&) = delete;
    // Frees every node after this one.
    void freeRest();

    uuid GPOId;  // nil while the chain head holds no result
    bool GPORes = false;
    GPOResult* next = nullptr;
  };

  SessionData();
  SessionData(const uuid& sid, const uuid& uid, const uuid& did, const std::vector<uuid>& members);
  // Copies ids, members, user name and policy results (the chain deep-copied); the copy gets
  // its own creation time (now) and no link. A null src gives an empty record.
  SessionData(const SessionData& src);
  explicit SessionData(const SessionData* src);
  SessionData& operator=(const SessionData&) = delete;
  ~SessionData();

  // Empties the three ids and the member list and drops the link; name and policy results stay.
  void clear();

  void getUid(uuid& out) const { out = _uid; }
  void getSid(uuid& out) const { out = _sid; }
  void getDid(uuid& out) const { out = _did; }
  const char* getUsername() const { return _username.c_str(); }
  bool empty() const;
  bool isMemberOf(const uuid& gid) const;
  SessionData* next() const { return _next; }
  // The effective value of a policy; false for a policy that was never evaluated.
  bool checkGPO(const uuid& gpoid) const;
  // Replaces out with the member group ids.
  void getMembers(std::vector<uuid>& out) const;
  // Replaces out with (policy id, value) of every result in chain order.
  void getGPOResults(std::vector<std::pair<uuid, bool>>& out) const;
  // Replaces every result: the chain keeps each element in order, the map the last value of a
  // repeated id.
  void setGPOResults(const std::vector<std::pair<uuid, bool>>& results);

  GPOResult _GPOResult;                       // head of the policy-result chain
  std::unordered_map<uuid, bool> _gpoIndex;   // policy id to value; the chain's ids
  uuid _uid;                                  // user
  uuid _sid;                                  // session
  uuid _did;                                  // domain; recorded only
  std::vector<uuid> _members;                 // groups the user is a member of
  std::string _username;
  SessionTime _created;                       // drives local expiry
  SessionTime _lastClusterSync;               // set at construction
  SessionData* _next = nullptr;               // set null by constructors and clear()

 private:
  void copyFrom(const SessionData& src);
};

// One line of a session listing.
struct SessionInfo {
  uuid sid;
  uuid uid;
  uuid did;
  std::string username;
};

// Builds a new record for userid from the directory in backend: the user's name, the groups
// that list the user as a member, every stored policy evaluated for those groups, then every
// built-in policy the database does not store yet, with its default, which is then stored.
// The directory is read in one shared section. The caller owns the result (delete).
// Errors of the entity reads propagate; errors while storing a built-in policy are ignored.
SessionData* createSessionData(AuthBackend& backend, const uuid& domainid, const uuid& userid);

// Refreshes the user name and group memberships of cursess from the directory; ids, times and
// policy results stay. On failure the record is left as it was.
void reloadSessionData(AuthBackend& backend, SessionData* cursess);

// The interface of a session manager. Pointers it hands out stay owned by the manager.
class Session {
 public:
  virtual ~Session() = default;
  virtual const SessionData* addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) = 0;
  virtual void relSession(AuthBackend& backend, const uuid& sessionid) = 0;
  virtual const SessionData* getSession(const uuid& sessionid) = 0;
  virtual void remSession(const uuid& sessionid) = 0;
  virtual void listSessions(std::vector<SessionInfo>& out) = 0;
  virtual void clear() = 0;
  // Ends every session of the user (when the user is removed or its password changes): by
  // default listSessions, then remSession of each session of that user. Returns how many.
  virtual size_t remUserSessions(const uuid& userid) {
    std::vector<SessionInfo> all;
    listSessions(all);
    size_t removed = 0;
    for (const SessionInfo& s : all) {
      if (s.uid != userid) continue;
      remSession(s.sid);
      ++removed;
    }
    return removed;
  }
};

// Sessions in process memory with a fixed lifetime of 24 hours from creation. Expired records
// are dropped by a sweep that runs inside addSession, getSession and listSessions, at most once
// a minute. Every operation serialises on _lock; addSession reads the directory without it.
// A pointer handed out stays valid until its session is removed, swept or cleared; callers that
// share a manager between threads order those uses themselves.
class LocalSession : public Session {
 public:
  LocalSession() = default;
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;
  ~LocalSession() override;

  // The live session of this user in this domain, or a new one.
  const SessionData* addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) override;
  // Reloads the session's name and memberships; throws "reload session: sessionid not found !"
  // for an id not in the table.
  void relSession(AuthBackend& backend, const uuid& sessionid) override;
  const SessionData* getSession(const uuid& sessionid) override;  // null when absent
  void remSession(const uuid& sessionid) override;
  void listSessions(std::vector<SessionInfo>& out) override;  // replaces out
  void clear() override;

 protected:
  // Each called with _lock held.
  SessionData* findLocal(const uuid& sid);
  // Takes ownership of record, keyed by its session id.
  void appendLocal(SessionData* record);
  void removeLocal(const uuid& sid);
  void cleanupExpired();

  std::unordered_map<uuid, SessionData*> _sessions;  // owned records by session id
  std::mutex _lock;                                  // guards _sessions and _lastCleanup
  SessionTime _lastCleanup{};                        // last sweep; the clock's zero at first
};

// Process-wide objects kept beside the session classes; nothing here uses them.
extern SessionData _Sessionempty;
extern std::mutex _SessionLock;

}  // namespace ostrel
