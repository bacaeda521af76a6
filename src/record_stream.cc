/*
 * Reads and rewrites record headers of an image through the backend's positioned I/O. readAt
 * checks an offset with layout::nextRecord against the known image size before loading _header and
 * remembering where the following record starts. next() walks by calling readAt there, so after a
 * failure stop() is the first offset where no whole record fit. blank() overwrites the current
 * record in place.
 */
#include "record_stream.h"

#include <cstring>

namespace ostrel {

void encodeRecordHeader(const AuthData::Record& rec, unsigned char* out) {
  // Zeroing first stores padding and the value pointer slot as zeros.
  std::memset(out, 0, layout::kRecordHeaderSize);
  std::memcpy(out, &rec.start, 4);
  std::memcpy(out + layout::kRuidOffset, rec.ruid, 16);
  std::memcpy(out + layout::kTypeOffset, &rec.type, 4);
  std::memcpy(out + layout::kStorageOffset, &rec.storage, 4);
  std::memcpy(out + layout::kFieldNameOffset, rec.fieldname, layout::kFieldNameSize);
  std::memcpy(out + layout::kDataSizeOffset, &rec.datasize, 8);
  std::memcpy(out + 304, &rec.count, 8);
}

RecordStream::RecordStream(AuthBackend& backend) : _backend(backend), _size(backend.end()) {}

bool RecordStream::readAt(size_t offset) {
  if (offset < layout::kHeaderSize || offset > _size || _size - offset < layout::kRecordHeaderSize) return false;
  unsigned char bytes[layout::kRecordHeaderSize];
  _backend.setPos(offset);
  _backend.read(bytes, sizeof bytes);
  size_t following = 0;
  if (!layout::nextRecord(offset, bytes, _size, following)) return false;
  // With kUnknownSize every end check passes. Example: a damaged header claiming 1 GiB in a 1 MiB
  // image fails the recheck instead of sizing readValue's buffer.
  if (_size == kUnknownSize && layout::dataSize(bytes) > kLargeValue) {
    // A length the stream's end was not checked against: a damaged header must not size an
    // allocation, so a large value is held against the image's end first.
    _size = _backend.end();
    if (offset > _size || _size - offset < layout::kRecordHeaderSize ||
        !layout::nextRecord(offset, bytes, _size, following))
      return false;
  }
  std::memcpy(&_header, bytes, sizeof bytes);
  _header.data = nullptr;
  _offset = offset;
  _next = following;
  return true;
}

bool RecordStream::next() {
  size_t at = _next;
  if (!readAt(at)) {
    _next = at;
    return false;
  }
  return true;
}

bool RecordStream::belongsTo(const unsigned char* ruid) const { return std::memcmp(_header.ruid, ruid, 16) == 0; }

void RecordStream::readValue(std::vector<unsigned char>& out) {
  out.resize(_header.datasize);
  _backend.setPos(_offset + layout::kRecordHeaderSize);
  _backend.read(out.data(), out.size());
}

void RecordStream::blank() {
  AuthData::Record blanked;
  // Keeping length and count leaves the next record at the same offset.
  blanked.datasize = _header.datasize;
  blanked.count = _header.count;
  unsigned char bytes[layout::kRecordHeaderSize];
  encodeRecordHeader(blanked, bytes);
  _backend.setPos(_offset);
  _backend.write(bytes, sizeof bytes);
  const unsigned char zero = 0;
  for (uint64_t i = 0; i < _header.datasize; ++i) _backend.write(&zero, 1);
  _header = blanked;
}

}  // namespace ostrel
