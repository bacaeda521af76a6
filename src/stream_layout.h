#pragma once
// Offsets of the image format used by every scan, and the reading rule of the record stream.
// The numbers are frozen: files, manifests and peers depend on them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::layout {

constexpr size_t kHeaderSize = 280;        // image header
constexpr size_t kFirstRecord = kHeaderSize;  // where the record stream starts
constexpr size_t kRecordHeaderSize = 312;  // record header before the value
constexpr size_t kRuidOffset = 4;
constexpr size_t kTypeOffset = 20;
constexpr size_t kStorageOffset = 24;
constexpr size_t kFieldNameOffset = 28;
constexpr size_t kFieldNameSize = 255;
constexpr size_t kDataSizeOffset = 288;
constexpr size_t kPointerSlotOffset = 296;
// The last byte of the image header's padding. It holds kApplying while a writer of the file
// backend writes a commit into the image, and its old value (zero) again once it is done; a
// reader that saw it, or saw the revision move, during a read reads again.
constexpr size_t kApplyMarkOffset = 263;
inline constexpr unsigned char kApplying = 0xA5;
constexpr size_t kRevisionOffset = 272;  // the image header's revision counter
// The bytes of the image header from the apply mark to its end: what a change stamp is read from.
constexpr size_t kStampBytes = kHeaderSize - kApplyMarkOffset;
// The change stamp of an image header, given its bytes from the apply mark on: the revision
// shifted left, with the low bit set while a commit is being applied. An image at revision r
// stands still when its stamp is r << 1.
inline uint64_t stampOf(const unsigned char* fromMark) {
  uint64_t revision;
  std::memcpy(&revision, fromMark + (kRevisionOffset - kApplyMarkOffset), sizeof revision);
  return revision << 1 | (fromMark[0] == kApplying ? 1 : 0);
}

inline uint64_t dataSize(const unsigned char* recordHeader) {
  uint64_t size;
  std::memcpy(&size, recordHeader + kDataSizeOffset, sizeof size);
  return size;
}

// The reading rule: the record at pos, whose header is given, is whole when its value ends
// within an image of imageSize bytes; next is where the following record starts.
inline bool nextRecord(size_t pos, const unsigned char* recordHeader, size_t imageSize, size_t& next) {
  size_t afterHeader = pos + kRecordHeaderSize;
  uint64_t size = dataSize(recordHeader);
  if (afterHeader > imageSize || size > imageSize - afterHeader) return false;
  next = afterHeader + static_cast<size_t>(size);
  return true;
}

}  // namespace ostrel::layout
