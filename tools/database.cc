// Opening the database of --db. The library takes any existing file as an image, so the
// command looks at the header first: a file that is not an image is refused before the
// library could append records to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli.h"
#include "ostrel.h"
#include "stream_layout.h"

namespace ostrel::cli {

namespace {

// What the header of an existing file says, or why it is not an image.
struct HeaderCheck {
  bool exists = false;
  std::string domain;
};

HeaderCheck readHeader(const std::string& path) {
  HeaderCheck result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO must not block
  if (fd < 0) {
    if (errno == ENOENT) return result;
    throw CommandError(path + ": " + std::strerror(errno));
  }
  result.exists = true;
  struct stat st;
  AuthHeader header;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ssize_t got = regular ? ::pread(fd, &header, sizeof header, 0) : -1;
  ::close(fd);
  if (!regular) throw CommandError(path + ": not a database file");
  if (got != static_cast<ssize_t>(layout::kHeaderSize) || header.start != 254 ||
      std::memchr(header.domain, '\0', sizeof header.domain) == nullptr)
    throw CommandError(path + ": not an ostrel database image");
  result.domain = header.domain;
  return result;
}

}  // namespace

AuthBackend& Context::db() { return open(true); }

AuthBackend& Context::existingDb() { return open(false); }

AuthBackend& Context::open(bool create) {
  if (_db) return *_db;
  const std::string& path = options.db;
  if (path.empty()) throw UsageError("--db: the database path is empty");
  HeaderCheck header = readHeader(path);
  if (!header.exists && !create) throw CommandError(path + ": no such database");
  _domainName = header.exists ? header.domain : options.domain;
  if (!header.exists && (_domainName.empty() || _domainName.size() > 254))
    throw UsageError("--domain: a domain name has 1 to 254 characters");
  _db = std::make_unique<AuthBackend>(0, path, _domainName);
  return *_db;
}

}  // namespace ostrel::cli
