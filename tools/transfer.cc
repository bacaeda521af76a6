/*
 * Writes private files in one step and parses JSON documents in two stages. writePrivateFile
 * writes into a mkstemp file beside the target, syncs it and renames it over the target, then
 * syncs the directory. On each failure the temporary file is removed before the error is thrown.
 * parseJsonDocument runs the strict grammar check first and only then hands the text to
 * parseCheckedJson for json-c's parse.
 */
#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cli.h"
#include "entities.h"
#include "json_syntax.h"

namespace ostrel::cli {

namespace {

// "a/b" gives "a", "b" gives ".", and "/b" gives "/".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// errno is read when this throws, so callers restore it after any cleanup call that may change it.
void fail(const std::string& path, const std::string& what) {
  throw CommandError(path + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

void writePrivateFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  // The temporary file is in the target's directory, so the rename stays on one file system.
  int fd = ::mkstemp(temp.data());  // mode 0600 from the start
  if (fd < 0) fail(path, "cannot create");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail(path, "cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // The sync comes before the rename, so the target never names a file whose bytes are not yet
  // written out; close is checked because it can report a failed write.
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
  // Failing to open or sync the directory is ignored, because the file is already in place by
  // then.
  int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

Json parseJsonDocument(const std::string& text, const std::string& path) {
  // json-c takes an int length, so larger texts are refused before either stage.
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw CommandError(path + ": malformed JSON: document too large");
  size_t offset = 0;
  std::string fault = jsonSyntaxFault(text, offset);
  if (!fault.empty())
    throw CommandError(path + ": malformed JSON: " + fault + " (at byte " + std::to_string(offset) + ")");
  return parseCheckedJson(text, path);
}

Json parseCheckedJson(std::string_view text, const std::string& path) {
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) throw CommandError(path + ": out of memory");
  json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  // The terminating NUL ends a bare number at the top level, which json-c would otherwise wait
  // on; a view is copied to have one.
  const std::string whole(text);
  Json root(json_tokener_parse_ex(tokener, whole.c_str(), static_cast<int>(whole.size() + 1)));
  json_tokener_error error = json_tokener_get_error(tokener);
  // The tokener is freed before any throw, so it is not leaked.
  json_tokener_free(tokener);
  if (error != json_tokener_success || !root) {
    // A top-level null parses to no object at all.
    if (error == json_tokener_success) return root;
    throw CommandError(path + ": malformed JSON: " + json_tokener_error_desc(error));
  }
  return root;
}

}  // namespace ostrel::cli
