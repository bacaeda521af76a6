// File backend: the writer lock on "<path>.lock", and what every exclusive section does before
// its first change (settle a journal, cut a torn tail) and at its end (commit).

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "file.h"
#include "file_io.h"
#include "pending_writes.h"
#include "record_salvage.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

// Counts the forks of this process as seen by a child: a lock file descriptor inherited from
// the parent shares the parent's lock, so a child never uses one it did not open itself.
std::atomic<uint64_t> g_forks{0};

uint64_t forksSoFar() {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
  return g_forks.load();
}

}  // namespace

bool File::lockIdleFile() {
  const int fd = std::exchange(_idleLockDes, -1);
  if (fd < 0) return false;
  if (_idleLockForks == forksSoFar() && fileio::fs().flock(fd, LOCK_EX) == 0) {
    struct stat named;
    if (fileio::fs().lstat(_lockFile.c_str(), &named) == 0 && named.st_dev == _lockDevice && named.st_ino == _lockInode) {
      _LockDes = fd;
      return true;
    }
    fileio::fs().flock(fd, LOCK_UN);
  }
  fileio::fs().close(fd);
  return false;
}

void File::openLockFile() {
  if (lockIdleFile()) return;
  // Whoever may write the database may lock it: a new lock file gets the database's permission
  // bits. An existing one is used as it is and never changed: it may be a link planted there.
  auto refuse = [&](int err) {
    throw StorageError("couldn't open lockfile: " + _lockFile + ": " + std::strerror(err));
  };
  for (int attempt = 0;; ++attempt) {
    int fd = fileio::fs().open(_lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      struct stat db;
      const mode_t mode = fileio::fs().fstat(_FileDes, &db) == 0 ? (db.st_mode & 0666) : 0600;
      fd = fileio::fs().open(_lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno == EEXIST) continue;  // made by another process meanwhile
      if (fd >= 0) (void)fileio::fs().fchmod(fd, mode);    // the umask may have taken bits away
    }
    if (fd < 0) {
      // A symbolic link or a directory at the lock path does not go away by waiting.
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO) refuse(errno);
      if (attempt > 100) throw StorageError("couldn't open lockfile: too many retries");
      ::usleep(10000);
      continue;
    }
    struct stat st;
    if (fileio::fs().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      fileio::fs().close(fd);
      refuse(EINVAL);
    }
    if (fileio::fs().flock(fd, LOCK_EX) == 0) {
      _LockDes = fd;
      _idleLockForks = forksSoFar();
      _lockDevice = st.st_dev;
      _lockInode = st.st_ino;
      return;
    }
    int err = errno;
    fileio::fs().close(fd);
    _LockDes = -1;
    if (err == EINVAL || err == ENOLCK) throw StorageError(std::string("couldn't lock the lockfile: ") + std::strerror(err));
  }
}

