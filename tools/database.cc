// Opening the database of --db. The library takes any existing file as an image, so the
// command looks at the header first: a file that is not an image is refused before the
// library could append records to it. The library's own open errors do not say why, so the
// command first looks for the reasons a person can mend (a missing or read-only directory, a
// dangling link, names too long for the lock and journal files) and names them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>

#include "cli.h"
#include "domain_manifest.h"
#include "exception.h"
#include "ostrel.h"
#include "pg_client.h"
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

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Companion files of a database: the lock file and the journal, named after its path.
constexpr const char* kCompanions[] = {".lock", "-journal"};

// Fails with the reason when the lock or journal file of path cannot be named or used.
void checkCompanions(const std::string& path) {
  std::string dir = directoryOf(path);
  long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (const char* suffix : kCompanions) {
    std::string name = base + suffix;
    if (static_cast<long>(name.size()) > longest || path.size() + std::strlen(suffix) >= PATH_MAX)
      throw CommandError(path + ": the name is too long for its " + (suffix[0] == '.' ? "lock" : "journal") + " file " +
                         name + " (" + std::to_string(name.size()) + " bytes; this file system allows " +
                         std::to_string(longest) + ")");
  }
  std::string lock = path + ".lock";
  struct stat st;
  if (::lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw CommandError(lock + ": the lock file is " + (S_ISDIR(st.st_mode) ? "a directory" : S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file"));
}

// Fails with the reason a new database cannot be created at path.
void checkCreatable(const std::string& path) {
  if (path.back() == '/') throw CommandError(path + ": cannot create the database: the path ends in '/'");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw CommandError(path + ": cannot create the database: a symbolic link to nothing");
  std::string dir = directoryOf(path);
  if (::stat(dir.c_str(), &st) != 0)
    throw CommandError(path + ": cannot create the database: " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw CommandError(path + ": cannot create the database: " + dir + " is not a directory");
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw CommandError(path + ": cannot create the database: " + dir + ": " + std::strerror(errno));
}

// Why the library could not open or create path, as far as the system tells.
std::string openFailure(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), R_OK | W_OK) == 0 ? "" : std::strerror(errno);
  std::string dir = directoryOf(path);
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? "" : dir + ": " + std::strerror(errno);
}

}  // namespace

Context::~Context() {
  _db.reset();  // the backend stores its last change through the node, so it goes first
  _node.reset();
}

std::string Context::databaseName() const {
  if (!options.pg.empty()) return "domain " + options.domain + " in PostgreSQL (" + pg::describe(options.pg) + ")";
  return options.cluster.enabled ? "domain " + options.domain + " in the node set" : options.db;
}

void Context::beginCommand() {
  _clusterConfig = options.cluster.config(*this);
  if (!options.cluster.enabled) return;
  _realOut = _io.out;
  _io.out = &_heldOut;
}

void Context::finishCommand() {
  if (!options.cluster.enabled) return;
  if (_db) {
    const size_t revision = _db->getRevesion();
    const bool changed = revision != _openedRevision;
    const uint64_t groupId = manifest::domainGroupId(_domainName);
    _db.reset();  // a change still held by the backend is stored now
    // The change itself first, then what follows from it (sessions it ends, queued writes).
    if (changed && _node->storedRevision(groupId) < static_cast<long long>(revision))
      throw CommandError("the change did not reach the node set: it holds an older image of domain " + _domainName);
    std::string followUp = _node->endHeldBackSessions();
    if (followUp.empty()) {
      try {
        _node->drain();
      } catch (const CommandError& e) {
        followUp = e.what();
      }
    }
    if (!followUp.empty()) {
      // What was done is said (the held output), and what was not done fails the run.
      releaseOutput();
      throw CommandError((changed ? "the change is held by the node set, but " : "") + followUp);
    }
  }
  _node.reset();
  releaseOutput();
}

void Context::releaseOutput() {
  if (_realOut == nullptr) return;
  _io.out = _realOut;
  _realOut = nullptr;
  *_io.out << _heldOut.str();
  _heldOut.str("");
}

void Context::creditWait(std::chrono::steady_clock::duration spent) {
  if (_node) _node->extendDeadline(spent);
}

std::string Context::failureNote() const {
  if (_node) return _node->lateNote();
  return waitedNote(_clientDeadline, options.cluster.wait);
}

void Context::boundByWait(Cluster& node) {
  const int wait = options.cluster.wait;  // not negative: refused before the command runs
  _clientDeadline = _node ? _node->deadline() : std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  boundWaits(node, _clientDeadline, wait);
}

AuthBackend& Context::db() { return open(false); }

AuthBackend& Context::creatingDb() { return open(true); }

void Context::discardCreatedDb() {
  _db.reset();
  if (!options.pg.empty()) return discardCreatedDomain();
  if (!_created) return;
  ::unlink(options.db.c_str());
  for (size_t i = 0; i < std::size(kCompanions); ++i)
    if (!_companionExisted[i]) ::unlink((options.db + kCompanions[i]).c_str());
  _created = false;
}

AuthBackend& Context::openInCluster(bool create) {
  _domainName = options.domain;
  if (_domainName.empty() || _domainName.size() > 254) throw UsageError("--domain: a domain name has 1 to 254 characters");
  if (!_node) _node = std::make_unique<JoinedNode>(_clusterConfig, options.cluster.wait, options.cluster.verbose);
  _node->checkReadable(_domainName, manifest::domainGroupId(_domainName));
  _db = std::make_unique<AuthBackend>(2, "", _domainName);
  {  // the first shared section reads the domain from the node set
    AuthBackend::Guard first(*_db, AuthBackend::Shared);
  }
  if (!create && !_db->clusterDataExists()) {
    // The first image did not come in time: nothing is known of the domain.
    if (!_node->lateNote().empty()) throw CommandError("domain " + _domainName + " cannot be read: no image in time");
    throw CommandError("domain " + _domainName + ": not in the node set");
  }
  _openedRevision = _db->getRevesion();
  return *_db;
}

AuthBackend& Context::open(bool create) {
  if (_db) return *_db;
  if (options.cluster.enabled) return openInCluster(create);
  if (!options.pg.empty()) return openInPostgres(create);
  const std::string& path = options.db;
  if (path.empty()) throw UsageError("--db: the database path is empty");
  HeaderCheck header = readHeader(path);
  if (!header.exists && !create) throw CommandError(path + ": no such database");
  _domainName = header.exists ? header.domain : options.domain;
  if (!header.exists && (_domainName.empty() || _domainName.size() > 254))
    throw UsageError("--domain: a domain name has 1 to 254 characters");
  if (!header.exists) checkCreatable(path);
  checkCompanions(path);
  for (size_t i = 0; i < std::size(kCompanions); ++i) {
    struct stat st;
    _companionExisted[i] = ::lstat((path + kCompanions[i]).c_str(), &st) == 0;
  }
  // Known before the library opens it: a database made by an open that then failed goes too.
  _created = !header.exists;
  try {
    _db = std::make_unique<AuthBackend>(0, path, _domainName);
  } catch (const AuthBackendError& e) {
    std::string reason = openFailure(path);
    discardCreatedDb();
    if (reason.empty()) throw;
    throw CommandError(std::string(e.what()) + " (" + reason + ")");
  }
  return *_db;
}

}  // namespace ostrel::cli
