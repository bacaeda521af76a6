#pragma once
// The changes of one exclusive section until it commits: non-overlapping extents of new bytes
// over the committed file, and a cut when the section shrank the image. Extents are held in
// memory until they grow past a bound; then their owner writes them into the journal, behind the
// place where the section's entry will go, and they are kept here only as pieces that name
// where in the journal their bytes are. Reads of the section see the committed bytes, the
// spilled pieces over them, and the extents held in memory over those. Used by one thread, the
// section's owner.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ostrel {

class PendingWrites {
 public:
  // A range of the image whose new bytes were written to the journal at source.
  struct Spilled {
    uint64_t offset;
    uint64_t length;
    uint64_t source;
  };

  // Starts an empty set of changes over a committed image of committedSize bytes.
  void begin(size_t committedSize);
  bool empty() const { return _extents.empty() && _spilled.empty() && _size == _committedSize; }
  void clear() { begin(_committedSize); }

  void write(size_t offset, const unsigned char* bytes, size_t len);
  void truncate(size_t size);

  size_t size() const { return _size; }                      // the image size the section sees
  size_t committedSize() const { return _committedSize; }
  size_t committedLimit() const { return _committedLimit; }  // committed bytes still visible below this
  // Lays the extents held in memory that intersect [offset, offset + len) over bytes.
  void overlay(size_t offset, unsigned char* bytes, size_t len) const;
  const std::map<size_t, std::vector<unsigned char>>& extents() const { return _extents; }
  size_t heldBytes() const { return _held; }

  // Every piece spilled so far, in the order written: a later one wins where they overlap.
  const std::vector<Spilled>& spilled() const { return _spilled; }
  // The newest spilled bytes of each range, by image offset, without overlaps (for reads).
  const std::map<size_t, Spilled>& spilledView() const { return _spilledView; }
  // Records that a range's new bytes now lie in the journal; they are newer than every piece
  // spilled before and older than every extent still held.
  void addSpilled(const Spilled& piece);
  // Drops the extents held in memory, once their owner has spilled each of them.
  void dropHeld();

 private:
  std::map<size_t, std::vector<unsigned char>> _extents;  // offset -> bytes
  std::vector<Spilled> _spilled;
  std::map<size_t, Spilled> _spilledView;
  size_t _held = 0;  // bytes of _extents
  size_t _committedSize = 0;
  size_t _committedLimit = 0;
  size_t _size = 0;
};

}  // namespace ostrel
