#pragma once
// Positioned transfers that finish what the system call left undone and retry interruptions.

#include <errno.h>
#include <unistd.h>

#include <cstddef>

#include "file_test_hooks.h"

namespace ostrel::fileio {

// Makes the file's data durable.
inline bool syncData(int fd) { return testhooks::fileSyncDisabled || ::fdatasync(fd) == 0; }

// Reads up to len bytes at offset; got tells how many arrived before the end of the file.
inline bool preadSome(int fd, unsigned char* bytes, size_t len, size_t offset, size_t& got) {
  got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, bytes + got, len - got, static_cast<off_t>(offset + got));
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
    ssize_t n = ::pwrite(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ostrel::fileio
