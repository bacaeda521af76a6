#include "module_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "entity_fields.h"
#include "exception.h"
#include "file_io.h"
#include "gpo_default.h"
#include "index.h"
#include "ostrel.h"
#include "record_salvage.h"
#include "record_stream.h"
#include "session.h"
#include "stream_layout.h"
#include "user.h"

namespace ostrel::pam {

namespace {

constexpr int kUser = DataType::UserData;

// The domain named in the image header at path; Unavailable when there is no readable image.
std::string readDomain(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO must not block
  if (fd < 0) throw Unavailable("cannot open the database " + path + ": " + std::strerror(errno));
  struct stat st;
  AuthHeader header;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ssize_t got = regular ? ::pread(fd, &header, sizeof header, 0) : -1;
  ::close(fd);
  if (!regular) throw Unavailable("the database " + path + " is not a regular file");
  if (got != static_cast<ssize_t>(layout::kHeaderSize) || header.start != 254 ||
      std::memchr(header.domain, '\0', sizeof header.domain) == nullptr)
    throw Unavailable("the database " + path + " is not an ostrel database image");
  return header.domain;
}

// Where damage ends the record stream of the image at path, or 0 when it reads to its end (a
// torn tail, which the next writer cuts, is not damage).
size_t damagedAt(AuthBackend& backend, const std::string& path) {
  AuthBackend::Guard guard(backend, AuthBackend::Shared);
  RecordStream stream(backend);
  while (stream.next()) {
  }
  const size_t stop = std::max(stream.stop(), layout::kHeaderSize), size = backend.end();
  if (stop >= size) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stop;
  auto readAt = [fd](size_t offset, unsigned char* out, size_t len) { return fileio::preadAll(fd, out, len, offset); };
  bool torn = salvage::tornTail(readAt, stop, size);
  ::close(fd);
  return torn ? 0 : stop;
}

}  // namespace

ModuleDatabase::ModuleDatabase(const ModuleOptions& options) : _path(options.db) {
  if (_path.empty()) throw Unavailable("no database: the module line has no db=PATH");
  std::string domain = readDomain(_path);
  if (!options.domain.empty() && options.domain != domain)
    throw Unavailable("the database " + _path + " holds domain '" + domain + "', not '" + options.domain + "'");
  try {
    _backend = std::make_unique<AuthBackend>(0, _path, domain);
    // The library reads the sound records before damage and refuses writes; a login would then
    // take the users behind it for unknown ones, so a damaged image is refused whole.
    if (size_t at = damagedAt(*_backend, _path))
      throw Unavailable("the database " + _path + " is damaged at offset " + std::to_string(at) +
                        " (see ostrel check and ostrel repair)");
  } catch (const Unavailable&) {
    throw;
  } catch (const std::exception& e) {
    throw Unavailable("cannot open the database " + _path + ": " + e.what());
  }
}

std::optional<uuid> ModuleDatabase::findUser(const std::string& name) {
  AuthBackend::Guard guard(*_backend, AuthBackend::Shared);
  RecordIndex& index = _backend->getIndex();
  index.refreshIfStale(*_backend);
  uuid id;
  if (name.empty() || !index.findByName(kUser, "username", name, id)) return std::nullopt;
  return id;
}

std::string ModuleDatabase::storedPassword(const uuid& user) {
  AuthBackend::Guard guard(*_backend, AuthBackend::Shared);
  class UserData data(user);
  size_t position = 280;
  User::info(*_backend, data, position);
  try {
    return fields::getText(kUser, &data, &data.pwhash, "pwhash");
  } catch (const AuthBackendError&) {
    return "";  // no password set
  }
}

void ModuleDatabase::setStoredPassword(const uuid& user, const std::string& stored) {
  AuthBackend::Guard guard(*_backend, AuthBackend::Exclusive);
  class UserData data(user);
  size_t position = 280;
  User::info(*_backend, data, position);
  if (data.Data.type != kUser) throw AuthBackendError("the user was removed meanwhile");
  data.setPwHash(stored);
  User::edit(*_backend, data, position);
}

std::optional<bool> ModuleDatabase::policyResult(const uuid& user, const std::string& policy) {
  uuid id;
  bool known = id.parse(policy) && !id.empty();
  if (!known) {
    AuthBackend::Guard guard(*_backend, AuthBackend::Shared);
    RecordIndex& index = _backend->getIndex();
    index.refreshIfStale(*_backend);
    known = index.findByName(DataType::PolicyData, "gponame", policy, id);
  }
  for (int row = 0; !known && gpo_default[row][0] != nullptr; ++row) {
    if (policy == gpo_default[row][1]) {
      id = uuid(std::string(gpo_default[row][0]));
      known = true;
    }
  }
  if (!known) return std::nullopt;
  std::unique_ptr<SessionData> session(createSessionData(*_backend, uuid(), user));
  std::vector<std::pair<uuid, bool>> results;
  session->getGPOResults(results);
  for (const auto& [gpo, value] : results)
    if (gpo == id) return session->checkGPO(id);
  return std::nullopt;  // an id that names no stored or built-in policy
}

}  // namespace ostrel::pam
