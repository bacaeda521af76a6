#pragma once
// Walks the record stream of an image by the reading rule, through a front's positioned I/O.
// The caller holds a guard on the backend for the whole walk.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend.h"
#include "stream_layout.h"

namespace ostrel {

class RecordStream {
 public:
  // Walks the image as large as it is now; records appended during the walk are not visited.
  explicit RecordStream(AuthBackend& backend);
  // Reads records at offsets the index vouches for. With kUnknownSize the image's end is looked
  // up only for a record whose value is large (a damaged length must not size an allocation);
  // a smaller record that runs past the end fails its read instead.
  static constexpr size_t kUnknownSize = SIZE_MAX;
  RecordStream(AuthBackend& backend, size_t imageSize) : _backend(backend), _size(imageSize) {}

  // Moves to the next whole record; false when the stream ends.
  bool next();
  // Reads the whole record at offset (the offset index's fast path); false when no whole
  // record fits there.
  bool readAt(size_t offset);
  // Makes next() continue with the record at offset.
  void seek(size_t offset) { _next = offset; }

  size_t offset() const { return _offset; }
  size_t stop() const { return _next; }  // after the last record read: where the walk stopped
  const AuthData::Record& header() const { return _header; }
  uint64_t dataSize() const { return _header.datasize; }
  bool isLive() const { return _header.type != 0; }
  bool belongsTo(const unsigned char* ruid) const;
  bool hasFieldName(const char* name) const { return detail::fieldNameIs(_header, name); }
  // The current record's value bytes.
  void readValue(std::vector<unsigned char>& out);

  // Overwrites the current record with a blanked one of the same length, value bytes zeroed
  // one byte per write call.
  void blank();

 private:
  static constexpr uint64_t kLargeValue = 64 << 10;

  AuthBackend& _backend;
  size_t _size;
  size_t _offset = 0;
  size_t _next = layout::kHeaderSize;
  AuthData::Record _header;
};

// The 312 bytes a record header is stored as: padding and the value pointer slot zero.
void encodeRecordHeader(const AuthData::Record& rec, unsigned char* out);

}  // namespace ostrel
