// File backend: opening, positioned I/O through per-thread views, header access, purge.

#include "file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_io.h"
#include "file_journal.h"
#include "pending_writes.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

static_assert(sizeof(AuthHeader) == layout::kHeaderSize);
constexpr size_t kSmallestWindow = 4 * 1024;
constexpr size_t kLargestWindow = 256 * 1024;
constexpr size_t kViewsPerThread = 8;

std::atomic<uint64_t> g_nextFileSerial{1};

uint64_t identityOf(int fd) {
  // The inode alone can be reused at once by a file created after a delete; its birth time
  // tells the two apart where the file system records it.
  struct statx sx;
  if (fileio::fs().statx(fd, STATX_INO | STATX_BTIME, &sx) != 0) return 0;
  uint64_t identity = sx.stx_ino * 0x9e3779b97f4a7c15ull;
  if (sx.stx_mask & STATX_BTIME)
    identity ^= (static_cast<uint64_t>(sx.stx_btime.tv_sec) << 30) ^ sx.stx_btime.tv_nsec;
  identity ^= static_cast<uint64_t>(sx.stx_dev_major) << 48 ^ static_cast<uint64_t>(sx.stx_dev_minor) << 40;
  return identity == 0 ? 1 : identity;
}

}  // namespace

// What one thread knows of one File: its position and a window of the committed file.
struct File::ThreadView {
  uint64_t owner = 0;
  uint64_t lastUse = 0;
  size_t pos = 0;
  size_t windowStart = 0;
  size_t windowCapacity = kSmallestWindow;
  size_t windowSize = 0;  // bytes of the window that hold the file
  std::unique_ptr<unsigned char[]> buffer;  // kLargestWindow bytes once used
  // The small window before the current one: a record operation moves between an entity's
  // first records and the newer versions appended far behind them, and would otherwise read
  // each place again at every move. Dropped whenever the window is.
  size_t spareStart = 0;
  size_t spareSize = 0;
  std::unique_ptr<unsigned char[]> spare;  // kSmallestWindow bytes once used
  void drop() { windowSize = spareSize = 0; }

};

File::ThreadView& File::view() {
  // A few views per thread, reused least-recently-used: a thread rarely works on more than a
  // couple of databases at once, and views of destroyed files are simply overwritten.
  thread_local std::array<ThreadView, kViewsPerThread> views;
  thread_local uint64_t clock = 0;
  ++clock;
  ThreadView* oldest = &views[0];
  for (ThreadView& v : views) {
    if (v.owner == _serial) {
      v.lastUse = clock;
      return v;
    }
    if (v.lastUse < oldest->lastUse) oldest = &v;
  }
  oldest->owner = _serial;
  oldest->lastUse = clock;
  oldest->pos = 0;
  oldest->drop();
  return *oldest;
}

void File::dropWindow() { view().drop(); }

