#pragma once
// Little-endian integers in byte buffers, as the library's own formats store them (session
// blocks, data operation blocks, manifests, image headers). Callers check the bounds first:
// these read and write exactly 4 or 8 bytes at the pointer.

#include <cstdint>
#include <vector>

namespace ostrel::le {

inline uint32_t u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t i32(const unsigned char* p) { return static_cast<int32_t>(u32(p)); }
inline uint64_t u64(const unsigned char* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void append32(std::vector<unsigned char>& out, uint32_t v) {
  unsigned char bytes[4];
  put32(bytes, v);
  out.insert(out.end(), bytes, bytes + 4);
}

}  // namespace ostrel::le
