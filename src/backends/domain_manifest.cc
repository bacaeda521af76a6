// The domain manifest: encoder beside decoder, the entity split and the image checks.

#include "domain_manifest.h"

#include <cstring>
#include <set>

#include "byte_order.h"
#include "halvix.h"
#include "stream_layout.h"

namespace ostrel::manifest {

namespace {

// Reads a record's entity key from its header at the layout's ruid and type offsets. The caller
// must hold a whole record header at recordHeader, which walkRecords guarantees.
EntityKey keyOfRecord(const unsigned char* recordHeader) {
  EntityKey key;
  std::memcpy(key.ruid.data(), recordHeader + layout::kRuidOffset, 16);
  key.type = le::i32(recordHeader + layout::kTypeOffset);
  return key;
}

// Calls fn(offset, end of value) for every whole record from 280 on; the walk ends at a record
// whose value runs past the end. Returns where it ended.
template <class Fn>
size_t walkRecords(const Bytes& image, Fn fn) {
  // The loop only enters when a full record header fits. When nextRecord refuses, pos stays at
  // that record's start, so the returned value marks where the whole records stop.
  size_t pos = kImageHeaderSize;
  while (pos + layout::kRecordHeaderSize <= image.size()) {
    size_t next = 0;
    if (!layout::nextRecord(pos, &image[pos], image.size(), next)) break;
    fn(pos, next);
    pos = next;
  }
  return pos;
}

// A record whose type field is 0 counts as blanked. Both callers skip these, so blanked records
// never reach an entity or a merged image.
bool blanked(const Bytes& image, size_t pos) { return le::i32(&image[pos + layout::kTypeOffset]) == 0; }

}  // namespace

Bytes encode(const Bytes& image, const std::vector<EntityKey>& keys) {
  // The set sorts the keys by EntityKey::operator< and drops duplicates, so the count written
  // matches the keys written. For example, keys {B, A, B} give a count of 2, written as A then B.
  const std::set<EntityKey> sorted(keys.begin(), keys.end());
  Bytes out;
  out.reserve(kMinimumSize + kKeySize * sorted.size() + (image.size() > kImageHeaderSize ? image.size() - kImageHeaderSize : 0));
  if (image.size() >= kImageHeaderSize) {
    out.assign(image.begin(), image.begin() + kImageHeaderSize);
  } else {
    out.assign(kImageHeaderSize, 0);
    le::put32(out.data(), kImageMarker);
  }
  // Written right after the 280-byte header, so the magic lands at kMagicOffset, the count at
  // kKeyCountOffset and the keys at kKeysOffset.
  le::append32(out, MANIFEST_MAGIC);
  le::append32(out, static_cast<uint32_t>(sorted.size()));
  for (const EntityKey& key : sorted) {
    out.insert(out.end(), key.ruid.begin(), key.ruid.end());
    le::append32(out, static_cast<uint32_t>(key.type));
  }
  if (image.size() > kImageHeaderSize) out.insert(out.end(), image.begin() + kImageHeaderSize, image.end());
  return out;
}

namespace {

// Where the record stream of a manifest starts; 0 when it is not to be read.
size_t streamOffset(const Bytes& manifest, Reading& reading) {
  if (manifest.size() < kMinimumSize) {
    reading = Reading::TooShort;
    return 0;
  }
  if (le::u32(&manifest[kMagicOffset]) != MANIFEST_MAGIC) {
    reading = Reading::WrongMagic;
    return 0;
  }
  // The product is taken in 64 bits so a huge count cannot wrap. The subtraction cannot go
  // negative because size >= 288 was checked. For example, size 300 with count 1 needs 20 bytes
  // but only 12 follow, giving KeysIncomplete.
  const uint64_t keyBytes = uint64_t{kKeySize} * le::u32(&manifest[kKeyCountOffset]);  // fits: 20 * 2^32
  if (keyBytes > manifest.size() - kKeysOffset) {
    reading = Reading::KeysIncomplete;
    return 0;
  }
  reading = Reading::Image;
  // The record stream follows the keys. For example, count 2 gives offset 288 + 40 = 328.
  return kKeysOffset + static_cast<size_t>(keyBytes);
}

}  // namespace

Reading decode(const Bytes& manifest, Bytes& image) {
  Reading reading;
  const size_t stream = streamOffset(manifest, reading);
  if (reading != Reading::Image) return reading;
  // The image is built in a local and swapped in only on success, so the caller's image stays
  // untouched on any other Reading.
  Bytes out;
  out.reserve(kImageHeaderSize + (manifest.size() - stream));
  out.assign(manifest.begin(), manifest.begin() + kImageHeaderSize);
  out.insert(out.end(), manifest.begin() + stream, manifest.end());
  image.swap(out);
  return reading;
}

bool startsAsImage(const Bytes& bytes) { return bytes.size() >= 4 && le::i32(bytes.data()) == kImageMarker; }

bool looksLikeManifest(const Bytes& bytes) {
  // The size check comes before reading the magic at 280, so short buffers never read out of
  // range.
  return startsAsImage(bytes) && bytes.size() >= kMagicOffset + 4 && le::u32(&bytes[kMagicOffset]) == MANIFEST_MAGIC;
}

std::vector<EntityKey> listedKeys(const Bytes& manifest) {
  Reading reading;
  const size_t stream = streamOffset(manifest, reading);
  std::vector<EntityKey> keys;
  if (reading != Reading::Image) return keys;
  // Bounded by the offset streamOffset verified, so only keys actually present are read. They come
  // back in stored order, without re-sorting.
  for (size_t at = kKeysOffset; at + kKeySize <= stream; at += kKeySize) {
    EntityKey key;
    std::memcpy(key.ruid.data(), &manifest[at], 16);
    key.type = le::i32(&manifest[at + 16]);
    keys.push_back(key);
  }
  return keys;
}

uint64_t bufferRevision(const Bytes& image) {
  if (image.size() < kImageHeaderSize) return 0;
  return le::u64(&image[kRevisionOffset]);
}

void setRevision(Bytes& image, uint64_t revision) {
  if (image.size() < kImageHeaderSize) return;
  le::put64(&image[kRevisionOffset], revision);
}

bool bufferValid(const Bytes& image) {
  if (image.size() < kImageHeaderSize) return image.empty();
  // The no-op walk only finds where whole records stop. An image of exactly 280 bytes leaves 0
  // bytes and is valid; sizes 1 to 279 are not.
  const size_t stop = walkRecords(image, [](size_t, size_t) {});
  // What is left is either nothing, or too short for a record header.
  return image.size() - stop < layout::kRecordHeaderSize;
}

uint64_t fnv1a_hash(const Bytes& bytes) {
  // The 64-bit FNV-1a offset basis and prime, with multiplication wrapping mod 2^64. Empty input
  // hashes to the basis.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

Entities splitEntities(const Bytes& image) {
  Entities entities;
  walkRecords(image, [&](size_t pos, size_t next) {
    if (blanked(image, pos)) return;
    // operator[] creates the entity on first sight. Later records with the same key append in
    // image order.
    Bytes& bytes = entities[keyOfRecord(&image[pos])];
    bytes.insert(bytes.end(), image.begin() + pos, image.begin() + next);
  });
  return entities;
}

std::map<EntityKey, uint64_t> entityHashes(const Entities& entities) {
  std::map<EntityKey, uint64_t> hashes;
  for (const auto& [key, bytes] : entities) hashes[key] = fnv1a_hash(bytes);
  return hashes;
}

std::map<EntityKey, uint64_t> entityHashes(const Bytes& image) { return entityHashes(splitEntities(image)); }

std::vector<EntityKey> keysOf(const Entities& entities) {
  std::vector<EntityKey> keys;
  keys.reserve(entities.size());
  for (const auto& entry : entities) keys.push_back(entry.first);
  return keys;
}

uint64_t domainGroupId(const std::string& domain) {
  const std::vector<unsigned char> digest =
      halvix::sha256_hash(reinterpret_cast<const unsigned char*>(domain.data()), domain.size());
  uint64_t id = 0;
  // Shifting left before OR-ing makes digest[0] the most significant byte, which gives the
  // big-endian order.
  for (size_t i = 0; i < 8 && i < digest.size(); ++i) id = id << 8 | digest[i];
  return id;
}

Bytes mergeImages(const Bytes& header, const Bytes& base, const Entities& ours) {
  Bytes out;
  if (header.size() >= kImageHeaderSize) {
    out.assign(header.begin(), header.begin() + kImageHeaderSize);
  } else {
    out.assign(kImageHeaderSize, 0);
    le::put32(out.data(), kImageMarker);
  }
  walkRecords(base, [&](size_t pos, size_t next) {
    // Base records of any entity present in ours are skipped, so ours replaces them entirely.
    if (blanked(base, pos) || ours.count(keyOfRecord(&base[pos])) != 0) return;
    out.insert(out.end(), base.begin() + pos, base.begin() + next);
  });
  // Entities are appended in map key order. An empty byte string adds nothing, which removes that
  // entity.
  for (const auto& entry : ours) out.insert(out.end(), entry.second.begin(), entry.second.end());
  return out;
}

}  // namespace ostrel::manifest
