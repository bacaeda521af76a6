// File backend: compaction. The compacted image replaces the old one inside the exclusive
// section, so it is committed through the journal like any other change: a crash or a full
// disk at any point leaves the old image or the new one, never a mixture.
//
// It is streamed: a first walk of the record headers finds the records to keep, a second copies
// them a buffer at a time into the journal as one spilled piece, from the first record that
// moves to the end of the new image (the records before it stay where they are). Neither image
// is ever held in memory; what is held is one small entry per live record.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "file.h"
#include "file_io.h"
#include "file_journal.h"
#include "pending_writes.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

// What tells two live records of one field apart: the 16 id bytes, the kind, the storage type
// and the field name, straight from a record header.
size_t keyLength(const unsigned char* rec) {
  return layout::kFieldNameOffset + strnlen(reinterpret_cast<const char*>(rec) + layout::kFieldNameOffset, layout::kFieldNameSize) -
         layout::kRuidOffset;
}

bool sameKey(const unsigned char* a, const unsigned char* b) {
  size_t length = keyLength(a);
  return length == keyLength(b) && std::memcmp(a + layout::kRuidOffset, b + layout::kRuidOffset, length) == 0;
}

uint64_t keyHash(const unsigned char* rec) {
  // FNV-1a over the key's bytes, finished with a mix; equal hashes are always confirmed by
  // comparing the keys themselves.
  const unsigned char* key = rec + layout::kRuidOffset;
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0, n = keyLength(rec); i < n; ++i) h = (h ^ key[i]) * 0x100000001b3ull;
  h ^= h >> 31;
  return h * 0x9e3779b97f4a7c15ull;
}

struct LiveRecord {
  uint64_t hash;
  uint64_t offset;
  uint64_t length;  // header and value
  bool zeroSlot;    // its value pointer slot holds zeros, as a compacted record's does
};

}  // namespace

void File::vacuum() {
  // Outside a section the compaction still needs one; the lock makes it atomic.
  bool ownSection = !inMySection();
  if (ownSection) lock();
  try {
    refuseDamagedImage();  // a compaction would drop everything behind the damage
    removeIndexFile();
    size_t size = end();
    AuthHeader header;
    if (size < layout::kHeaderSize) throw StorageError("vacuum: could not read header!");
    readAt(0, reinterpret_cast<unsigned char*>(&header), sizeof header);

    // Reads of a field return the first live record of its key in stream order (a chain is
    // loaded in stream order and a field's getter takes the first match), so that record is the
    // one kept, in its place; later live copies of the key are dropped, and blanked records
    // with them.
    std::vector<LiveRecord> live;
    unsigned char rec[layout::kRecordHeaderSize];
    size_t pos = layout::kHeaderSize;
    while (pos + layout::kRecordHeaderSize <= size) {
      readAt(pos, rec, sizeof rec);
      size_t next = 0;
      if (!layout::nextRecord(pos, rec, size, next)) break;
      int32_t type;
      std::memcpy(&type, rec + layout::kTypeOffset, sizeof type);
      static const unsigned char zeros[8] = {};
      if (type != 0)
        live.push_back({keyHash(rec), pos, next - pos, std::memcmp(rec + layout::kPointerSlotOffset, zeros, 8) == 0});
      pos = next;
    }
    std::sort(live.begin(), live.end(),
              [](const LiveRecord& a, const LiveRecord& b) { return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset; });
    std::vector<uint64_t> dropped;
    unsigned char other[layout::kRecordHeaderSize];
    for (size_t i = 0; i < live.size();) {
      size_t j = i + 1;
      while (j < live.size() && live[j].hash == live[i].hash) ++j;
      // A run of one hash: each record goes when an earlier one of the run has its key.
      for (size_t k = i + 1; k < j; ++k) {
        readAt(live[k].offset, rec, sizeof rec);
        for (size_t e = i; e < k; ++e) {
          readAt(live[e].offset, other, sizeof other);
          if (sameKey(rec, other)) {
            dropped.push_back(live[k].offset);
            break;
          }
        }
      }
      i = j;
    }
    std::sort(dropped.begin(), dropped.end());
    std::sort(live.begin(), live.end(), [](const LiveRecord& a, const LiveRecord& b) { return a.offset < b.offset; });
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const LiveRecord& r) { return std::binary_search(dropped.begin(), dropped.end(), r.offset); }),
               live.end());
    dropped = {};

    // The new image's size, and where it first differs from the old: records before the first
    // one that moves (or needs its pointer slot cleared) stay where they are, unwritten.
    size_t total = sizeof header;
    for (const LiveRecord& record : live) total += record.length;
    size_t firstMoved = 0;
    size_t unchanged = sizeof header;
    while (firstMoved < live.size() && live[firstMoved].offset == unchanged && live[firstMoved].zeroSlot)
      unchanged += live[firstMoved++].length;

    // The compacted stream is whole by construction: the next section need not scan it.
    SoundStream compacted;
    compacted.recordStarts.reserve(live.size());
    for (size_t i = 0; i < firstMoved; ++i) compacted.recordStarts.push_back(live[i].offset);
    if (unchanged < total) {
      // Changes the section made before are spilled first, so that the compacted piece,
      // written after them, is the last word on every byte it covers.
      spillHeld();
      int jfd = spillJournal();
      const uint64_t place[2] = {unchanged, total - unchanged};
      const size_t source = _spillEnd + sizeof place;
      if (!fileio::pwriteAll(jfd, reinterpret_cast<const unsigned char*>(place), sizeof place, _spillEnd))
        throw StorageError("could not write file!");

      const size_t bufferSize = std::max<size_t>(testhooks::fileStreamBuffer, layout::kRecordHeaderSize);
      std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);
      size_t filled = 0;
      size_t written = 0;
      auto flush = [&]() {
        if (!fileio::pwriteAll(jfd, buffer.get(), filled, source + written)) throw StorageError("could not write file!");
        written += filled;
        filled = 0;
      };
      // Copies len bytes into the piece, from memory or else from the section's view at from.
      auto copy = [&](const unsigned char* bytes, size_t from, size_t len) {
        while (len > 0) {
          if (filled == bufferSize) flush();
          size_t n = std::min(len, bufferSize - filled);
          if (bytes != nullptr) {
            std::memcpy(buffer.get() + filled, bytes, n);
            bytes += n;
          } else {
            readAt(from, buffer.get() + filled, n);
          }
          filled += n;
          from += n;
          len -= n;
        }
      };
      size_t at = unchanged;
      for (size_t i = firstMoved; i < live.size(); ++i) {
        const LiveRecord& record = live[i];
        // The value pointer slot of a stored record means nothing; compacted records carry zeros.
        readAt(record.offset, rec, sizeof rec);
        std::memset(rec + layout::kPointerSlotOffset, 0, 8);
        compacted.recordStarts.push_back(at);
        copy(rec, 0, sizeof rec);
        copy(nullptr, record.offset + sizeof rec, record.length - sizeof rec);
        at += record.length;
      }
      flush();
      if (written != total - unchanged) throw StorageError("could not write file!");
      _spillEnd = source + written;
      _pending->addSpilled({unchanged, total - unchanged, source});
    }
    live = {};
    _pending->truncate(total);
    header.Revesion += 1;
    _pending->write(0, reinterpret_cast<const unsigned char*>(&header), sizeof header);
    compacted.known = true;
    compacted.end = total;
    compacted.revision = header.Revesion;
    compacted.identity = imageIdentity();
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
