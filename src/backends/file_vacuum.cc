// File backend: compaction. The compacted image replaces the old one inside the exclusive
// section, so it is committed through the journal like any other change: a crash or a full
// disk at any point leaves the old image or the new one, never a mixture.

#include <list>
#include <map>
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
    size_t size = end();
    AuthHeader header;
    if (size < layout::kHeaderSize) throw AuthBackendError("vacuum: could not read header!");
    readAt(0, reinterpret_cast<unsigned char*>(&header), sizeof header);

    // Key: the 16 id bytes, the field name and the kind. The last version of each key wins;
    // keys keep the order in which they first appeared.
    using Key = std::tuple<std::string, std::string, int32_t>;
    std::map<Key, RecordEntry> dedup;
    std::list<Key> insertOrder;
    size_t pos = layout::kHeaderSize;
    while (pos + layout::kRecordHeaderSize <= size) {
      RecordEntry entry;
      readAt(pos, reinterpret_cast<unsigned char*>(&entry.rec), layout::kRecordHeaderSize);
      size_t next = 0;
      if (!layout::nextRecord(pos, reinterpret_cast<unsigned char*>(&entry.rec), size, next)) break;
      size_t valueAt = pos + layout::kRecordHeaderSize;
      pos = next;
      if (entry.rec.type == 0) continue;
      entry.data.resize(entry.rec.datasize);
      readAt(valueAt, entry.data.data(), entry.data.size());
      entry.rec.data = nullptr;
      Key key{std::string(reinterpret_cast<const char*>(entry.rec.ruid), 16),
              std::string(entry.rec.fieldname, detail::fieldNameLength(entry.rec)), entry.rec.type};
      auto found = dedup.find(key);
      if (found == dedup.end()) {
        insertOrder.push_back(key);
        dedup.emplace(std::move(key), std::move(entry));
      } else {
        found->second = std::move(entry);
      }
    }

    header.Revesion += 1;
    size_t total = sizeof header;
    for (const auto& [key, entry] : dedup) total += layout::kRecordHeaderSize + entry.data.size();
    std::vector<unsigned char> image;
    image.reserve(total);
    image.insert(image.end(), reinterpret_cast<const unsigned char*>(&header),
                 reinterpret_cast<const unsigned char*>(&header) + sizeof header);
    // The compacted stream is whole by construction: the next section need not scan it.
    SoundStream compacted;
    compacted.recordStarts.reserve(insertOrder.size());
    for (const Key& key : insertOrder) {
      const RecordEntry& entry = dedup[key];
      const unsigned char* rec = reinterpret_cast<const unsigned char*>(&entry.rec);
      compacted.recordStarts.push_back(static_cast<uint32_t>(image.size()));
      image.insert(image.end(), rec, rec + layout::kRecordHeaderSize);
      image.insert(image.end(), entry.data.begin(), entry.data.end());
    }
    dedup.clear();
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
