// File backend: what it does for the persisted record index beside the database
// (index_file.h): the index's name and trust anchors, its publication under the writer lock,
// its removal by a compaction, and the stream end it vouches for.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

#include "file.h"
#include "file_io.h"
#include "index_file.h"
#include "stream_layout.h"

namespace ostrel {

bool File::ownerAndMode(uid_t& owner, mode_t& mode) {
  struct stat st;
  if (_FileDes < 0 || fileio::fs().fstat(_FileDes, &st) != 0) return false;
  owner = st.st_uid;
  mode = st.st_mode;
  return true;
}

int File::duplicateDescriptor() { return _FileDes < 0 ? -1 : ::fcntl(_FileDes, F_DUPFD_CLOEXEC, 0); }

bool File::publishIndex(const std::function<bool()>& rename, uint64_t revision, uint64_t size) {
  if (_FileDes < 0 || _readOnly) return false;
  // Under the writer lock no commit and no compaction runs, so the image is still the one the
  // file describes when its revision and size are; a compaction that comes later removes the
  // file before its own commit point. Never waited for: a writer at work (of this process too)
  // means the index is already behind.
  const int fd = fileio::fs().open(_lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool published = false;
  if (fileio::fs().flock(fd, LOCK_EX | LOCK_NB) == 0) {
    bool journalClean = false;
    try {
      journalClean = !inspectJournal().needsReplay;
    } catch (const std::exception&) {
    }
    unsigned char stamp[layout::kStampBytes];
    struct stat st;
    if (fileio::fs().fstat(_FileDes, &st) == 0 && static_cast<uint64_t>(st.st_size) == size &&
        fileio::preadAll(_FileDes, stamp, sizeof stamp, layout::kApplyMarkOffset) &&
        layout::stampOf(stamp) == static_cast<uint64_t>(revision) << 1 && journalClean) {
      published = rename();
      if (published) syncDirectory();
    }
    fileio::fs().flock(fd, LOCK_UN);
  }
  fileio::fs().close(fd);
  return published;
}

void File::removeIndexFile() {
  // Before the compaction's commit point: a crash after it must not leave an index of the
  // image as it was before.
  if (fileio::fs().unlink(indexPath().c_str()) == 0) syncDirectory();
}

size_t File::indexedSoundEnd(size_t size, size_t revision) {
  uid_t owner;
  mode_t mode;
  if (!ownerAndMode(owner, mode)) return 0;
  auto readFile = [this](uint64_t offset, unsigned char* out, size_t len) { return fileio::preadAll(_FileDes, out, len, offset); };
  return static_cast<size_t>(IndexFile::trustedEnd(indexPath(), owner, mode, imageIdentity(), revision, size, readFile));
}

}  // namespace ostrel
