#pragma once
// The changes of one exclusive section, held in memory until it commits: non-overlapping
// extents of new bytes over the committed file, and a cut when the section shrank the image.
// Reads of the section see the committed bytes with the extents laid over them. Used by one
// thread, the section's owner.

#include <cstddef>
#include <map>
#include <vector>

namespace ostrel {

class PendingWrites {
 public:
  // Starts an empty set of changes over a committed image of committedSize bytes.
  void begin(size_t committedSize);
  bool empty() const { return _extents.empty() && _size == _committedSize; }
  void clear() { begin(_committedSize); }

  void write(size_t offset, const unsigned char* bytes, size_t len);
  void truncate(size_t size);

  size_t size() const { return _size; }                      // the image size the section sees
  size_t committedSize() const { return _committedSize; }
  size_t committedLimit() const { return _committedLimit; }  // committed bytes still visible below this
  // Lays the extents that intersect [offset, offset + len) over bytes.
  void overlay(size_t offset, unsigned char* bytes, size_t len) const;
  const std::map<size_t, std::vector<unsigned char>>& extents() const { return _extents; }

 private:
  std::map<size_t, std::vector<unsigned char>> _extents;  // offset -> bytes
  size_t _committedSize = 0;
  size_t _committedLimit = 0;
  size_t _size = 0;
};

}  // namespace ostrel