File::File(const char* path, size_t version, const char* domain)
    : _filePath(path), _serial(g_nextFileSerial++), _pending(std::make_unique<PendingWrites>()) {
  for (int attempt = 0;; ++attempt) {
    // Not blocking: a FIFO or a device at the path must be refused, not waited on.
    _FileDes = fileio::fs().open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (_FileDes < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      _FileDes = fileio::fs().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      _readOnly = _FileDes >= 0;
    }
    if (_FileDes >= 0) break;
    // Created exclusively: an open that failed for another reason must never lead to a fresh
    // header written over an existing database.
    _FileDes = fileio::fs().open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (_FileDes >= 0) {
      AuthHeader header;
      std::strncpy(header.domain, domain, sizeof header.domain - 1);
      header.Version = version;
      if (!fileio::pwriteAll(_FileDes, reinterpret_cast<const unsigned char*>(&header), layout::kHeaderSize, 0) ||
          fileio::fs().fdatasync(_FileDes) != 0) {
        const int err = errno;
        fileio::fs().close(_FileDes);
        fileio::fs().unlink(path);
        _FileDes = -1;
        refuseCreate(err);
      }
      syncDirectory();
      break;
    }
    // EEXIST: another process created it between the two opens; try opening it again once.
    if (errno != EEXIST || attempt > 0) refuseCreate(errno);
  }
  struct stat st;
  if (fileio::fs().fstat(_FileDes, &st) != 0 || !S_ISREG(st.st_mode)) {
    fileio::fs().close(_FileDes);
    _FileDes = -1;
    throw StorageError("could not open file: " + _filePath + " is not a regular file!");
  }
  (void)fileio::fs().setFlags(_FileDes, fileio::fs().getFlags(_FileDes) & ~O_NONBLOCK);
  _identity = identityOf(_FileDes);
  // Every name of the file (a symbolic link, a relative path) finds the same lock and journal.
  char* real = ::realpath(path, nullptr);
  _realPath = real != nullptr ? real : _filePath;
  std::free(real);
  _lockFile = _realPath + ".lock";
  _journalPath = _realPath + "-journal";
  // What a crash left in the journal is replayed before anything is read, under the writer
  // lock; an open that finds nothing to replay takes no lock at all.
  size_t size = static_cast<size_t>(st.st_size);
  try {
    if (inspectJournal().needsReplay && !_readOnly) {
      openLockFile();
      recoverJournal();
      endSection();
      size = committedSize();  // the replay may have grown it
    }
  } catch (...) {
    endSection();
    fileio::fs().close(_FileDes);
    throw;
  }
  mapHeader(size);
}

void File::refuseCreate(int err) {
  // The message is fixed; the system's reason goes to the log beside it.
  std::fprintf(stderr, "File: could not create %s: %s\n", _filePath.c_str(), std::strerror(err));
  throw StorageError("could not create file: " + _filePath + "!");
}

void File::mapHeader(size_t fileSize) {
  // Only a file that holds a header is mapped: a page wholly past the end of the file cannot
  // be read, and nothing of ours ever cuts an image shorter than its header.
  if (fileSize < layout::kHeaderSize) return;
  void* page = fileio::fs().mapShared(_FileDes, layout::kHeaderSize);
  if (page != MAP_FAILED) _headerPage = static_cast<const unsigned char*>(page);
}

void File::unmapHeader() {
  if (_headerPage != nullptr) fileio::fs().unmap(const_cast<unsigned char*>(_headerPage), layout::kHeaderSize);
  _headerPage = nullptr;
}

File::~File() {
  unmapHeader();
  dropSpill();
  if (_LockDes >= 0) fileio::fs().close(_LockDes);
  _LockDes = -1;
  if (_idleLockDes >= 0) fileio::fs().close(_idleLockDes);
  _idleLockDes = -1;
  if (_FileDes >= 0 && _wroteLog) checkpointOnClose();
  if (_FileDes >= 0) fileio::fs().close(_FileDes);
}

bool File::inMySection() const { return _inSection && _sectionOwner == std::this_thread::get_id(); }

size_t File::committedSize() {
  struct stat st;
  if (_FileDes < 0 || fileio::fs().fstat(_FileDes, &st) != 0) throw StorageError("could not find end!");
  return static_cast<size_t>(st.st_size);
}

