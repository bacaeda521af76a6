// The session block's encoder and decoder, and session group ids.

#include "session_block.h"

#include <cstring>

#include "block_reader.h"
#include "byte_order.h"

#include "clock.h"
#include "halvix.h"

namespace ostrel {

// Shared by every caller of sidGroupId and guarded by g_sgidCacheMtx; GroupIdMemo takes no lock of
// its own.
GroupIdMemo g_sgidCache(65536);
std::mutex g_sgidCacheMtx;

// A hit moves the key to the front of the use list; splice relinks the node, so the iterator kept
// in the map stays valid.
bool GroupIdMemo::find(uint64_t key, uint64_t& value) {
  auto it = _entries.find(key);
  if (it == _entries.end()) return false;
  _use.splice(_use.begin(), _use, it->second.second);
  value = it->second.first;
  return true;
}

// An existing key gets the new value and becomes most recent. Otherwise, when the memo is full,
// the least recently used key at the back is evicted before the new one goes to the front.
void GroupIdMemo::insert(uint64_t key, uint64_t value) {
  auto it = _entries.find(key);
  if (it != _entries.end()) {
    it->second.first = value;
    _use.splice(_use.begin(), _use, it->second.second);
    return;
  }
  if (_entries.size() >= _capacity && !_use.empty()) {
    _entries.erase(_use.back());
    _use.pop_back();
  }
  _use.push_front(key);
  _entries.emplace(key, std::make_pair(value, _use.begin()));
}

namespace {

constexpr unsigned char kSessionGroupPrefix = 0xFF;

}  // namespace

std::vector<unsigned char> SessionBlock::serialize(const SessionData& sess) {
  return serialize(sess, Clock::real().unixSeconds());
}

// Layout: magic; sid, uid and did; a little-endian 32-bit member count and 16-byte members; the
// name length and its bytes without terminator; the result count and 17-byte results (id, then 1
// or 0); created_at as 64 bits. Two members, name "bob" and one result add 32 + 3 + 17 bytes to
// kFixedSize.
std::vector<unsigned char> SessionBlock::serialize(const SessionData& sess, int64_t created_at) {
  uuid sid, uid, did;
  sess.getSid(sid);
  sess.getUid(uid);
  sess.getDid(did);
  const char* name = sess.getUsername();
  const size_t ul = std::strlen(name);
  std::vector<uuid> members;
  sess.getMembers(members);
  std::vector<std::pair<uuid, bool>> results;
  sess.getGPOResults(results);

  std::vector<unsigned char> out(kFixedSize + 16 * members.size() + ul + 17 * results.size());
  unsigned char* p = out.data();
  std::memcpy(p, SESSION_MAGIC, 4);
  p += 4;
  for (const uuid* id : {&sid, &uid, &did}) {
    std::memcpy(p, id->data(), 16);
    p += 16;
  }
  le::put32(p, static_cast<uint32_t>(members.size()));
  p += 4;
  for (const uuid& m : members) {
    std::memcpy(p, m.data(), 16);
    p += 16;
  }
  le::put32(p, static_cast<uint32_t>(ul));
  p += 4;
  std::memcpy(p, name, ul);
  p += ul;
  le::put32(p, static_cast<uint32_t>(results.size()));
  p += 4;
  for (const auto& [id, value] : results) {
    std::memcpy(p, id.data(), 16);
    p[16] = value ? 1 : 0;
    p += 17;
  }
  le::put64(p, static_cast<uint64_t>(created_at));
  return out;
}

// Outputs may be partly filled when false is returned. Each count is checked against the bytes
// left before reading, dividing rather than multiplying so a huge count cannot overflow. A block
// that ends before the result count is accepted with no results, and one that ends before
// created_at keeps it 0.
bool SessionBlock::deserialize(const std::vector<unsigned char>& data, uuid& sid, uuid& uid, uuid& did,
                               std::vector<uuid>& members, std::string& username,
                               std::vector<std::pair<uuid, bool>>& gpo_results, int64_t& created_at) {
  created_at = 0;
  if (data.size() < kMinimumSize || std::memcmp(data.data(), SESSION_MAGIC, 4) != 0) return false;
  BlockReader r(data);
  unsigned char magic[4];
  r.take(magic, 4);
  r.takeUuid(sid);
  r.takeUuid(uid);
  r.takeUuid(did);
  uint32_t mc = 0;
  r.takeU32(mc);
  members.clear();
  if (mc > r.remaining() / 16) {
    // Read what is there so the caller sees the partial list, then refuse.
    while (r.remaining() >= 16) {
      uuid id;
      r.takeUuid(id);
      members.push_back(id);
    }
    return false;
  }
  members.reserve(mc);
  for (uint32_t i = 0; i < mc; ++i) {
    uuid id;
    r.takeUuid(id);
    members.push_back(id);
  }
  uint32_t ul = 0;
  if (!r.takeU32(ul) || ul > r.remaining()) return false;
  username.assign(ul, '\0');
  r.take(username.data(), ul);

  gpo_results.clear();
  uint32_t gc = 0;
  if (r.takeU32(gc)) {
    for (uint32_t i = 0; i < gc; ++i) {
      unsigned char entry[17];
      if (!r.take(entry, 17)) return false;
      gpo_results.emplace_back(uuid(entry), entry[16] != 0);
    }
  }
  r.takeI64(created_at);  // absent: stays 0
  return true;
}

// Takes the first eight bytes of the SHA-256 digest, big-endian: digest bytes 01 02 … 08 give
// 0x0102030405060708.
uint64_t hashUuids(const unsigned char* data, size_t len) {
  const std::vector<unsigned char> digest = halvix::sha256_hash(data, len);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
  return v;
}

// 64-bit FNV-1a over a followed by b, giving the same result as hashing one concatenated buffer.
uint64_t simpleCacheKey(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < alen; ++i) h = (h ^ a[i]) * 0x100000001b3ULL;
  for (size_t i = 0; i < blen; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  return h;
}

// The lock is dropped while hashing, so two threads may compute the same id; the second insert
// then only rewrites an equal value.
uint64_t sidGroupId(const uuid& sid) {
  const unsigned char prefix = kSessionGroupPrefix;
  const uint64_t key = simpleCacheKey(&prefix, 1, sid.data(), 16);
  {
    std::lock_guard<std::mutex> lock(g_sgidCacheMtx);
    uint64_t cached = 0;
    if (g_sgidCache.find(key, cached)) return cached;
  }
  unsigned char input[17];
  input[0] = prefix;
  std::memcpy(input + 1, sid.data(), 16);
  const uint64_t gid = hashUuids(input, sizeof input);
  std::lock_guard<std::mutex> lock(g_sgidCacheMtx);
  g_sgidCache.insert(key, gid);
  return gid;
}

}  // namespace ostrel
