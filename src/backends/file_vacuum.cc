// File backend: compaction. The compacted image replaces the old one inside the exclusive
// section, so it is committed through the journal like any other change: a crash or a full
// disk at any point leaves the old image or the new one, never a mixture.

#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "file.h"
#include "pending_writes.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

struct RecordEntry {
  AuthData::Record rec;
  std::vector<unsigned char> data;
};

}  // namespace

void File::vacuum() {
  // Outside a section the compaction still needs one; the lock makes it atomic.
  bool ownSection = !inMySection();
  if (ownSection) lock();
  try {
    refuseDamagedImage();  // a compaction would drop everything behind the damage
    size_t size = end();
    AuthHeader header;
    if (size < layout::kHeaderSize) throw AuthBackendError("vacuum: could not read header!");
    readAt(0, reinterpret_cast<unsigned char*>(&header), sizeof header);

    // Key: the 16 id bytes, the kind, the storage type and the field name. Reads of a field
    // return the first live record of its key in stream order (a chain is loaded in stream
    // order and a field's getter takes the first match), so that record is the one kept, in its
    // place; later live copies of the key are dropped, and blanked records with them.
    using Key = std::tuple<std::string, int32_t, int32_t, std::string>;
    std::set<Key> seen;
    std::vector<RecordEntry> kept;
    size_t pos = layout::kHeaderSize;
    while (pos + layout::kRecordHeaderSize <= size) {
      RecordEntry entry;
      readAt(pos, reinterpret_cast<unsigned char*>(&entry.rec), layout::kRecordHeaderSize);
      size_t next = 0;
      if (!layout::nextRecord(pos, reinterpret_cast<unsigned char*>(&entry.rec), size, next)) break;
      size_t valueAt = pos + layout::kRecordHeaderSize;
      pos = next;
      if (entry.rec.type == 0) continue;
      Key key{std::string(reinterpret_cast<const char*>(entry.rec.ruid), 16), entry.rec.type, entry.rec.storage,
              std::string(entry.rec.fieldname, detail::fieldNameLength(entry.rec))};
      if (!seen.insert(std::move(key)).second) continue;
      entry.data.resize(entry.rec.datasize);
      readAt(valueAt, entry.data.data(), entry.data.size());
      entry.rec.data = nullptr;
      kept.push_back(std::move(entry));
    }
    seen.clear();

    header.Revesion += 1;
    size_t total = sizeof header;
    for (const RecordEntry& entry : kept) total += layout::kRecordHeaderSize + entry.data.size();
    std::vector<unsigned char> image;
    image.reserve(total);
    image.insert(image.end(), reinterpret_cast<const unsigned char*>(&header),
                 reinterpret_cast<const unsigned char*>(&header) + sizeof header);
    // The compacted stream is whole by construction: the next section need not scan it.
    SoundStream compacted;
    compacted.recordStarts.reserve(kept.size());
    for (const RecordEntry& entry : kept) {
      const unsigned char* rec = reinterpret_cast<const unsigned char*>(&entry.rec);
      compacted.recordStarts.push_back(static_cast<uint64_t>(image.size()));
      image.insert(image.end(), rec, rec + layout::kRecordHeaderSize);
      image.insert(image.end(), entry.data.begin(), entry.data.end());
    }
    kept.clear();
    compacted.known = true;
    compacted.end = image.size();
    compacted.revision = header.Revesion;
    compacted.identity = imageIdentity();
    _pending->clear();
    _pending->write(0, image.data(), image.size());
    _pending->truncate(image.size());
    _soundAfterCommit = std::move(compacted);
  } catch (...) {
    if (ownSection) {
      discardChanges();
      unlock();
    }
    throw;
  }
  if (ownSection) unlock();
}

}  // namespace ostrel
