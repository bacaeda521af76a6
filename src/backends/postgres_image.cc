// The image of a PostgreSQL-backed domain and the tracking of what a section changed.

#include "postgres_image.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "exception.h"
#include "name_fields.h"
#include "stream_layout.h"

namespace ostrel::pg {

namespace {

constexpr size_t kHeader = layout::kHeaderSize;
constexpr size_t kRecord = layout::kRecordHeaderSize;
constexpr size_t kRevisionOffset = manifest::kRevisionOffset;

// memcpy reads the 4-byte type in host order from a possibly unaligned position.
int32_t typeAt(const unsigned char* header) {
  int32_t type;
  std::memcpy(&type, header + layout::kTypeOffset, 4);
  return type;
}

EntityKey keyAt(const unsigned char* header) {
  EntityKey key;
  std::memcpy(key.ruid.data(), header + layout::kRuidOffset, 16);
  key.type = typeAt(header);
  return key;
}

// The field name fills at most kFieldNameSize bytes and need not end in a NUL, so strnlen bounds
// the length.
std::string_view fieldNameAt(const unsigned char* header) {
  const char* name = reinterpret_cast<const char*>(header + layout::kFieldNameOffset);
  return std::string_view(name, strnlen(name, layout::kFieldNameSize));
}

}  // namespace

// This is FNV-1a over the 16 id bytes, with the type XORed into the result.
size_t EntityKeyHash::operator()(const EntityKey& key) const {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char b : key.ruid) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h ^ static_cast<uint32_t>(key.type));
}

