#pragma once
// The file backend's one door to the operating system, and positioned transfers over it that
// finish what the system call left undone and retry interruptions.
//
// Every system call the file backend makes on its files (the database, its journal, its lock
// file and their directory) goes through FileSystem, whose methods are the real calls. Tests put
// another one in place (testhooks::fileSystem) to end the process at any call or to play a power
// loss; normal use pays one indirect call per system call.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "file_test_hooks.h"

namespace ostrel::fileio {

// The system calls of the file backend, each with the system's own arguments, result and errno.
// A replacement overrides what it needs and calls these for the rest. Thread-safety is the
// system's; a replacement used by several threads guards its own state.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode = 0) { return ::open(path, flags, mode); }
  virtual int close(int fd) { return ::close(fd); }
  virtual ssize_t pread(int fd, void* bytes, size_t len, off_t offset) { return ::pread(fd, bytes, len, offset); }
  virtual ssize_t pwrite(int fd, const void* bytes, size_t len, off_t offset) { return ::pwrite(fd, bytes, len, offset); }
  virtual ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) { return ::pwritev(fd, pieces, count, offset); }
  virtual int fdatasync(int fd) { return ::fdatasync(fd); }
  virtual int fsync(int fd) { return ::fsync(fd); }  // used for directories
  virtual int ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
  virtual int unlink(const char* path) { return ::unlink(path); }
  virtual int rename(const char* from, const char* to) { return ::rename(from, to); }
  virtual int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
  virtual int lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
  virtual int statx(int fd, unsigned int mask, struct statx* sx) { return ::statx(fd, "", AT_EMPTY_PATH, mask, sx); }
  virtual int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
  virtual int flock(int fd, int operation) { return ::flock(fd, operation); }
  virtual int getFlags(int fd) { return ::fcntl(fd, F_GETFL); }
  virtual int setFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
  // A read-only shared mapping of the file's first len bytes (MAP_FAILED when refused).
  virtual void* mapShared(int fd, size_t len) { return ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0); }
  virtual int unmap(void* at, size_t len) { return ::munmap(at, len); }
};

// The file system in use: the real one unless a test put another in its place.
inline FileSystem& fs() { return *testhooks::fileSystem; }

// Makes the file's data durable.
inline bool syncData(int fd) { return testhooks::fileSyncDisabled || fs().fdatasync(fd) == 0; }

// Reads up to len bytes at offset; got tells how many arrived before the end of the file.
inline bool preadSome(int fd, unsigned char* bytes, size_t len, size_t offset, size_t& got) {
  got = 0;
  while (got < len) {
    ssize_t n = fs().pread(fd, bytes + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly len bytes at offset; false on an error or at the end of the file.
inline bool preadAll(int fd, unsigned char* bytes, size_t len, size_t offset) {
  size_t got = 0;
  return preadSome(fd, bytes, len, offset, got) && got == len;
}

inline bool pwriteAll(int fd, const unsigned char* bytes, size_t len, size_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = fs().pwrite(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies len bytes at fromOffset of one file to toOffset of another through a bounded buffer.
inline bool copyRange(int from, size_t fromOffset, int to, size_t toOffset, size_t len) {
  if (len == 0) return true;
  const size_t chunk = std::min(len, std::max<size_t>(testhooks::fileStreamBuffer, 1));
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
  for (size_t done = 0; done < len;) {
    size_t n = std::min(chunk, len - done);
    if (!preadAll(from, buffer.get(), n, fromOffset + done) || !pwriteAll(to, buffer.get(), n, toOffset + done)) return false;
    done += n;
  }
  return true;
}

// Writes the pieces back to back from offset, as few system calls as the system allows; the
// pieces' descriptions are used up.
inline bool pwritevAll(int fd, std::vector<iovec>& pieces, size_t offset) {
  size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = fs().pwritev(fd, &pieces[first], count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<size_t>(n);
    // Skip what was written, leaving a partly written piece's rest for the next call.
    for (size_t left = static_cast<size_t>(n); left > 0 && first < pieces.size();) {
      iovec& piece = pieces[first];
      const size_t used = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<unsigned char*>(piece.iov_base) + used;
      piece.iov_len -= used;
      left -= used;
      if (piece.iov_len == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
  }
  return true;
}

}  // namespace ostrel::fileio
