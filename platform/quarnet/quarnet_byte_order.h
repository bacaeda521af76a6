#pragma once
// Little-endian integers in byte buffers, as every quarnet format stores them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnet::detail {

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The first `head` and the last `tail` bytes of a value into out (all of it when they overlap).
inline void copy_ends(const uint8_t* p, size_t len, size_t head, size_t tail, std::vector<uint8_t>& out) {
  if (head + tail >= len) {
    out.assign(p, p + len);
    return;
  }
  out.assign(p, p + head);
  out.insert(out.end(), p + len - tail, p + len);
}

}  // namespace quarnet::detail
