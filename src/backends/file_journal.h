#pragma once
// The journal of the file backend, "<database path>-journal": a log of the commits made since
// the database was last synced. A commit appends one entry and syncs the journal (the commit
// point, one sync per commit), then writes the changes into the database and marks the entry
// applied; the database itself is synced only at a checkpoint, when the log has grown past a
// bound, after which the log starts over under a new salt. Its numbers are frozen: a journal
// left by a crash is read by whichever version opens the database next.
//
// Journal header, at offset 0:
//   offset  size  meaning
//   0       8     magic "OSTRELW1"
//   8       8     uint64 salt, drawn at random for each log: entries of another salt are
//                 left over from an earlier log and end this one
//   16      16    boot id of the machine when the log began (the kernel's random boot_id);
//                 zero when unknown (a log begun by an older writer)
//
// Entry, from offset 32 on, back to back (all integers uint64, little-endian):
//   offset  size  meaning
//   0       8     magic "OSTRELE1"
//   8       8     length L of the entry
//   16      8     salt of the log it belongs to
//   24      8     applied: 0 when written, 1 once the changes are in the database
//   32      8     image size before the commit
//   40      8     image size after the commit
//   48      8     number of changed extents E
//   56      8     number of original ranges R
//   64      ...   E times: offset, length, the new bytes
//   ...     ...   R times: offset, length, the original bytes (to undo a failed apply)
//   L-32    32    SHA-256 of the entry's bytes before it, with the applied field taken as 0
//
// Recovery: a torn or foreign entry ends the log. An entry marked applied is in the database
// unless the machine lost power since, so it is replayed only when the log began under another
// boot id (or an unknown one): then every entry is replayed. An entry not marked applied (a
// writer died between its commit point and the end of its apply) is always replayed. Replays
// happen under the writer lock; opening the database takes that lock only when something is to
// be replayed, and never replays over a newer state, since readers take no lock. After a
// replay, and at every checkpoint, the database is synced and the log starts over, empty, under
// a new salt; the file keeps its length (cut back to kKeptLogBytes when longer), and new
// entries are written over the retired ones, whose other salt ends the log wherever the new
// entries stop. Replaying is idempotent, so a crash during recovery is recovered again. A file at
// the journal's path that does not begin with the magic (nor is a prefix of it, left by a crash
// while the journal was made) is not ours: it is never replayed, overwritten or deleted.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::journal {

constexpr size_t kHeaderSize = 32;
constexpr size_t kEntryFixedSize = 64;
constexpr size_t kDigestSize = 32;
constexpr size_t kAppliedOffset = 24;
constexpr size_t kBootIdOffset = 16;
constexpr size_t kBootIdSize = 16;
// Past this much log a commit also checkpoints.
constexpr size_t kCheckpointBytes = 4 * 1024 * 1024;
// A log starts over within the file's length up to this much; a file that a large section or a
// compaction made longer is cut back to it, so the journal does not keep their size on disk.
constexpr size_t kKeptLogBytes = kCheckpointBytes + 1024 * 1024;

struct Piece {
  uint64_t offset;
  uint64_t length;
  const unsigned char* bytes;  // points into the entry held in memory; null: the bytes are ...
  uint64_t source = 0;         // ... in the journal file at this offset
  // The piece without its first n bytes.
  Piece after(uint64_t n) const { return {offset + n, length - n, bytes != nullptr ? bytes + n : nullptr, source + n}; }
};

struct Entry {
  uint64_t length = 0;
  uint64_t salt = 0;
  bool applied = false;
  uint64_t sizeBefore = 0;
  uint64_t sizeAfter = 0;
  std::vector<Piece> extents;
  std::vector<Piece> originals;
};

struct Header {
  uint64_t salt = 0;
  unsigned char bootId[kBootIdSize] = {};
};

// The 32 header bytes of a log of that salt begun under this boot.
std::vector<unsigned char> encodeHeader(uint64_t salt);
// Reads a header from len bytes; false when they do not begin with the magic.
bool parseHeader(const unsigned char* bytes, size_t len, Header& out);
// Whether len bytes could be what a crash leaves of a journal whose header was being written:
// cut short, or the start of the magic followed by zeros (at most a header long).
bool headerPrefix(const unsigned char* bytes, size_t len);
// Whether the log was begun under the boot the machine is running now.
bool sameBoot(const Header& header);

// Reads the fixed part of the entry at the start of bytes (at least kEntryFixedSize long):
// false when it is not an entry of that salt whose length fits in available bytes.
bool parseEntryHead(const unsigned char* bytes, uint64_t salt, uint64_t available, Entry& out);
// Checks the digest of the whole entry at offset at of the journal fd (its head parsed into
// entry) and lists its pieces, each naming where its bytes lie in the journal; reads a buffer at
// a time, however long the entry.
bool readEntryBody(int fd, uint64_t at, Entry& entry);

}  // namespace ostrel::journal
