/*
 * Checks and salvages image files. checkImage walks the records through RecordStream under a
 * shared guard. It sorts each record into live or blanked and tests it against the shapes that
 * liveFault and blankedFault accept, then counts the entities that have a name record. When the
 * stream stops short of the image's end, it reads the raw file through ReadOnlyFile to tell a torn
 * tail from damage. repairImage reads the source file directly and copies each whole live record
 * behind a copy of the header into a NewImageFile, which deletes its file unless finish() runs.
 */
#include "image_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "cli.h"
#include "entities.h"
#include "file_io.h"
#include "ostrel.h"
#include "record_salvage.h"
#include "record_stream.h"
#include "stream_layout.h"

namespace ostrel::cli {

namespace {

// The field that names an entity of the kind; the index knows only entities that have one.
const char* nameFieldOf(int type) {
  const Kind* kind = kindOf(type);
  return kind ? kind->nameField : nullptr;
}

// An empty range counts as all zero, so an empty value passes.
bool allZero(const void* bytes, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  return std::all_of(p, p + len, [](unsigned char b) { return b == 0; });
}

// Why a blanked record is not what blanking leaves, or "" when it is.
std::string blankedFault(const AuthData::Record& rec, const std::vector<unsigned char>& value) {
  // Blanking leaves only zeros. The header fields are tested before the value, so a record wrong
  // in both is reported for its header.
  if (!allZero(rec.ruid, sizeof rec.ruid) || rec.storage != 0 || !allZero(rec.fieldname, sizeof rec.fieldname))
    return "blanked record keeps its header fields";
  if (!allZero(value.data(), value.size())) return "blanked record keeps value bytes";
  return "";
}

// Why a live record is not one the library writes, or "" when it is.
std::string liveFault(const AuthData::Record& rec, const std::vector<unsigned char>& value) {
  // The kind is tested first; checkImage calls nameFieldOf for a record only after this returns
  // "", so it never passes a null field name on.
  if (nameFieldOf(rec.type) == nullptr) return "unknown entity kind " + std::to_string(rec.type);
  size_t nameLength = strnlen(rec.fieldname, sizeof rec.fieldname);
  // strnlen returning the whole array size means no byte of the array is NUL.
  if (nameLength == sizeof rec.fieldname) return "field name without its terminating NUL";
  if (nameLength == 0) return "live record without a field name";
  switch (rec.storage) {
    case TextStorage:
      // An empty text value passes; "ab\0" passes, "ab" does not.
      if (!value.empty() && value.back() != 0) return "text value without its terminating NUL";
      return "";
    case BinaryStorage:
      return "";
    case IntStorage:
      if (value.size() != 4) return "integer value of " + std::to_string(value.size()) + " bytes";
      return "";
    case BoolStorage:
      // A single byte 2 fails here, as does a two-byte value.
      if (value.size() != 1 || value[0] > 1) return "boolean value that is not one byte 0 or 1";
      return "";
    default:
      return "unknown storage type " + std::to_string(rec.storage);
  }
}

// The image file read directly, for what the library's reading rule does not look at.
class ReadOnlyFile {
 public:
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat can refuse it.
  explicit ReadOnlyFile(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (_fd < 0) throw CommandError(path + ": " + std::strerror(errno));
    struct stat st;
    // The constructor closes the descriptor itself, because a throwing constructor never runs the
    // destructor.
    if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(_fd);
      throw CommandError(path + ": not a database file");
    }
    // The size is taken once, at open; bytes appended later are not seen.
    _size = static_cast<size_t>(st.st_size);
  }
  ~ReadOnlyFile() { ::close(_fd); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  size_t size() const { return _size; }
  bool read(size_t offset, unsigned char* out, size_t len) const { return fileio::preadAll(_fd, out, len, offset); }
  // The lambda captures this, so the reader must not outlive the file.
  salvage::ReadAt reader() const {
    return [this](size_t offset, unsigned char* out, size_t len) { return read(offset, out, len); };
  }

 private:
  int _fd;
  size_t _size = 0;
};

// Writes the new image of a repair through a buffer; the file is made exclusively.
class NewImageFile {
 public:
  explicit NewImageFile(const std::string& path) : _path(path) {
    // O_EXCL makes the open fail when the path exists, so no file is overwritten.
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (_fd < 0) throw CommandError(path + ": " + std::strerror(errno));
  }
  ~NewImageFile() {
    if (_fd >= 0) {
      ::close(_fd);
      ::unlink(_path.c_str());  // not finished: no half image is left behind
    }
  }
  NewImageFile(const NewImageFile&) = delete;
  NewImageFile& operator=(const NewImageFile&) = delete;

  void append(const unsigned char* bytes, size_t len) {
    _buffer.insert(_buffer.end(), bytes, bytes + len);
    _written += len;
    // The buffer is written out once it holds 1 MiB (1048576 bytes) or more.
    if (_buffer.size() >= (1u << 20)) flush();
  }
  size_t written() const { return _written; }
  void finish() {
    flush();
    // Setting _fd to -1 only after a successful fsync and close is what stops the destructor from
    // unlinking the image.
    if (::fsync(_fd) != 0 || ::close(_fd) != 0) fail();
    _fd = -1;
  }

 private:
  void flush() {
    // _written includes the buffered bytes, so the buffer starts at _written minus its size. For
    // example, with 3 MiB appended and 1 MiB buffered, the buffer is written at offset 2 MiB.
    if (!fileio::pwriteAll(_fd, _buffer.data(), _buffer.size(), _written - _buffer.size())) fail();
    _buffer.clear();
  }
  // When errno is 0, EIO is reported instead.
  [[noreturn]] void fail() { throw CommandError(_path + ": " + std::strerror(errno ? errno : EIO)); }

