#pragma once
// A bounds-checked little-endian reader over a block received from outside (session blocks,
// data operation blocks). Every take says whether the bytes were there; a failed take reads
// nothing and leaves the position where it was, so nothing is ever read past the end.
// A reader is used by one thread; it refers to the block and must not outlive it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "ostrel_uuid.h"

namespace ostrel {

class BlockReader {
 public:
  explicit BlockReader(const std::vector<unsigned char>& data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool take(void* out, size_t len) {
    if (remaining() < len) return false;
    if (len) std::memcpy(out, data_.data() + pos_, len);
    pos_ += len;
    return true;
  }
  bool takeText(std::string& out, size_t len) {
    if (remaining() < len) return false;
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), len);
    pos_ += len;
    return true;
  }
  bool takeU32(uint32_t& out) {
    unsigned char b[4];
    if (!take(b, 4)) return false;
    out = le::u32(b);
    return true;
  }
  bool takeI32(int32_t& out) {
    uint32_t v;
    if (!takeU32(v)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  bool takeI64(int64_t& out) {
    unsigned char b[8];
    if (!take(b, 8)) return false;
    out = static_cast<int64_t>(le::u64(b));
    return true;
  }
  bool takeUuid(uuid& out) {
    unsigned char b[16];
    if (!take(b, 16)) return false;
    out = uuid(b);
    return true;
  }

 private:
  const std::vector<unsigned char>& data_;
  size_t pos_ = 0;
};

}  // namespace ostrel
