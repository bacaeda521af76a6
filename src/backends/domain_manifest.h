#pragma once
// The domain manifest: how a cluster-backed domain's database image is kept in the block
// cluster, as the whole content of one group (the domain group). Encoder, decoder, the split of
// an image into entities and the small checks the cluster backend makes on images.
//
// Manifest layout (numbers frozen: every node and process reads what the others stored;
// integers little-endian):
//
//   | offset       | size   | meaning                                                        |
//   |--------------|--------|----------------------------------------------------------------|
//   | 0            | 280    | the image header (AuthHeader): marker 254, domain, Version,    |
//   |              |        | Revesion (the manifest's revision)                             |
//   | 280          | 4      | MANIFEST_MAGIC, 0x454E5459 (bytes 59 54 4E 45)                 |
//   | 284          | 4      | C, the number of entity keys                                   |
//   | 288          | 20 * C | entity keys in ascending order: 16 bytes ruid, int32 type      |
//   | 288 + 20 * C | rest   | the image's record stream (image bytes 280 .. end), unchanged  |
//
// The image a manifest stands for is its first 280 bytes followed by the record stream. An
// entity is the set of records of one image sharing ruid and type; its byte string is its
// records (headers and values) back to back in image order, blanked records left out.
//
// Everything here is a pure function of its arguments; safe from any thread. Decoding trusts
// no length it reads: counts and sizes are checked against the bytes present before use, and
// nothing is allocated for a size a manifest merely claims.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrel::manifest {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t MANIFEST_MAGIC = 0x454E5459;
constexpr int32_t kImageMarker = 254;  // the first 4 bytes of every image and manifest
constexpr size_t kImageHeaderSize = 280;
constexpr size_t kMagicOffset = 280;
constexpr size_t kKeyCountOffset = 284;
constexpr size_t kKeysOffset = 288;
constexpr size_t kMinimumSize = 288;  // header, magic and key count
constexpr size_t kKeySize = 20;
constexpr size_t kRevisionOffset = 272;

// One entity of an image: its id and its kind. Ordered by the id's bytes (unsigned), then by the
// kind (signed).
struct EntityKey {
  std::array<unsigned char, 16> ruid{};
  int32_t type = 0;

  bool operator<(const EntityKey& other) const {
    if (ruid != other.ruid) return ruid < other.ruid;
    return type < other.type;
  }
  bool operator==(const EntityKey& other) const { return ruid == other.ruid && type == other.type; }
  bool operator!=(const EntityKey& other) const { return !(*this == other); }
};

using Entities = std::map<EntityKey, Bytes>;

// The manifest of an image with the given keys (written in ascending order). An image shorter
// than a header gets a header holding only the marker.
Bytes encode(const Bytes& image, const std::vector<EntityKey>& keys);

enum class Reading {
  Image,           // the image was read
  TooShort,        // fewer than 288 bytes
  WrongMagic,      // an older format, not read
  KeysIncomplete,  // the key count promises more keys than the manifest holds
};
// Reads the image a manifest stands for into image (untouched unless Image is returned). The
// image is not checked: see bufferValid.
Reading decode(const Bytes& manifest, Bytes& image);
// Whether bytes begin as an image or a manifest does (the marker), and whether they carry the
// manifest magic after the header; neither says the rest is whole (decode and bufferValid do).
bool startsAsImage(const Bytes& bytes);
bool looksLikeManifest(const Bytes& bytes);
// The keys a manifest lists; empty unless decode() would read it.
std::vector<EntityKey> listedKeys(const Bytes& manifest);

// The revision in the header of an image or a manifest; 0 when shorter than a header.
uint64_t bufferRevision(const Bytes& image);
void setRevision(Bytes& image, uint64_t revision);
// Whether the record stream of an image is whole: empty images are, images with a partial
// header are not, nor are images whose record claims more value bytes than remain; a tail too
// short for a record header is allowed.
bool bufferValid(const Bytes& image);
// 64-bit FNV-1a.
uint64_t fnv1a_hash(const Bytes& bytes);

// The entity split of an image; the walk ends at a record whose value runs past the end.
Entities splitEntities(const Bytes& image);
std::map<EntityKey, uint64_t> entityHashes(const Entities& entities);
std::map<EntityKey, uint64_t> entityHashes(const Bytes& image);
std::vector<EntityKey> keysOf(const Entities& entities);

// The domain group id: the first 8 bytes, big-endian, of the SHA-256 digest of the name.
uint64_t domainGroupId(const std::string& domain);

// An image whose stream holds the records of base except those of the entities in ours (in
// base's order, blanked records dropped), followed by the records of every entity of ours in
// key order; the header is header's. Entities listed in ours with an empty byte string are
// removed.
Bytes mergeImages(const Bytes& header, const Bytes& base, const Entities& ours);

}  // namespace ostrel::manifest
