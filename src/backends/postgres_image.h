#pragma once
// The image a process holds of a PostgreSQL-backed domain: the database image (header and
// record stream, the file backend's format) that the front reads and writes, built from the
// domain's entity rows, plus what it knows of each entity: where its live records lie, the
// row version it was built from, the hash of its record chain and the names it holds.
//
// An exclusive section's writes are followed as they come: a record header written over a live
// record names the entity it blanks or changes, records appended behind the section's start are
// read at its end, and any other write (a compaction, a write the tracking cannot place) makes
// the end of the section compare every entity instead. sectionChanges() then yields the
// entities whose chains differ from what the rows held; abortSection() puts back the bytes and
// the bookkeeping as they were when the section began.
//
// A section's reads are followed too (noteRead): an entity whose record value was read right
// after its record header (what reading an entity's records does, and a scan of headers or of
// the whole image does not) counts as read, with the row version the image held. sectionReads()
// yields those that the section did not change, so that the commit can check that no other
// writer changed what the section's changes were based on.
//
// Changes of other processes arrive as whole entity rows (replaceEntity): the old records are
// blanked in place and the new chain appended, and compactIfWasteful() drops the blanked bytes
// once they outweigh the live ones.
//
// Chains read from the database are hostile: a chain whose records do not parse whole, or that
// carry another id or kind than their row, is refused.
//
// Threads: none of its own; the owner serialises every call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain_manifest.h"
#include "ostrel.h"

namespace ostrel::pg {

using Bytes = std::vector<unsigned char>;
using EntityKey = manifest::EntityKey;

struct EntityKeyHash {
  size_t operator()(const EntityKey& key) const;
};

// One entity a section changed, as it is to be committed.
struct EntityChange {
  EntityKey key;
  Bytes chain;                     // the live records now; empty when the entity is gone
  int64_t version = 0;             // the row version the image held; 0 when there was no row
  uint64_t hash = 0;               // of chain
  std::vector<std::string> oldNames;  // name keys held before (see nameKey)
  std::vector<std::string> newNames;  // name keys held after
  uint64_t oldSecret = 0, newSecret = 0;  // hash of a user's "pwhash" value; 0 without one
};

// One entity a section read and did not change: its row must still be at this version when
// the section commits.
struct EntityRead {
  EntityKey key;
  int64_t version = 0;
};

// A record that replaceEntity appended or blanked, as the record index follows it: for a
// blanked record the header it had, for an appended one its header and value (rec.data points
// into value).
struct RecordChange {
  size_t offset = 0;
  bool blanked = false;
  AuthData::Record rec;
  Bytes value;
};

// The key under which a name is claimed: the name's bytes when at most 255, else 0x01 and the
// SHA-256 digest of the bytes.
std::string nameKey(std::string_view name);

// Whether the record (its 312-byte header and size bytes of value) holds the name of an entity
// of kind, claimed under key (nameKey): the kind's name field, a value of 1 to
// kLongestIndexedName bytes whose text up to its first NUL is not empty.
bool nameOfRecord(int32_t kind, const unsigned char* header, const unsigned char* value, uint64_t size,
                  std::string& key);

class DomainImage {
 public:
  // header: the 280-byte image header; shorter or longer input is cut or padded with zeros.
  explicit DomainImage(const Bytes& header);

  // Loading: start over from a header, then add every row.
  void reset(const Bytes& header);
  // Adds or replaces an entity from its row; false (and nothing changed) for a damaged chain.
  // An empty chain is a removed entity: its records go, its version is kept.
  // Records the entity keeps unchanged stay where they are (so that its name record, when the
  // name did not change, is not blanked); changes, when given, receives what was appended and
  // blanked.
  bool replaceEntity(const EntityKey& key, int64_t version, std::string_view chain,
                     std::vector<RecordChange>* changes = nullptr);
  int64_t versionOf(const EntityKey& key) const;
  size_t entityCount() const { return _entities.size(); }

  const Bytes& bytes() const { return _bytes; }
  uint64_t revision() const;
  void setRevision(uint64_t revision);

  // Exclusive sections.
  void beginSection();
  bool inSection() const { return _inSection; }
  // Writes bytes at a position (a position past the end pads with zeros).
  void write(size_t at, const unsigned char* data, size_t len);
  // Compacts the stream as the file backend's compaction does (the last record of each id,
  // field name and kind, at the place of the first); inside a section.
  void vacuum();
  // A read of len bytes at a position, inside a section, by the section's owner.
  void noteRead(size_t at, size_t len);
  // The entities whose chains differ from their rows; empty when nothing changed.
  std::vector<EntityChange> sectionChanges();
  // The entities the section read that have a row and are not among changes (sorted by key).
  std::vector<EntityRead> sectionReads(const std::vector<EntityChange>& changes) const;
  // The changes were committed; each now carries versions[i].
  void commitSection(const std::vector<EntityChange>& changes, const std::vector<int64_t>& versions);
  void abortSection();

  // Drops blanked records once they take more than half of the stream (and at least minWaste
  // bytes); outside sections. Returns whether the stream was rewritten.
  bool compactIfWasteful(size_t minWaste = 1 << 20);

 private:
  struct Entity {
    std::vector<size_t> offsets;  // live records, ascending
    int64_t version = 0;          // 0: no row holds it
    uint64_t hash = 0;            // 0 for an empty chain
    std::vector<std::string> names;
    uint64_t secret = 0;
  };

  Bytes chainOf(const Entity& entity) const;
  std::vector<std::string> namesOf(const EntityKey& key, const Bytes& chain) const;
  uint64_t secretOf(const EntityKey& key, const Bytes& chain) const;
  void blankRecord(size_t at);
  void rebuildOffsets();
  void backup(const EntityKey& key);
  void addOffset(const EntityKey& key, size_t at);

  Bytes _bytes;
  size_t _waste = 0;  // bytes of blanked records
  std::unordered_map<EntityKey, Entity, EntityKeyHash> _entities;

  // The section in progress.
  bool _inSection = false;
  size_t _sectionEnd = 0;
  Bytes _headerAtStart;
  size_t _wasteAtStart = 0;
  std::vector<std::pair<size_t, Bytes>> _undo;  // old bytes of overwritten ranges, in order
  std::optional<Bytes> _wholeAtStart;          // the stream before a compaction
  std::unordered_map<EntityKey, std::optional<Entity>, EntityKeyHash> _backup;
  std::set<EntityKey> _touched;
  bool _untracked = false;
  size_t _valueFrom = 0, _valueTo = 0;  // the value of the last header written over a record
  size_t _headerRead = 0;                // where the last record header read lies; 0: none
  std::unordered_map<EntityKey, int64_t, EntityKeyHash> _read;  // entities read, at their version
};

}  // namespace ostrel::pg