void File::lock() {
  if (_FileDes < 0) throw StorageError("could not read file!");
  if (_readOnly) throw StorageError("could not write file: " + _filePath + ": " + std::strerror(EACCES));
  openLockFile();
  _sectionHeaderKnown = false;
  try {
    // One look at the file under the lock serves the link count and, unless a replay changes
    // it, the size; the header read once serves the marker check and the revision.
    struct stat st;
    if (fileio::fs().fstat(_FileDes, &st) != 0) throw StorageError("could not find end!");
    if (st.st_nlink > 1) {
      // Each name would have a journal of its own, and a journal replayed under one name would
      // write over what was committed under the other.
      throw StorageError("could not write file: " + _filePath + " has " + std::to_string(st.st_nlink) +
                             " hard links!");
    }
    const bool replayed = recoverJournal(&_sectionJournal);
    const size_t size = replayed ? committedSize() : static_cast<size_t>(st.st_size);
    _sectionHeaderKnown = size >= layout::kHeaderSize &&
                          fileio::preadAll(_FileDes, reinterpret_cast<unsigned char*>(&_sectionHeader), layout::kHeaderSize, 0);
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
  _soundAfterCommit.known = false;
  _sectionHeaderKnown = false;
  _pending->clear();
  dropSpill();
  if (_sectionJournal >= 0) fileio::fs().close(_sectionJournal);
  _sectionJournal = -1;
  if (_LockDes >= 0) {
    fileio::fs().flock(_LockDes, LOCK_UN);
    if (_idleLockDes >= 0) fileio::fs().close(_idleLockDes);
    _idleLockDes = _LockDes;
  }
  _LockDes = -1;
}

void File::discardChanges() {
  if (inMySection()) {
    _pending->clear();
    dropSpill();
  }
  _soundAfterCommit.known = false;
}

void File::checkImageHeader(size_t size) {
  unsigned char marker[4] = {};
  size_t got = 0;
  if (_sectionHeaderKnown) {
    std::memcpy(marker, &_sectionHeader, sizeof marker);
    got = sizeof marker;
  } else if (size < layout::kHeaderSize || !fileio::preadSome(_FileDes, marker, sizeof marker, 0, got)) {
    got = 0;
  }
  _imageHeader = size >= layout::kHeaderSize && got == sizeof marker && marker[0] == 0xFE && marker[1] == 0 &&
                 marker[2] == 0 && marker[3] == 0;
}

size_t File::cutTornTail(size_t size) {
  size_t revision = _sectionHeaderKnown ? size_t(_sectionHeader.Revesion) : getRevesion();
  uint64_t identity = imageIdentity();
  if (_sound.known && _sound.end == size && _sound.revision == revision && _sound.identity == identity) return size;
  // A file that is not an image (shorter than a header, or without its marker) is never cut.
  _sound.known = false;
  if (!_imageHeader) return size;
  std::vector<uint64_t> starts;
  // The stream up to the end the index file vouches for was read whole and sound when the file
  // was written, and what writers did since (appends, records blanked in place) kept it so:
  // only what lies behind it is walked.
  const size_t vouched = indexedSoundEnd(size, revision);
  size_t stop = vouched != 0 ? vouched : layout::kHeaderSize;
  unsigned char header[layout::kRecordHeaderSize];
  dropWindow();
  while (stop + layout::kRecordHeaderSize <= size) {
    readAt(stop, header, sizeof header);
    size_t next = 0;
    if (!layout::nextRecord(stop, header, size, next)) break;
    starts.push_back(static_cast<uint64_t>(stop));
    stop = next;
  }
  size_t damagedAt = 0;
  if (stop < size) {
    auto readFile = [this](size_t offset, unsigned char* out, size_t len) { return fileio::preadAll(_FileDes, out, len, offset); };
    if (salvage::tornTail(readFile, stop, size)) {
      // A record whose value runs past the end (or a partial record header): a writer crashed
      // without a journal. Anything appended behind it would never be seen, so it goes.
      if (fileio::fs().ftruncate(_FileDes, static_cast<off_t>(stop)) != 0 || fileio::fs().fdatasync(_FileDes) != 0)
        throw StorageError("could not write file!");
      dropWindow();
    } else {
      damagedAt = stop;  // never cut: what lies behind may be salvaged
    }
  }
  _sound.known = true;
  _sound.end = damagedAt != 0 ? size : stop;
  _sound.damagedAt = damagedAt;
  _sound.revision = revision;
  _sound.identity = identity;
  _sound.startsKnown = vouched == 0;
  _sound.recordStarts = std::move(starts);
  return damagedAt != 0 ? size : stop;
}

namespace {

std::atomic<bool> g_damageReportsToStandardError{true};

}  // namespace

void File::setDamageReportsToStandardError(bool on) { g_damageReportsToStandardError.store(on); }

void File::refuseDamagedImage() {
  if (_sound.damagedAt == 0) return;
  const std::string reason = _filePath + " is damaged at offset " + std::to_string(_sound.damagedAt) +
                             ": writes are refused; salvage it with ostrel repair";
  if (g_damageReportsToStandardError.load()) std::fprintf(stderr, "File: %s\n", reason.c_str());
  throw DamagedImageError(reason);
}

void File::extendSoundStream() {
  // Called before the changes are applied, while the section's view still shows them. The
  // verified stream stays known when the section only appended whole records behind it and
  // changed no record's length in place, which is what the record operations do.
  const size_t before = _pending->committedSize();
  const size_t after = _pending->size();
  if (!_sound.known || _sound.end != before || after < before || _sound.damagedAt != 0) {
    _sound.known = false;
    return;
  }
  const auto& starts = _sound.recordStarts;
  std::vector<std::pair<size_t, size_t>> changed;  // offset, length: spilled or held
  for (const PendingWrites::Spilled& piece : _pending->spilled()) changed.push_back({piece.offset, piece.length});
  for (const auto& [offset, bytes] : _pending->extents()) changed.push_back({offset, bytes.size()});
  for (const auto& [offset, length] : changed) {
    if (offset >= before) continue;
    if (!_sound.startsKnown) {
      if (offset + length > layout::kHeaderSize && !lengthsKept(offset, length)) return void(_sound.known = false);
      continue;
    }
    size_t extentEnd = offset + length;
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
    _sound.recordStarts.push_back(static_cast<uint64_t>(pos));
    pos = next;
  }
  if (pos != after) return void(_sound.known = false);
  AuthHeader head;
  readHeader(head);
  _sound.end = after;
  _sound.revision = head.Revesion;
}

bool File::lengthsKept(size_t offset, size_t length) {
  // Without the record starts, an in-place change keeps the stream when it covers whole records
  // from its start on (what blanking a record writes; the header before the stream may come
  // with it) and leaves each one's length as it was.
  const size_t extentEnd = std::min(offset + length, _pending->committedSize());
  size_t pos = std::max(offset, layout::kHeaderSize);
  unsigned char was[layout::kRecordHeaderSize], now[layout::kRecordHeaderSize];
  while (pos < extentEnd) {
    size_t next = 0;
    if (!fileio::preadAll(_FileDes, was, sizeof was, pos) || !salvage::plausibleRecordHeader(was) ||
        !layout::nextRecord(pos, was, _pending->committedSize(), next))
      return false;
    readAt(pos, now, sizeof now);
    if (layout::dataSize(was) != layout::dataSize(now)) return false;
    pos = next;
  }
  return true;
}

bool File::writerActive() {
  int fd = fileio::fs().open(_lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = fileio::fs().flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) fileio::fs().flock(fd, LOCK_UN);
  fileio::fs().close(fd);
  return held;
}

}  // namespace ostrel
