#pragma once
// The session block: the payload of the block-cluster group that holds one replicated session,
// and the derivation of that group's 64-bit id from the session id. Every node computes the
// same group id for the same session id, so any node can write, read or remove a session
// knowing only its id.
//
// Session block layout (numbers frozen: peers and stored groups depend on them). Integers are
// little-endian; a uuid is its 16 value bytes as the uuid type holds them. With mc members, a
// user name of ul bytes and gc policy results:
//
//   | offset              | size    | field       | encoding                                  |
//   |---------------------|---------|-------------|-------------------------------------------|
//   | 0                   | 4       | magic       | "SESB"                                    |
//   | 4                   | 16      | sid         | session id                                |
//   | 20                  | 16      | uid         | user id                                   |
//   | 36                  | 16      | did         | domain id                                 |
//   | 52                  | 4       | mc          | member count, uint32                      |
//   | 56                  | 16 mc   | members     | group ids in the record's member order    |
//   | 56+16mc             | 4       | ul          | user name length, uint32                  |
//   | 60+16mc             | ul      | username    | bytes up to the first zero, no terminator |
//   | 60+16mc+ul          | 4       | gc          | policy result count, uint32               |
//   | 64+16mc+ul          | 17 gc   | gpo_results | 16-byte policy id, 1 byte value (1/0)     |
//   | 64+16mc+ul+17gc     | 8       | created_at  | int64 Unix seconds when written           |
//
// The total is exactly 72 + 16 mc + ul + 17 gc bytes. No version, no checksum: the block-cluster
// layer carries the bytes unchanged and checks them itself. A block that ends after the user
// name is read with no policy results and created_at 0; one that ends after the results with
// created_at 0. Held in a block store, block 0 of a session group shows the magic at bytes 8 to
// 11 (behind the store's 8-byte block prefix), which is how a node finds leftover session
// groups at start.
//
// Threads: serialize, deserialize, hashUuids and simpleCacheKey are pure; sidGroupId may be
// called from any thread (g_sgidCacheMtx is held for the lookup and the insert only).

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel_uuid.h"
#include "session.h"

namespace ostrel {

struct SessionBlock {
  static constexpr char SESSION_MAGIC[4] = {'S', 'E', 'S', 'B'};
  static constexpr size_t kFixedSize = 72;    // a block without members, name and results
  static constexpr size_t kMinimumSize = 60;  // magic, ids, member count and name length

  // The block of sess, created_at stamped with the system clock now.
  static std::vector<unsigned char> serialize(const SessionData& sess);
  // The same with a given created_at (the node's clock).
  static std::vector<unsigned char> serialize(const SessionData& sess, int64_t created_at);

  // True when data is an acceptable block. On false the out-arguments hold what was read before
  // the fault (ids, a partial member list); nothing is read past the end of data and nothing is
  // allocated for a count the data merely claims.
  static bool deserialize(const std::vector<unsigned char>& data, uuid& sid, uuid& uid, uuid& did,
                          std::vector<uuid>& members, std::string& username,
                          std::vector<std::pair<uuid, bool>>& gpo_results, int64_t& created_at);
};

// Group id of a session's block group: the first 8 bytes, read big-endian, of the SHA-256 of the
// byte 0xFF followed by the 16 session id bytes. Memoised in g_sgidCache.
uint64_t sidGroupId(const uuid& sid);
// The first 8 bytes of the SHA-256 digest of data, read as a big-endian number.
uint64_t hashUuids(const unsigned char* data, size_t len);
// 64-bit FNV-1a of the bytes of a followed by the bytes of b.
uint64_t simpleCacheKey(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen);

// A bounded memo of 64-bit keys to 64-bit values: at most `capacity` entries, the least
// recently used going first, so that ids a caller makes up cannot grow it without end. No lock
// of its own.
class GroupIdMemo {
 public:
  explicit GroupIdMemo(size_t capacity) : _capacity(capacity) {}
  bool find(uint64_t key, uint64_t& value);
  void insert(uint64_t key, uint64_t value);
  size_t size() const { return _entries.size(); }
  size_t capacity() const { return _capacity; }

 private:
  size_t _capacity;
  std::list<uint64_t> _use;  // keys, most recent first
  std::unordered_map<uint64_t, std::pair<uint64_t, std::list<uint64_t>::iterator>> _entries;
};

// Memo of sidGroupId, process-wide, at most 65536 session ids.
extern GroupIdMemo g_sgidCache;  // guarded by g_sgidCacheMtx
extern std::mutex g_sgidCacheMtx;

}  // namespace ostrel