void File::readCommitted(ThreadView& v, size_t offset, unsigned char* bytes, size_t len) {
  if (len == 0) return;
  bool inWindow = offset >= v.windowStart && offset - v.windowStart <= v.windowSize &&
                  len <= v.windowSize - (offset - v.windowStart);
  if (!inWindow) {
    // A walk along the stream doubles the window up to its largest size, so a scan costs one
    // system call per large chunk; a read elsewhere starts small again.
    bool walking = v.windowSize > 0 && offset >= v.windowStart && offset <= v.windowStart + v.windowSize;
    v.windowCapacity = walking ? std::min(v.windowCapacity * 2, kLargestWindow) : kSmallestWindow;
    if (len > v.windowCapacity / 2) {
      if (!fileio::preadAll(_FileDes, bytes, len, offset)) throw StorageError("could not read file!");
      return;
    }
    if (v.spareSize > 0 && offset >= v.spareStart && offset - v.spareStart <= v.spareSize &&
        len <= v.spareSize - (offset - v.spareStart)) {
      std::memcpy(bytes, v.spare.get() + (offset - v.spareStart), len);
      return;
    }
    if (v.windowSize > 0 && v.windowSize <= kSmallestWindow) {
      if (!v.spare) v.spare.reset(new unsigned char[kSmallestWindow]);
      std::memcpy(v.spare.get(), v.buffer.get(), v.windowSize);
      v.spareStart = v.windowStart;
      v.spareSize = v.windowSize;
    }
    if (!v.buffer) v.buffer.reset(new unsigned char[kLargestWindow]);
    size_t got = 0;
    v.windowSize = 0;
    if (!fileio::preadSome(_FileDes, v.buffer.get(), v.windowCapacity, offset, got))
      throw StorageError("could not read file!");
    v.windowSize = got;
    v.windowStart = offset;
    if (got < len) throw StorageError("could not read file!");
  }
  std::memcpy(bytes, v.buffer.get() + (offset - v.windowStart), len);
}

void File::readAt(size_t offset, unsigned char* bytes, size_t len) {
  if (len == 0) return;
  ThreadView& v = view();
  if (!inMySection()) return readCommitted(v, offset, bytes, len);
  if (offset > _pending->size() || len > _pending->size() - offset) throw StorageError("could not read file!");
  size_t limit = _pending->committedLimit();
  size_t fromFile = offset < limit ? std::min(len, limit - offset) : 0;
  readCommitted(v, offset, bytes, fromFile);
  std::memset(bytes + fromFile, 0, len - fromFile);
  overlaySection(offset, bytes, len);
}

void File::overlaySection(size_t offset, unsigned char* bytes, size_t len) {
  readSpilled(offset, bytes, len);
  _pending->overlay(offset, bytes, len);
}

void File::writeAt(size_t offset, const unsigned char* bytes, size_t len) {
  if (_FileDes < 0) throw StorageError("could not write file!");
  if (inMySection()) {
    // A file that does not begin with an image header (an empty or foreign file) is not
    // written to: a change rewrites the header, which would land on what was there or on what
    // the change appended.
    if (!_imageHeader) throw StorageError("could not write file!");
    refuseDamagedImage();
    _soundAfterCommit.known = false;  // a write after a compaction: its record starts may be off
    _pending->write(offset, bytes, len);
    if (_pending->heldBytes() > testhooks::fileHeldBytesLimit) spillHeld();
    return;
  }
  // Outside an exclusive section a write goes straight to the file.
  dropWindow();
  if (!fileio::pwriteAll(_FileDes, bytes, len, offset)) throw StorageError("could not write file!");
}

void File::read(unsigned char* bytes, size_t len) {
  ThreadView& v = view();
  readAt(v.pos, bytes, len);
  v.pos += len;
}

void File::write(const unsigned char* bytes, size_t len) {
  ThreadView& v = view();
  writeAt(v.pos, bytes, len);
  v.pos += len;
}

void File::prefetch() { dropWindow(); }
void File::forgetCachedReads() { dropWindow(); }

void File::setPos(size_t pos) {
  if (_FileDes < 0 || pos > static_cast<size_t>(LLONG_MAX))
    throw StorageError("could not set to pos: " + std::to_string(pos) + " on file: " +
                           std::strerror(_FileDes < 0 ? EBADF : EINVAL));
  view().pos = pos;
}

size_t File::getPos() {
  if (_FileDes < 0) throw StorageError("could not get position!");
  return view().pos;
}