// Names of up to 255 bytes are used as they are. Longer ones become a 0x01 byte followed by their
// 32-byte SHA-256 digest, so a 300-byte name maps to 33 bytes.
std::string nameKey(std::string_view name) {
  if (name.size() <= 255) return std::string(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  return std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

DomainImage::DomainImage(const Bytes& header) { reset(header); }

// Only the header is kept, cut or zero-padded to kHeader bytes; an empty header gives all zeros.
// Records, entities and waste are dropped, and reloading during a section throws.
void DomainImage::reset(const Bytes& header) {
  if (_inSection) throw AuthBackendError("postgres backend: the image was reloaded during a section");
  _bytes.assign(kHeader, 0);
  if (!header.empty()) std::memcpy(_bytes.data(), header.data(), std::min(header.size(), kHeader));
  _entities.clear();
  _waste = 0;
}

uint64_t DomainImage::revision() const { return manifest::bufferRevision(_bytes); }

void DomainImage::setRevision(uint64_t revision) { manifest::setRevision(_bytes, revision); }

// An entity the image does not know has version 0, which the other methods treat as having no row.
int64_t DomainImage::versionOf(const EntityKey& key) const {
  auto it = _entities.find(key);
  return it == _entities.end() ? 0 : it->second.version;
}

// The entity's records are joined in offset order. The walk stops at the first record nextRecord
// rejects.
Bytes DomainImage::chainOf(const Entity& entity) const {
  Bytes chain;
  for (size_t at : entity.offsets) {
    size_t next = 0;
    if (!layout::nextRecord(at, &_bytes[at], _bytes.size(), next)) break;
    chain.insert(chain.end(), _bytes.begin() + at, _bytes.begin() + next);
  }
  return chain;
}

// A key is set only when the kind has a name field, the record is that field, and the size is
// between 1 and kLongestIndexedName. The value is read up to its first NUL within size, and an
// empty name gives false.
bool nameOfRecord(int32_t kind, const unsigned char* header, const unsigned char* value, uint64_t size,
                  std::string& key) {
  const char* field = nameFieldForType(kind);
  if (field == nullptr || fieldNameAt(header) != field || size < 1 || size > kLongestIndexedName) return false;
  const char* text = reinterpret_cast<const char*>(value);
  std::string_view name(text, strnlen(text, size));
  if (name.empty()) return false;
  key = nameKey(name);
  return true;
}

// A truncated last record ends the walk. Sorting and deduplicating let two entities' name lists be
// compared as sets.
std::vector<std::string> DomainImage::namesOf(const EntityKey& key, const Bytes& chain) const {
  std::vector<std::string> names;
  std::string name;
  for (size_t at = 0; at + kRecord <= chain.size();) {
    const unsigned char* header = &chain[at];
    uint64_t size = layout::dataSize(header);
    if (size > chain.size() - at - kRecord) break;
    if (nameOfRecord(key.type, header, header + kRecord, size, name)) names.push_back(name);
    at += kRecord + size;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Only kind 1 is checked, and the last pwhash record wins. The | 1 keeps a found hash nonzero, so
// 0 means there is no pwhash.
uint64_t DomainImage::secretOf(const EntityKey& key, const Bytes& chain) const {
  // The password hash field of a user: a change of it ends the user's sessions.
  if (key.type != 1) return 0;
  uint64_t secret = 0;
  for (size_t at = 0; at + kRecord <= chain.size();) {
    const unsigned char* header = &chain[at];
    uint64_t size = layout::dataSize(header);
    if (size > chain.size() - at - kRecord) break;
    if (fieldNameAt(header) == "pwhash")
      secret = manifest::fnv1a_hash(Bytes(header + kRecord, header + kRecord + size)) | 1;
    at += kRecord + size;
  }
  return secret;
}

// The header is zeroed except for the 254 marker in its first 4 bytes, the data size, and the
// saved 8 bytes at 304. Keeping the size lets record walks step over the blank. The value bytes
// are zeroed and counted as waste.
void DomainImage::blankRecord(size_t at) {
  unsigned char* header = &_bytes[at];
  uint64_t size = layout::dataSize(header);
  uint64_t count;
  std::memcpy(&count, header + 304, 8);
  std::memset(header, 0, kRecord);
  const int32_t marker = 254;
  std::memcpy(header, &marker, 4);
  std::memcpy(header + layout::kDataSizeOffset, &size, 8);
  std::memcpy(header + 304, &count, 8);
  std::memset(header + kRecord, 0, static_cast<size_t>(size));
  _waste += kRecord + static_cast<size_t>(size);
}

// The chain is checked first: any truncated record, a record of another id or kind, or kind 0
// returns false with the image untouched.
bool DomainImage::replaceEntity(const EntityKey& key, int64_t version, std::string_view chain,
                                std::vector<RecordChange>* changes) {
  // Every record whole, of this id and kind.
  std::vector<std::string_view> incoming;
  for (size_t at = 0; at < chain.size();) {
    if (chain.size() - at < kRecord) return false;
    const unsigned char* header = reinterpret_cast<const unsigned char*>(chain.data() + at);
    uint64_t size = layout::dataSize(header);
    if (size > chain.size() - at - kRecord) return false;
    if (!(keyAt(header) == key) || key.type == 0) return false;
    incoming.push_back(chain.substr(at, kRecord + static_cast<size_t>(size)));
    at += kRecord + static_cast<size_t>(size);
  }
  // operator[] adds the entity if the image did not hold it.
  Entity& entity = _entities[key];
  // Old records that the new chain holds byte for byte stay; the others are blanked.
  std::vector<bool> placed(incoming.size(), false);
  std::vector<size_t> kept;
  // Each old record keeps its place if an incoming record not yet matched is byte for byte the
  // same. For example, old A,B with incoming B,C leaves B, blanks A, and appends C at the image's
  // end.
  for (size_t at : entity.offsets) {
    size_t next = 0;
    // The result is not checked here: these offsets come from records the image already walked.
    layout::nextRecord(at, &_bytes[at], _bytes.size(), next);
    std::string_view old(reinterpret_cast<const char*>(&_bytes[at]), next - at);
    bool found = false;
    for (size_t i = 0; i < incoming.size() && !found; ++i)
      if (!placed[i] && incoming[i] == old) placed[i] = found = true;
    if (found) {
      kept.push_back(at);
      continue;
    }
    if (changes) {
      RecordChange change;
      change.offset = at;
      change.blanked = true;
      std::memcpy(&change.rec, &_bytes[at], kRecord);
      change.rec.data = nullptr;
      changes->push_back(std::move(change));
    }
    blankRecord(at);
  }
  entity.offsets = std::move(kept);
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (placed[i]) continue;
    const size_t at = _bytes.size();
    _bytes.insert(_bytes.end(), incoming[i].begin(), incoming[i].end());
    entity.offsets.push_back(at);
    if (changes) {
      RecordChange change;
      change.offset = at;
      std::memcpy(&change.rec, &_bytes[at], kRecord);
      change.value.assign(_bytes.begin() + at + kRecord, _bytes.begin() + at + incoming[i].size());
      changes->push_back(std::move(change));
    }
  }
  // Data pointers are taken only after changes has stopped growing. Blanked entries report only
  // their header.
  if (changes)  // the values' buffers stay put from here on
    for (RecordChange& change : *changes) change.rec.data = change.blanked ? nullptr : change.value.data();
  entity.version = version;
  // The cached hash, names and secret follow the image's order, not the incoming one. For example,
  // old A,B with incoming B,A keeps both records and hashes them as A,B.
  const Bytes held = chainOf(entity);  // the image's order of the records
  entity.hash = held.empty() ? 0 : manifest::fnv1a_hash(held);
  entity.names = namesOf(key, held);
  entity.secret = secretOf(key, held);
  return true;
}

// ---- Sections ----

void DomainImage::beginSection() {
  // The state at the start is saved here: the size, header and waste are what abortSection
  // restores.
  _inSection = true;
  _sectionEnd = _bytes.size();
  _headerAtStart.assign(_bytes.begin(), _bytes.begin() + kHeader);
  _wasteAtStart = _waste;
  _undo.clear();
  _wholeAtStart.reset();
  _backup.clear();
  _touched.clear();
  _untracked = false;
  _valueFrom = _valueTo = 0;
  _headerRead = 0;
  _read.clear();
}

// Only the first call in a section saves the entity, or its absence, so an abort restores the
// state from before the section.
void DomainImage::backup(const EntityKey& key) {
  if (_backup.count(key)) return;
  auto it = _entities.find(key);
  if (it == _entities.end()) _backup.emplace(key, std::nullopt);
  else _backup.emplace(key, it->second);
}

void DomainImage::addOffset(const EntityKey& key, size_t at) {
  backup(key);
  std::vector<size_t>& offsets = _entities[key].offsets;
  // upper_bound keeps offsets sorted for the binary searches elsewhere.
  offsets.insert(std::upper_bound(offsets.begin(), offsets.end(), at), at);
  _touched.insert(key);
}

// Each write updates the section's tracking. Writes wholly at or past _sectionEnd are found later
// by the scan in sectionChanges. A write that cannot be placed sets _untracked, which makes
// sectionChanges and abortSection rescan the whole image.
void DomainImage::write(size_t at, const unsigned char* data, size_t len) {
  if (!_inSection) throw AuthBackendError("postgres backend: a write outside an exclusive section");
  if (len > SIZE_MAX - at) throw AuthBackendError("postgres backend: write past the image's limit!");
  const size_t end = at + len;
  // A write that starts past the end leaves a zero-filled gap that no record walk accounts for.
  if (at > _bytes.size()) _untracked = true;
  // Before vacuum has made a full copy, the overwritten bytes that already exist are saved for
  // undo.
  if (at < _bytes.size() && len > 0 && !_wholeAtStart) {
    size_t n = std::min(len, _bytes.size() - at);
    _undo.emplace_back(at, Bytes(_bytes.begin() + at, _bytes.begin() + at + n));
  }
  if (at < _sectionEnd && end > kHeader) {
    if (at < kHeader) {
      _untracked = true;
    } else if (len == kRecord && at + kRecord <= _sectionEnd) {
      // A record header over an old one: the entity it was and the entity it is now.
      const unsigned char* old = &_bytes[at];
      bool placed = false;
      if (typeAt(old) != 0) {
        EntityKey oldKey = keyAt(old);
        auto it = _entities.find(oldKey);
        if (it != _entities.end()) {
          auto& offsets = it->second.offsets;
          auto pos = std::lower_bound(offsets.begin(), offsets.end(), at);
          // The old header moves off its entity only if that entity listed this exact offset.
          if (pos != offsets.end() && *pos == at) {
            backup(oldKey);
            auto& kept = _entities[oldKey].offsets;
            kept.erase(std::lower_bound(kept.begin(), kept.end(), at));
            _touched.insert(oldKey);
            placed = true;
          }
        }
      }
      if (!placed) _untracked = true;
      if (typeAt(data) != 0) addOffset(keyAt(data), at);
      uint64_t size = layout::dataSize(data);
      _valueFrom = at + kRecord;
      // The bytes after this header are expected next as its value. _valueTo saturates instead of
      // overflowing.
      _valueTo = size > SIZE_MAX - _valueFrom ? SIZE_MAX : _valueFrom + static_cast<size_t>(size);
    } else if (!(at >= _valueFrom && end <= _valueTo)) {
      _untracked = true;
    }
  }
  if (_bytes.size() < end) _bytes.resize(end, 0);
  if (len > 0) std::memcpy(_bytes.data() + at, data, len);
}

// An entity counts as read only when a header read of kRecord bytes is followed immediately by a
// read of exactly its value. _headerRead is cleared on every call, so any other read in between
// breaks the pair.
void DomainImage::noteRead(size_t at, size_t len) {
  if (!_inSection) return;
  const size_t header = _headerRead;
  _headerRead = 0;
  const bool afterHeader = header >= kHeader && header <= _bytes.size() && _bytes.size() - header >= kRecord &&
                           at == header + kRecord;
  if (!afterHeader || len != layout::dataSize(&_bytes[header])) {
    // Not the value of the header just read: a header itself, or a read the rule does not place
    // (a chunk of an index scan).
    if (len == kRecord) _headerRead = at;
    return;
  }
  const unsigned char* bytes = &_bytes[header];
  if (typeAt(bytes) == 0) return;
  const EntityKey key = keyAt(bytes);
  auto it = _entities.find(key);
  // The version recorded is the one the entity's row had when read.
  if (it == _entities.end() || it->second.version == 0) return;  // no row to check
  const std::vector<size_t>& offsets = it->second.offsets;
  if (!std::binary_search(offsets.begin(), offsets.end(), header)) return;
  _read.emplace(key, it->second.version);
}

// Entities the section changes are left out, since their own writes are checked. The rest are
// sorted by key.
std::vector<EntityRead> DomainImage::sectionReads(const std::vector<EntityChange>& changes) const {
  std::vector<EntityRead> reads;
  if (_read.empty()) return reads;
  std::unordered_set<EntityKey, EntityKeyHash> changed;
  for (const EntityChange& change : changes) changed.insert(change.key);
  for (const auto& [key, version] : _read)
    if (!changed.count(key)) reads.push_back({key, version});
  std::sort(reads.begin(), reads.end(), [](const EntityRead& a, const EntityRead& b) { return a.key < b.key; });
  return reads;
}

void DomainImage::vacuum() {
  if (!_inSection) throw AuthBackendError("postgres backend: a compaction outside an exclusive section");
  // The first vacuum of a section builds a full copy of the image at the start. It cuts the image
  // to _sectionEnd and applies undo in reverse, so abortSection can restore the copy after offsets
  // have moved.
  if (!_wholeAtStart) {
    Bytes start = _bytes;
    start.resize(_sectionEnd);
    for (auto it = _undo.rbegin(); it != _undo.rend(); ++it)
      std::memcpy(start.data() + it->first, it->second.data(), std::min(it->second.size(), start.size() - std::min(start.size(), it->first)));
    _wholeAtStart = std::move(start);
    _undo.clear();
  }
  using Key = std::tuple<std::string, std::string, int32_t>;
  std::map<Key, size_t> slotOf;
  std::vector<std::pair<size_t, size_t>> kept;
  // For each (id, field name, type), only the last record is kept, at the slot where that triple
  // first appeared. For example, X1, Y, X2 of one field compact to X2, Y. Records of type 0 are
  // dropped.
  for (size_t at = kHeader; at + kRecord <= _bytes.size();) {
    size_t next = 0;
    if (!layout::nextRecord(at, &_bytes[at], _bytes.size(), next)) break;
    if (typeAt(&_bytes[at]) != 0) {
      Key key{std::string(reinterpret_cast<const char*>(&_bytes[at + layout::kRuidOffset]), 16),
              std::string(fieldNameAt(&_bytes[at])), typeAt(&_bytes[at])};
      auto [it, fresh] = slotOf.emplace(std::move(key), kept.size());
      if (fresh) kept.emplace_back(at, next);
      else kept[it->second] = {at, next};
    }
    at = next;
  }
  Bytes compacted(_bytes.begin(), _bytes.begin() + kHeader);
  for (const auto& [from, to] : kept) compacted.insert(compacted.end(), _bytes.begin() + from, _bytes.begin() + to);
  _bytes.swap(compacted);
  _waste = 0;
  // Offsets are now stale, so sectionChanges will rebuild them.
  _untracked = true;
}

// The image is walked again from kHeader. Waste becomes the bytes of type 0 records. Entities with
// neither records nor a version are dropped; a versioned entity stays with empty offsets as
// removed.
void DomainImage::rebuildOffsets() {
  for (auto& [key, entity] : _entities) entity.offsets.clear();
  _waste = 0;
  for (size_t at = kHeader; at + kRecord <= _bytes.size();) {
    size_t next = 0;
    if (!layout::nextRecord(at, &_bytes[at], _bytes.size(), next)) break;
    if (typeAt(&_bytes[at]) != 0) _entities[keyAt(&_bytes[at])].offsets.push_back(at);
    else _waste += next - at;
    at = next;
  }
  for (auto it = _entities.begin(); it != _entities.end();) {
    if (it->second.offsets.empty() && it->second.version == 0) it = _entities.erase(it);
    else ++it;
  }
}

std::vector<EntityChange> DomainImage::sectionChanges() {
  // When tracking held, only the records appended since the section began need to be added. A scan
  // that stops short of the end falls back to a full rescan.
  if (!_untracked) {
    // Records appended behind the section's start.
    size_t at = std::max(_sectionEnd, kHeader);
    while (at + kRecord <= _bytes.size()) {
      size_t next = 0;
      if (!layout::nextRecord(at, &_bytes[at], _bytes.size(), next)) break;
      if (typeAt(&_bytes[at]) != 0) addOffset(keyAt(&_bytes[at]), at);
      at = next;
    }
    if (at != _bytes.size() && _bytes.size() > _sectionEnd) _untracked = true;
  }
  std::vector<EntityKey> candidates;
  if (_untracked) {
    rebuildOffsets();
    for (const auto& [key, entity] : _entities) candidates.push_back(key);
    std::sort(candidates.begin(), candidates.end());
  } else {
    candidates.assign(_touched.begin(), _touched.end());
  }
  std::vector<EntityChange> changes;
  for (const EntityKey& key : candidates) {
    auto it = _entities.find(key);
    if (it == _entities.end()) continue;
    const Entity& entity = it->second;
    EntityChange change;
    change.key = key;
    change.chain = chainOf(entity);
    change.version = entity.version;
    // An entity with no records and version 0 was made and removed within the section, so it is
    // skipped.
    if (change.chain.empty() && entity.version == 0) continue;  // made and removed here
    change.hash = change.chain.empty() ? 0 : manifest::fnv1a_hash(change.chain);
    // An entity with a row whose hash is unchanged is skipped. An empty chain hashes to 0.
    if (entity.version != 0 && change.hash == entity.hash) continue;  // as its row holds it
    change.oldNames = entity.names;
    change.newNames = namesOf(key, change.chain);
    change.oldSecret = entity.secret;
    change.newSecret = secretOf(key, change.chain);
    changes.push_back(std::move(change));
  }
  return changes;
}

// versions[i] belongs to changes[i]. Both vectors must be the same length and in the same order.
void DomainImage::commitSection(const std::vector<EntityChange>& changes, const std::vector<int64_t>& versions) {
  for (size_t i = 0; i < changes.size(); ++i) {
    const EntityChange& change = changes[i];
    auto it = _entities.find(change.key);
    if (it == _entities.end()) continue;
    it->second.version = versions[i];
    it->second.hash = change.hash;
    it->second.names = change.newNames;
    it->second.secret = change.newSecret;
  }
  // Entities made and removed within the section leave nothing behind.
  for (const EntityKey& key : _touched) {
    auto it = _entities.find(key);
    if (it != _entities.end() && it->second.offsets.empty() && it->second.version == 0) _entities.erase(it);
  }
  _inSection = false;
  _undo.clear();
  _wholeAtStart.reset();
  _backup.clear();
  _touched.clear();
  _read.clear();
}

// The image is cut back to the section's start, and undo is applied newest first, so the oldest
// saved bytes win where writes overlapped. The header, waste and backed-up entities are then
// restored.
void DomainImage::abortSection() {
  if (!_inSection) return;
  if (_wholeAtStart) {
    _bytes = std::move(*_wholeAtStart);
  } else {
    _bytes.resize(std::max(_sectionEnd, kHeader));
    for (auto it = _undo.rbegin(); it != _undo.rend(); ++it) {
      size_t n = std::min(it->second.size(), _bytes.size() - std::min(_bytes.size(), it->first));
      std::memcpy(_bytes.data() + it->first, it->second.data(), n);
    }
  }
  std::memcpy(_bytes.data(), _headerAtStart.data(), kHeader);
  _waste = _wasteAtStart;
  for (auto& [key, saved] : _backup) {
    if (saved) _entities[key] = std::move(*saved);
    else _entities.erase(key);
  }
  if (_untracked) rebuildOffsets();
  _inSection = false;
  _undo.clear();
  _wholeAtStart.reset();
  _backup.clear();
  _touched.clear();
  _read.clear();
}

bool DomainImage::compactIfWasteful(size_t minWaste) {
  // Compaction runs only outside a section, and only when waste is at least minWaste and at least
  // half the image. For example, a 10 MB image with 6 MB of waste is compacted; with 4 MB it is
  // not.
  if (_inSection || _waste < minWaste || _waste * 2 < _bytes.size()) return false;
  Bytes compacted(_bytes.begin(), _bytes.begin() + kHeader);
  compacted.reserve(_bytes.size() - _waste);
  for (size_t at = kHeader; at + kRecord <= _bytes.size();) {
    size_t next = 0;
    if (!layout::nextRecord(at, &_bytes[at], _bytes.size(), next)) break;
    if (typeAt(&_bytes[at]) != 0) compacted.insert(compacted.end(), _bytes.begin() + at, _bytes.begin() + next);
    at = next;
  }
  _bytes.swap(compacted);
  rebuildOffsets();
  return true;
}

}  // namespace ostrel::pg
