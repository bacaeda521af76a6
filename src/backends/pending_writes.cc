/*
 * Keeps one section's uncommitted changes in three layers: byte extents held in memory by image
 * offset, journal pieces (in write order, plus a view of the newest piece per range with no
 * overlaps), and a committed limit below which committed bytes still show. write adds or merges
 * extents and counts their bytes in _held. truncate cuts every layer at the new size. addSpilled
 * records a journal piece and trims the older view entries it covers, and dropHeld forgets the
 * extents once they are spilled. begin resets all layers over a committed size, and clear repeats
 * it with the same size.
 */
#include "pending_writes.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

void PendingWrites::begin(size_t committedSize) {
  _extents.clear();
  _spilled.clear();
  _spilledView.clear();
  _held = 0;
  _committedSize = _committedLimit = _size = committedSize;
}

void PendingWrites::write(size_t offset, const unsigned char* bytes, size_t len) {
  if (len == 0) return;
  // The gap is zero-filled only when older bytes could show through it: a spilled view exists, or
  // the committed image was cut below its size. Each recursive call writes at offset == _size, so
  // the condition is false there. For example, _size 100 and offset 200 make one recursive write
  // of 100 zeros at 100.
  if (offset > _size && (!_spilledView.empty() || _committedLimit < _committedSize)) {
    // The gap reads as zeros; held explicitly so that bytes cut off by an earlier truncate
    // (committed or spilled) never show through it once applied.
    static const unsigned char zeros[64 * 1024] = {};
    while (_size < offset) write(_size, zeros, std::min(sizeof zeros, offset - _size));
  }
  size_t endOffset = offset + len;
  // Join the extent that starts before offset when it reaches it, so that appends and
  // byte-by-byte blanking grow one extent instead of making many.
  auto it = _extents.upper_bound(offset);
  // For example, with an extent of 10 bytes at 0, a write at 10 reaches it (0 + 10 >= 10), so the
  // write joins that extent.
  if (it != _extents.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.size() >= offset) it = prev;
  }
  // Otherwise a new, empty extent starts at offset.
  if (it == _extents.end() || it->first > offset) it = _extents.emplace_hint(it, offset, std::vector<unsigned char>());
  std::vector<unsigned char>& target = it->second;
  size_t start = it->first;
  // Only bytes added past the extent's old end count toward _held; an overwrite inside the extent
  // changes nothing.
  if (start + target.size() < endOffset) {
    _held += endOffset - start - target.size();
    target.resize(endOffset - start);
  }
  std::memcpy(target.data() + (offset - start), bytes, len);
  // Absorb later extents that the grown one now overlaps or touches.
  auto next = std::next(it);
  // Only the part of a later extent past the grown end is appended (keep is its prefix, already
  // overwritten). For example, target [0,20) and next [15,25) give keep 5, so 5 bytes are appended
  // and _held goes +5 then -10.
  while (next != _extents.end() && next->first <= start + target.size()) {
    size_t nextEnd = next->first + next->second.size();
    if (nextEnd > start + target.size()) {
      size_t keep = start + target.size() - next->first;
      target.insert(target.end(), next->second.begin() + keep, next->second.end());
      _held += next->second.size() - keep;
    }
    _held -= next->second.size();
    next = _extents.erase(next);
  }
  _size = std::max(_size, endOffset);
}

void PendingWrites::truncate(size_t size) {
  // Extents starting at or after size go; the last one left may straddle size and is shortened.
  auto it = _extents.lower_bound(size);
  for (auto drop = it; drop != _extents.end(); ++drop) _held -= drop->second.size();
  _extents.erase(it, _extents.end());
  if (!_extents.empty()) {
    auto last = std::prev(_extents.end());
    if (last->first + last->second.size() > size) {
      _held -= last->first + last->second.size() - size;
      last->second.resize(size - last->first);
    }
  }
  // The spilled view is cut the same way, but the _spilled list keeps every piece.
  _spilledView.erase(_spilledView.lower_bound(size), _spilledView.end());
  if (!_spilledView.empty()) {
    Spilled& last = std::prev(_spilledView.end())->second;
    if (last.offset + last.length > size) last.length = size - last.offset;
  }
  // The limit only goes down, so a later write past it cannot show the cut committed bytes again;
  // write's zero fill relies on this.
  _committedLimit = std::min(_committedLimit, size);
  _size = size;
}

void PendingWrites::overlay(size_t offset, unsigned char* bytes, size_t len) const {
  size_t endOffset = offset + len;
  // Steps back one entry so that an extent starting before offset that reaches into the range is
  // included; from < to skips it if it ends first.
  auto it = _extents.upper_bound(offset);
  if (it != _extents.begin()) --it;
  for (; it != _extents.end() && it->first < endOffset; ++it) {
    size_t from = std::max(offset, it->first);
    size_t to = std::min(endOffset, it->first + it->second.size());
    if (from < to) std::memcpy(bytes + (from - offset), it->second.data() + (from - it->first), to - from);
  }
}

void PendingWrites::addSpilled(const Spilled& piece) {
  _spilled.push_back(piece);
  // A zero-length piece is still listed in _spilled but changes neither the view nor the size.
  if (piece.length == 0) return;
  const uint64_t endOffset = piece.offset + piece.length;
  _size = std::max<size_t>(_size, endOffset);
  // Older views of the range are cut back to what the new piece leaves uncovered.
  auto it = _spilledView.lower_bound(piece.offset);
  // The entry starting before the piece is cut to end at piece.offset, and any part past the
  // piece's end is kept as a tail with its source advanced. For example, older [0,100) at source
  // 1000 and piece [40,60) leave [0,40) and [60,100) from 1060.
  if (it != _spilledView.begin()) {
    auto prev = std::prev(it);
    Spilled& older = prev->second;
    if (older.offset + older.length > piece.offset) {
      if (older.offset + older.length > endOffset) {
        uint64_t skip = endOffset - older.offset;
        Spilled tail{endOffset, older.offset + older.length - endOffset, older.source + skip};
        _spilledView.emplace(endOffset, tail);
      }
      older.length = piece.offset - older.offset;
    }
  }
  // Entries starting inside the piece are removed. One that reaches past its end leaves a tail,
  // and entries after it start beyond the piece, so the loop stops there.
  it = _spilledView.lower_bound(piece.offset);
  while (it != _spilledView.end() && it->first < endOffset) {
    Spilled older = it->second;
    it = _spilledView.erase(it);
    if (older.offset + older.length > endOffset) {
      uint64_t skip = endOffset - older.offset;
      _spilledView.emplace(endOffset, Spilled{endOffset, older.length - skip, older.source + skip});
      break;
    }
  }
  _spilledView.emplace(piece.offset, piece);
}

// _spilled, _spilledView and _size are left as they are.
void PendingWrites::dropHeld() {
  _extents.clear();
  _held = 0;
}

}  // namespace ostrel