size_t File::end() {
  size_t size = inMySection() ? _pending->size() : committedSize();
  view().pos = size;
  return size;
}

void File::readHeader(AuthHeader& header) {
  // Read directly, never through the window: the revision must be the file's current one.
  header = AuthHeader();
  unsigned char bytes[layout::kHeaderSize];
  size_t got = 0;
  if (inMySection() && _pending->size() >= layout::kHeaderSize && _pending->committedLimit() >= layout::kHeaderSize) {
    // Read around the window: a section reads the header at every revision check and change,
    // and would otherwise trade the window between the header and the records it works on.
    if (!_sectionHeaderKnown)
      _sectionHeaderKnown = fileio::preadAll(_FileDes, reinterpret_cast<unsigned char*>(&_sectionHeader), layout::kHeaderSize, 0);
    if (_sectionHeaderKnown) {
      std::memcpy(bytes, &_sectionHeader, layout::kHeaderSize);
      overlaySection(0, bytes, layout::kHeaderSize);
      got = layout::kHeaderSize;
    }
  } else if (inMySection()) {
    size_t available = std::min(layout::kHeaderSize, _pending->size());
    try {
      readAt(0, bytes, available);
      got = available;
    } catch (const AuthBackendError&) {
      got = 0;
    }
  } else if (_FileDes < 0 || !fileio::preadSome(_FileDes, bytes, layout::kHeaderSize, 0, got)) {
    got = 0;
  }
  // A missing or short header reads as a new image's header: revision 0.
  if (got == layout::kHeaderSize) std::memcpy(&header, bytes, layout::kHeaderSize);
}

void File::writeHeader(const AuthHeader& header) {
  writeAt(0, reinterpret_cast<const unsigned char*>(&header), layout::kHeaderSize);
}

size_t File::getRevesion() {
  AuthHeader header;
  readHeader(header);
  return header.Revesion;
}

void File::newRevesion() {
  AuthHeader header;
  readHeader(header);
  header.Revesion += 1;
  writeHeader(header);
}

void File::purge() {
  unmapHeader();
  if (_FileDes >= 0) fileio::fs().close(_FileDes);
  _FileDes = -1;
  _pending->clear();
  dropSpill();
  fileio::fs().unlink(_filePath.c_str());
  if (_realPath != _filePath) fileio::fs().unlink(_realPath.c_str());  // opened through a symbolic link
  if (_idleLockDes >= 0) fileio::fs().close(_idleLockDes);
  _idleLockDes = -1;
  fileio::fs().unlink(_lockFile.c_str());
  fileio::fs().unlink(_journalPath.c_str());
  fileio::fs().unlink(indexPath().c_str());
}

uint64_t File::imageIdentity() { return _FileDes < 0 ? 0 : _identity; }

static_assert(offsetof(AuthHeader, Revesion) == layout::kRevisionOffset);

uint64_t File::changeStamp() {
  // The apply mark and the revision behind it, read straight from the file: from the mapped
  // header, which shares the page cache with every writer's pwrite, or with a read. The fences
  // keep a reader's loads of the records it read after the stamp it took first, and before the
  // stamp it checks them against.
  unsigned char bytes[layout::kStampBytes];
  std::atomic_thread_fence(std::memory_order_acquire);
  if (_headerPage != nullptr) {
    std::memcpy(bytes, _headerPage + layout::kApplyMarkOffset, sizeof bytes);
  } else if (_FileDes < 0 || !fileio::preadAll(_FileDes, bytes, sizeof bytes, layout::kApplyMarkOffset)) {
    return 0;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return layout::stampOf(bytes);
}


void File::syncDirectory() {
  // The journal and lock file stand beside the real file, not beside a link to it.
  std::string dir = _realPath.empty() ? _filePath : _realPath;
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int fd = fileio::fs().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fileio::fs().fsync(fd);
  fileio::fs().close(fd);
}

}  // namespace ostrel
