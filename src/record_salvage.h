#pragma once
// Telling a torn tail from damage, and finding the record stream again behind damage.
//
// Every write of the file backend goes through its journal, so a record whose value runs past
// the end of the image can only be the last record of an append that a writer without a journal
// left half done: what follows it is its own partial value. Anything else that ends a scan early
// (a record header that is not one the library writes, or a record whose length runs past the
// end while whole record headers follow it) is damage, and nothing behind it may be cut.
//
// Used by the file backend (which cuts only a provably torn tail), `ostrel check` (which says
// where damage is) and `ostrel repair` (which re-synchronises on the next record header).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "stream_layout.h"

namespace ostrel::salvage {

// Whether the 312 bytes are a record header as the library writes it: marker 254, a known kind
// and storage type, a NUL-terminated field name with zero bytes behind it, and for a blanked
// record a zero id, storage and name.
inline bool plausibleRecordHeader(const unsigned char* h) {
  int32_t start, type, storage;
  std::memcpy(&start, h, 4);
  std::memcpy(&type, h + layout::kTypeOffset, 4);
  std::memcpy(&storage, h + layout::kStorageOffset, 4);
  if (start != 254 || type < 0 || type > 6 || storage < 0 || storage > 4) return false;
  const unsigned char* name = h + layout::kFieldNameOffset;
  const void* nul = std::memchr(name, 0, layout::kFieldNameSize);
  if (nul == nullptr) return false;
  for (const unsigned char* p = static_cast<const unsigned char*>(nul); p < name + layout::kFieldNameSize; ++p)
    if (*p != 0) return false;
  if (type == 0) {
    if (storage != 0 || name[0] != 0) return false;
    for (size_t i = 0; i < 16; ++i)
      if (h[layout::kRuidOffset + i] != 0) return false;
  } else if (name[0] == 0 || storage == 0) {
    return false;
  }
  return true;
}

// Reads len bytes at offset into out; false when they cannot be read.
using ReadAt = std::function<bool(size_t offset, unsigned char* out, size_t len)>;

// The first offset in [from, size) at which a plausible record header starts whose value ends
// within size; size when there is none.
inline size_t findRecordHeader(const ReadAt& readAt, size_t from, size_t size) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer;
  size_t at = from;
  while (at < size && size - at >= layout::kRecordHeaderSize) {
    size_t len = std::min(size - at, kChunk + layout::kRecordHeaderSize);
    buffer.resize(len);
    if (!readAt(at, buffer.data(), len)) return size;
    for (size_t i = 0; i + layout::kRecordHeaderSize <= len; ++i) {
      if (buffer[i] != 0xFE || buffer[i + 1] != 0 || buffer[i + 2] != 0 || buffer[i + 3] != 0) continue;
      size_t next = 0;
      if (plausibleRecordHeader(&buffer[i]) && layout::nextRecord(at + i, &buffer[i], size, next)) return at + i;
    }
    at += len - layout::kRecordHeaderSize + 1;
  }
  return size;
}

// Whether the bytes from stop (where the reading rule ended, stop < size) to the end are a torn
// tail: a partial record header, or one plausible record header whose value runs past the end
// with no whole record header behind it.
inline bool tornTail(const ReadAt& readAt, size_t stop, size_t size) {
  unsigned char header[layout::kRecordHeaderSize];
  if (size - stop < layout::kRecordHeaderSize) {
    // Writers put the record header down first: a partial one begins with the marker.
    static const unsigned char kMarker[4] = {0xFE, 0, 0, 0};
    size_t len = std::min<size_t>(size - stop, sizeof kMarker);
    return readAt(stop, header, len) && std::memcmp(header, kMarker, len) == 0;
  }
  if (!readAt(stop, header, sizeof header) || !plausibleRecordHeader(header)) return false;
  return findRecordHeader(readAt, stop + 1, size) == size;
}

}  // namespace ostrel::salvage
