#pragma once
// The rollback journal of the file backend, "<database path>-journal". It is written over the
// previous one and synced before an exclusive section's changes touch the database, and its
// magic is zeroed once they are synced (the file is kept, so that a commit allocates nothing).
// Its numbers are frozen: a journal left by a crash is read by whichever version opens next.
//
//   offset      size   meaning
//   0           8      magic "OSTRELJ1"; zero when the journal is settled
//   8           8      uint64 length L of this journal; bytes after it are left over
//   16          8      uint64 image size before the section
//   24          8      uint64 image size after the section
//   32          8      uint64 number of changed extents E
//   40          8      uint64 number of saved original ranges R
//   48          32     SHA-256 of (size after, then each extent's offset, length and new bytes)
//   80          16*E   each extent: uint64 offset, uint64 length
//   ...                R times: uint64 offset, uint64 length, the original bytes
//   L-32        32     SHA-256 of every byte before it
//
// An incomplete journal (wrong size or digest) was never synced, so the database was not
// touched. A complete one whose extents already hold the new bytes belongs to a section that
// reached its commit point. Any other is rolled back: the image is cut or grown back to its
// old size and the original ranges are written back.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::journal {

struct Range {
  uint64_t offset;
  uint64_t length;
};

struct Parsed {
  uint64_t sizeBefore = 0;
  uint64_t sizeAfter = 0;
  unsigned char newDigest[32] = {};
  std::vector<Range> extents;
  std::vector<std::pair<Range, const unsigned char*>> originals;  // point into the journal bytes
};

constexpr size_t kFixedSize = 80;
constexpr size_t kDigestSize = 32;

// Checks sizes and digest of a journal (bytes may run past its length); false for a settled,
// incomplete or foreign one.
bool parse(const std::vector<unsigned char>& bytes, Parsed& out);

}  // namespace ostrel::journal
