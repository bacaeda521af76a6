#include "pending_writes.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

void PendingWrites::begin(size_t committedSize) {
  _extents.clear();
  _committedSize = _committedLimit = _size = committedSize;
}

void PendingWrites::write(size_t offset, const unsigned char* bytes, size_t len) {
  if (len == 0) return;
  size_t endOffset = offset + len;
  // Join the extent that starts before offset when it reaches it, so that appends and
  // byte-by-byte blanking grow one extent instead of making many.
  auto it = _extents.upper_bound(offset);
  if (it != _extents.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.size() >= offset) it = prev;
  }
  if (it == _extents.end() || it->first > offset) it = _extents.emplace_hint(it, offset, std::vector<unsigned char>());
  std::vector<unsigned char>& target = it->second;
  size_t start = it->first;
  if (start + target.size() < endOffset) target.resize(endOffset - start);
  std::memcpy(target.data() + (offset - start), bytes, len);
  // Absorb later extents that the grown one now overlaps or touches.
  auto next = std::next(it);
  while (next != _extents.end() && next->first <= start + target.size()) {
    size_t nextEnd = next->first + next->second.size();
    if (nextEnd > start + target.size()) {
      size_t keep = start + target.size() - next->first;
      target.insert(target.end(), next->second.begin() + keep, next->second.end());
    }
    next = _extents.erase(next);
  }
  _size = std::max(_size, endOffset);
}

void PendingWrites::truncate(size_t size) {
  auto it = _extents.lower_bound(size);
  _extents.erase(it, _extents.end());
  if (!_extents.empty()) {
    auto last = std::prev(_extents.end());
    if (last->first + last->second.size() > size) last->second.resize(size - last->first);
  }
  _committedLimit = std::min(_committedLimit, size);
  _size = size;
}

void PendingWrites::overlay(size_t offset, unsigned char* bytes, size_t len) const {
  size_t endOffset = offset + len;
  auto it = _extents.upper_bound(offset);
  if (it != _extents.begin()) --it;
  for (; it != _extents.end() && it->first < endOffset; ++it) {
    size_t from = std::max(offset, it->first);
    size_t to = std::min(endOffset, it->first + it->second.size());
    if (from < to) std::memcpy(bytes + (from - offset), it->second.data() + (from - it->first), to - from);
  }
}

}  // namespace ostrel
