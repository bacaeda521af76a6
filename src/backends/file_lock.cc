// File backend: the writer lock on "<path>.lock", and what every exclusive section does before
// its first change (settle a journal, cut a torn tail) and at its end (commit).

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "file.h"
#include "file_io.h"
#include "pending_writes.h"
#include "stream_layout.h"

namespace ostrel {

void File::openLockFile() {
  for (int attempt = 0;; ++attempt) {
    // Created with its mode set by fchmod, never by changing the process-wide umask, which
    // would race with every other thread that creates files.
    int fd = ::open(_lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (attempt > 100) throw AuthBackendError("couldn't open lockfile: too many retries");
      ::usleep(10000);
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0666) (void)::fchmod(fd, 0666);
    if (::flock(fd, LOCK_EX) == 0) {
      _LockDes = fd;
      return;
    }
    int err = errno;
    ::close(fd);
    _LockDes = -1;
    if (err == EINVAL || err == ENOLCK) throw AuthBackendError(std::string("couldn't lock the lockfile: ") + std::strerror(err));
  }
}

void File::lock() {
  openLockFile();
  try {
    if (_FileDes < 0) throw AuthBackendError("could not read file!");
    recoverJournal(false);
    size_t size = committedSize();
    checkImageHeader(size);
    _pending->begin(cutTornTail(size));
  } catch (...) {
    endSection();
    throw;
  }
  dropWindow();
  _sectionOwner = std::this_thread::get_id();
  _inSection = true;
}

void File::unlock() {
  try {
    if (_inSection) commit();
  } catch (...) {
    endSection();
    throw;
  }
  endSection();
}

void File::endSection() {
  _inSection = false;
  _pending->clear();
  if (_LockDes >= 0) {
    ::flock(_LockDes, LOCK_UN);
    ::close(_LockDes);
  }
  _LockDes = -1;
}

void File::discardChanges() {
  if (inMySection()) _pending->clear();
  _soundAfterCommit.known = false;
}

void File::checkImageHeader(size_t size) {
  unsigned char marker[4] = {};
  size_t got = 0;
  _imageHeader = size >= layout::kHeaderSize && fileio::preadSome(_FileDes, marker, sizeof marker, 0, got) &&
                 got == sizeof marker && marker[0] == 0xFE && marker[1] == 0 && marker[2] == 0 &&
                 marker[3] == 0;
}

size_t File::cutTornTail(size_t size) {
  size_t revision = getRevesion();
  uint64_t identity = imageIdentity();
  if (_sound.known && _sound.end == size && _sound.revision == revision && _sound.identity == identity) return size;
  // A file that is not an image (shorter than a header, or without its marker) is never cut.
  _sound.known = false;
  if (!_imageHeader) return size;
  std::vector<uint32_t> starts;
  size_t stop = layout::kHeaderSize;
  unsigned char header[layout::kRecordHeaderSize];
  dropWindow();
  while (stop + layout::kRecordHeaderSize <= size) {
    readAt(stop, header, sizeof header);
    size_t next = 0;
    if (!layout::nextRecord(stop, header, size, next)) break;
    starts.push_back(static_cast<uint32_t>(stop));
    stop = next;
  }
  if (stop < size) {
    // A record whose value runs past the end (or a partial record header): a writer crashed
    // without a journal. Anything appended behind it would never be seen, so it goes.
    if (::ftruncate(_FileDes, static_cast<off_t>(stop)) != 0 || ::fdatasync(_FileDes) != 0)
      throw AuthBackendError("could not write file!");
    dropWindow();
  }
  _sound.known = true;
  _sound.end = stop;
  _sound.revision = revision;
  _sound.identity = identity;
  _sound.recordStarts = std::move(starts);
  return stop;
}

void File::extendSoundStream() {
  // Called before the changes are applied, while the section's view still shows them. The
  // verified stream stays known when the section only appended whole records behind it and
  // changed no record's length in place, which is what the record operations do.
  const size_t before = _pending->committedSize();
  const size_t after = _pending->size();
  if (!_sound.known || _sound.end != before || after < before) {
    _sound.known = false;
    return;
  }
  const auto& starts = _sound.recordStarts;
  for (const auto& [offset, bytes] : _pending->extents()) {
    if (offset >= before) break;
    size_t extentEnd = offset + bytes.size();
    // Record starts whose length field [p + 288, p + 296) meets the extent.
    auto it = std::lower_bound(starts.begin(), starts.end(),
                               offset >= layout::kPointerSlotOffset ? offset - layout::kPointerSlotOffset + 1 : 0);
    for (; it != starts.end() && *it + layout::kDataSizeOffset < extentEnd; ++it) {
      unsigned char was[8], now[8];
      size_t field = *it + layout::kDataSizeOffset;
      if (!fileio::preadAll(_FileDes, was, 8, field)) return void(_sound.known = false);
      readAt(field, now, 8);
      if (std::memcmp(was, now, 8) != 0) return void(_sound.known = false);
    }
  }
  size_t pos = before;
  unsigned char header[layout::kRecordHeaderSize];
  while (pos + layout::kRecordHeaderSize <= after) {
    readAt(pos, header, sizeof header);
    size_t next = 0;
    if (!layout::nextRecord(pos, header, after, next)) break;
    _sound.recordStarts.push_back(static_cast<uint32_t>(pos));
    pos = next;
  }
  if (pos != after) return void(_sound.known = false);
  AuthHeader head;
  readHeader(head);
  _sound.end = after;
  _sound.revision = head.Revesion;
}

}  // namespace ostrel
