#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cli.h"
#include "entities.h"
#include "halvix.h"

namespace ostrel::cli {

namespace {

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void fail(const std::string& path, const std::string& what) {
  throw CommandError(path + ": " + what + ": " + std::strerror(errno));
}

// The name the import's refusal uses for a record that names an entity.
std::string nameInRecord(json_object* record) {
  json_object* data = nullptr;
  std::vector<unsigned char> bytes;
  if (!json_object_object_get_ex(record, "data", &data) || !halvix::base64::decode(json_object_get_string(data), bytes))
    return "";
  std::string text(bytes.begin(), bytes.end());
  return text.substr(0, text.find('\0'));
}

}  // namespace

void writePrivateFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600 from the start
  if (fd < 0) fail(path, "cannot create");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail(path, "cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail(path, "cannot write");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail(path, "cannot replace");
  }
  int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

Json parseJsonDocument(const std::string& text, const std::string& path) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw CommandError(path + ": malformed JSON: document too large");
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) throw CommandError(path + ": out of memory");
  Json root(json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size())));
  json_tokener_error error = json_tokener_get_error(tokener);
  size_t end = json_tokener_get_parse_end(tokener);
  json_tokener_free(tokener);
  if (error == json_tokener_continue) throw CommandError(path + ": malformed JSON: unexpected end of the document");
  if (error != json_tokener_success || !root) throw CommandError(path + ": malformed JSON: " + json_tokener_error_desc(error));
  if (text.find_first_not_of(" \t\r\n", end) != std::string::npos)
    throw CommandError(path + ": malformed JSON: unexpected text after the document");
  return root;
}

void refuseStoredEntities(AuthBackend& db, json_object* root) {
  json_object* records = nullptr;
  if (!json_object_object_get_ex(root, "records", &records) || !json_object_is_type(records, json_type_array)) return;
  AuthBackend::Guard guard(db, AuthBackend::Shared);
  for (size_t i = 0; i < json_object_array_length(records); ++i) {
    json_object* record = json_object_array_get_idx(records, i);
    json_object *type = nullptr, *field = nullptr, *ruid = nullptr;
    if (!json_object_is_type(record, json_type_object) || !json_object_object_get_ex(record, "type", &type) ||
        !json_object_object_get_ex(record, "fieldname", &field) || !json_object_object_get_ex(record, "ruid", &ruid))
      continue;
    const Kind* kind = kindOf(json_object_get_int(type));
    if (kind == nullptr || std::strcmp(json_object_get_string(field), kind->nameField) != 0) continue;
    uuid id;
    std::string name = nameInRecord(record);
    bool idTaken = id.parse(json_object_get_string(ruid)) && entityExists(db, *kind, id);
    if (idTaken || (!name.empty() && findByName(db, *kind, name)))
      throw CommandError("import: the database already holds " + std::string(kind->noun) + " '" + printable(name) +
                         "' (--force appends the records anyway)");
  }
}

}  // namespace ostrel::cli
