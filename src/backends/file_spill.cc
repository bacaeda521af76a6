// File backend: changes of a large section moved out of memory into the journal, where the
// section's entry will go, and the section's reads of them.
//
// The journal from the section's entry on, while the section runs:
//   offset      size  meaning
//   at          64    zeros: no entry head, so that every reader of the log stops here until the
//                     commit writes the head (a crash before the commit point leaves nothing)
//   at + 64     ...   the spilled pieces, each as in an entry: offset, length, the new bytes
// The commit writes the head over the zeros and appends the pieces still held, the originals
// and the digest: the spilled pieces are already laid out as the entry's first extents.

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "file.h"
#include "file_io.h"
#include "file_journal.h"
#include "pending_writes.h"

namespace ostrel {

int File::spillJournal() {
  if (_spillFd >= 0) return _spillFd;
  int jfd = journalForAppend();
  static const unsigned char zeros[journal::kEntryFixedSize] = {};
  if (!fileio::pwriteAll(jfd, zeros, sizeof zeros, _logEnd)) {
    fileio::fs().close(jfd);
    throw StorageError("could not write file!");
  }
  _spillFd = jfd;
  _spillAt = _logEnd;
  _spillEnd = _logEnd + journal::kEntryFixedSize;
  return jfd;
}

void File::spillHeld() {
  if (_pending->extents().empty()) return;
  int jfd = spillJournal();
  for (const auto& [offset, bytes] : _pending->extents()) {
    uint64_t place[2] = {offset, bytes.size()};
    if (!fileio::pwriteAll(jfd, reinterpret_cast<const unsigned char*>(place), sizeof place, _spillEnd) ||
        !fileio::pwriteAll(jfd, bytes.data(), bytes.size(), _spillEnd + sizeof place))
      throw StorageError("could not write file!");
    _pending->addSpilled({offset, bytes.size(), _spillEnd + sizeof place});
    _spillEnd += sizeof place + bytes.size();
  }
  _pending->dropHeld();
}

void File::dropSpill() {
  // A section that spilled and did not commit: its bytes are cut off the log again; the zeroed
  // head in front of them already kept them from being read.
  if (_spillFd < 0) return;
  (void)fileio::fs().ftruncate(_spillFd, static_cast<off_t>(_spillAt));
  fileio::fs().close(_spillFd);
  _spillFd = -1;
}

void File::readSpilled(size_t offset, unsigned char* bytes, size_t len) {
  const auto& view = _pending->spilledView();
  if (view.empty() || len == 0) return;
  const size_t endOffset = offset + len;
  auto it = view.upper_bound(offset);
  if (it != view.begin()) --it;
  for (; it != view.end() && it->first < endOffset; ++it) {
    const PendingWrites::Spilled& piece = it->second;
    size_t from = std::max<size_t>(offset, piece.offset);
    size_t to = std::min<size_t>(endOffset, piece.offset + piece.length);
    if (from < to && !fileio::preadAll(_spillFd, bytes + (from - offset), to - from, piece.source + (from - piece.offset)))
      throw StorageError("could not read file!");
  }
}

}  // namespace ostrel