  std::string _path;
  int _fd = -1;
  std::vector<unsigned char> _buffer;
  size_t _written = 0;
};

}  // namespace

std::string liveRecordFault(const AuthData::Record& rec, const std::vector<unsigned char>& value) {
  return liveFault(rec, value);
}

RepairReport repairImage(const std::string& from, const std::string& to) {
  ReadOnlyFile in(from);
  RepairReport report;
  report.sizeBefore = in.size();
  AuthHeader header;
  // Only an image at least a header long, whose header reads whole and carries start marker 254,
  // is repaired.
  if (in.size() < layout::kHeaderSize || !in.read(0, reinterpret_cast<unsigned char*>(&header), sizeof header) ||
      header.start != 254)
    throw CommandError(from + ": not an ostrel database image");
  header.Revesion += 1;  // an index built on the damaged image must not take this one for it
  // A writer that died while applying left its mark; the new file has no commit in progress.
  reinterpret_cast<unsigned char*>(&header)[layout::kApplyMarkOffset] = 0;
  NewImageFile out(to);
  out.append(reinterpret_cast<const unsigned char*>(&header), sizeof header);
  const size_t size = in.size();
  size_t pos = layout::kHeaderSize;
  unsigned char rec[layout::kRecordHeaderSize];
  std::vector<unsigned char> value;
  auto skip = [&](size_t at, size_t until) {
    report.skipped.push_back({at, until - at});
    report.skippedBytes += until - at;
  };
  while (pos < size) {
    size_t next = 0;
    // A record is whole only when a full record header remains, reads, looks plausible and
    // nextRecord places its end within the file.
    bool whole = size - pos >= sizeof rec && in.read(pos, rec, sizeof rec) && salvage::plausibleRecordHeader(rec) &&
                 layout::nextRecord(pos, rec, size, next);
    if (!whole) {
      // The search starts one byte on, so the same position is not tried again, and the passed
      // range is recorded.
      size_t resume = salvage::findRecordHeader(in.reader(), pos + 1, size);
      skip(pos, resume);
      pos = resume;
      continue;
    }
    int32_t type;
    std::memcpy(&type, rec + layout::kTypeOffset, 4);
    // Blanked records are counted and left out of the new image.
    if (type == EmptyData) {
      ++report.blanked;
    } else {
      // The value spans from the end of the record header to the start of the next record.
      value.resize(next - pos - sizeof rec);
      if (!in.read(pos + sizeof rec, value.data(), value.size())) throw CommandError(from + ": could not read file");
      // Only the pointer slot is zeroed in the copy; the rest of the record header goes out as
      // read.
      std::memset(rec + layout::kPointerSlotOffset, 0, 8);
      out.append(rec, sizeof rec);
      out.append(value.data(), value.size());
      ++report.kept;
    }
    pos = next;
  }
  // Taken before finish(), from the bytes appended, buffered ones included.
  report.sizeAfter = out.written();
  out.finish();
  return report;
}

ImageReport checkImage(AuthBackend& db) {
  ImageReport report;
  // The shared guard is held for the whole walk, tail check included.
  AuthBackend::Guard guard(db, AuthBackend::Shared);
  report.size = db.end();
  report.revision = db.getRevesion();
  // Both sets are keyed by kind and id. seen holds every entity with a sound live record, and
  // named holds those among them with a name field.
  std::set<std::pair<int, uuid>> seen, named;
  RecordStream stream(db);
  std::vector<unsigned char> value;
  while (stream.next()) {
    const AuthData::Record& rec = stream.header();
    ++report.records;
    value.clear();
    stream.readValue(value);
    std::string fault;
    // The marker is judged first; a record with another marker is not counted as live or blanked.
    if (rec.start != 254) {
      fault = "record marker is " + std::to_string(rec.start) + ", not 254";
    } else if (rec.type == EmptyData) {
      ++report.blanked;
      fault = blankedFault(rec, value);
    } else {
      ++report.live;
      fault = liveFault(rec, value);
      if (fault.empty()) {
        std::pair<int, uuid> entity(rec.type, uuid(rec.ruid));
        seen.insert(entity);
        if (stream.hasFieldName(nameFieldOf(rec.type))) named.insert(entity);
      }
    }
    if (fault.empty()) continue;
    // Only the first kMaxFaults faults are listed, while corruptCount counts all of them: 150
    // faults give 100 entries and a count of 150.
    if (report.corrupt.size() < ImageReport::kMaxFaults) report.corrupt.push_back({stream.offset(), fault});
    ++report.corruptCount;
  }
  // The stop never counts below the header, so an image holding only its header has no tail.
  size_t stop = std::max(stream.stop(), layout::kHeaderSize);
  if (stop < report.size) {
    report.tailOffset = stop;
    report.tailBytes = report.size - stop;
    ReadOnlyFile file(db.getOptions());
    // The tail is read from the raw file. Anything that salvage::tornTail does not call torn
    // counts as damage.
    report.tornTail = salvage::tornTail(file.reader(), stop, report.size);
    report.damaged = !report.tornTail;
  }
  // An entity with live fields but no name record counts as unnamed; one with a name counts under
  // its kind.
  for (const auto& entity : seen) {
    if (named.count(entity))
      ++report.entities[entity.first];
    else
      ++report.unnamed;
  }
  return report;
}

}  // namespace ostrel::cli
