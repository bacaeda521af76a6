#pragma once
// Login sessions. A SessionData binds one user of one domain to a random session id and
// freezes, at login, the user's name, the ids of the groups the user belongs to and the
// effective value of every group policy for that user. createSessionData builds one from the
// directory, reloadSessionData refreshes it. Session is the interface of a session manager;
// LocalSession keeps records in process memory for 24 hours.
//
// Sharing sessions between threads. A manager may be used from any number of threads. A record
// it hands out (addSession, getSession) is never changed once handed out: a refresh publishes a
// new record under the same session id and retires the old one, and a logout, an expiry or the
// end of a user's sessions retires the record too. A retired record stays readable, unchanged,
// for the manager's retire grace (ten minutes unless set otherwise) and is then freed at a
// sweep; clear() and the manager's destruction free every record at once. So a pointer is good
// for the request it serves; a host that keeps a record longer keeps a copy (SessionData's copy
// constructor) or asks getSession again.
//
// Freshness. A login evaluates the directory as it is: addSession hands out a kept session of
// the user only when the directory has not changed since that session was made (the database's
// revision is the one the record was built at), else it makes a new one; logins of one user that
// run at the same time get one session. relSession rebuilds name, groups and policy results
// together. Removing a user and changing a user's password or name or a group's members end the
// sessions of the users concerned in every manager of the process (remUserSessions).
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

// Refreshes the user name, the group memberships and the policy results of cursess from the
// directory, together; ids and times stay. On failure the record is left as it was. A record a
// manager has handed out is not refreshed in place: managers refresh a copy and publish it.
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
  // Ends every session of the user; returns how many. By default: listSessions, then
  // remSession of each of the user's sessions.
  virtual size_t remUserSessions(const uuid& userid);
};

// Sessions in process memory with a fixed lifetime of 24 hours from creation. Expired records
// are retired by a sweep that runs inside addSession, getSession and listSessions, at most once
// a minute; the same sweep frees records retired longer ago than the retire grace. Every
// operation serialises on _lock only around the table: addSession and relSession read the
// directory without it.
class LocalSession : public Session {
 public:
  LocalSession();
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;
  ~LocalSession() override;

  // The live session of this user in this domain when it was made from the directory as it is
  // now, else a new one.
  const SessionData* addSession(AuthBackend& backend, const uuid& domainid, const uuid& userid) override;
  // Rebuilds the session's name, memberships and policy results into a new record under the
  // same id and lifetime, and retires the old one; throws NotFoundError "reload session:
  // sessionid not found !" for an id not in the table.
  void relSession(AuthBackend& backend, const uuid& sessionid) override;
  const SessionData* getSession(const uuid& sessionid) override;  // null when absent
  void remSession(const uuid& sessionid) override;  // retires the record
  void listSessions(std::vector<SessionInfo>& out) override;  // replaces out
  void clear() override;  // frees every record, retired ones too

  // How long a retired record stays readable; ten minutes unless set.
  void setRetireGrace(std::chrono::seconds grace);

 protected:
  // Each called with _lock held.
  SessionData* findLocal(const uuid& sid);
  // Takes ownership of record, keyed by its session id.
  void appendLocal(SessionData* record);
  void removeLocal(const uuid& sid);  // frees the record at once
  void retireLocal(const uuid& sid);  // keeps the record readable for the retire grace
  void cleanupExpired();

  std::unordered_map<uuid, SessionData*> _sessions;  // owned records by session id
  std::mutex _lock;                                  // guards every member
  SessionTime _lastCleanup{};                        // last sweep; the clock's zero at first

 private:
  // The directory a record was made from: the database and its revision at the time.
  struct Origin {
    std::string database;
    size_t revision = 0;
  };
  struct Retired {
    SessionData* record;
    SessionTime at;
  };
  // A session of the user in the domain made from this database at revision, or (newer) at a
  // later one; null when there is none.
  SessionData* findMadeAt(const uuid& userid, const uuid& domainid, const Origin& origin, bool newer);
  void freeRetired(bool all);

  std::unordered_map<uuid, Origin> _origins;  // by session id; records this manager built
  std::vector<Retired> _retiredRecords;       // owned; freed after the retire grace
  std::chrono::seconds _retireGrace{600};
};

// Process-wide objects kept beside the session classes; nothing here uses them.
extern SessionData _Sessionempty;
extern std::mutex _SessionLock;

}  // namespace ostrel
