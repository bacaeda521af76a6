#pragma once
// Helpers of the record store tests: a temporary directory per test, byte-level access to files,
// an image builder that lays headers and records out byte by byte (independently of the
// library's own encoder), an independent parser of the record stream, and entity builders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "backend.h"
#include "file_test_hooks.h"
#include "ostrel.h"

namespace ostrel {
// Lets GoogleTest print ids as text in failure messages.
inline void PrintTo(const uuid& id, std::ostream* os) { *os << id.c_str(); }
}  // namespace ostrel

namespace ostrel::testing_support {

using Bytes = std::vector<unsigned char>;

constexpr size_t kHeader = 280;
constexpr size_t kRecord = 312;

// A front on the same file as another process has it: with an index of its own (the fronts of
// one file in a process share one otherwise). Give it another spelling of the path than the
// process's other fronts, as "DIR//domain.db".
class FrontOfAnotherProcess : public AuthBackend {
 public:
  FrontOfAnotherProcess(const std::string& path, const std::string& domain) try
      : AuthBackend(ownIndex(), path, domain) {
    testhooks::indexPerPathSpelling = false;
  } catch (...) {
    testhooks::indexPerPathSpelling = false;
  }

 private:
  static int ownIndex() {
    testhooks::indexPerPathSpelling = true;
    return 0;  // the file backend
  }
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-rs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _dir = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken the write bit away from a sub-directory.
    for (auto& entry : std::filesystem::recursive_directory_iterator(_dir, ignored))
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) ::chmod(entry.path().c_str(), 0700);
    std::filesystem::remove_all(_dir, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return _dir; }
  std::string path(const std::string& name) const { return _dir + "/" + name; }

 private:
  std::string _dir;
};

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void patchFile(const std::string& path, size_t offset, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline void cutFile(const std::string& path, size_t size) { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0); }

inline bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t permissionsOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whether another open file description could take the advisory lock on path right now.
inline bool lockFileIsHeld(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

inline uint64_t u64At(const Bytes& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, &bytes.at(offset + 7) - 7, 8);
  return value;
}

inline int32_t i32At(const Bytes& bytes, size_t offset) {
  int32_t value = 0;
  std::memcpy(&value, &bytes.at(offset + 3) - 3, 4);
  return value;
}

inline Bytes le64(uint64_t value) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  return out;
}

// A text value as the library stores it: the characters and one NUL.
inline Bytes text(const std::string& s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline uuid idFrom(unsigned char seed) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed * 17 + i + 1);
  return uuid(bytes);
}

// The message of the AuthBackendError that action throws, or "(no error)".
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const AuthBackendError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- Image builder: every byte placed by hand, little-endian ----

inline Bytes imageHeader(const std::string& domain, uint64_t version = 1, uint64_t revision = 0) {
  Bytes out(kHeader, 0);
  out[0] = 0xFE;
  std::memcpy(&out[4], domain.data(), std::min<size_t>(domain.size(), 254));
  std::memcpy(&out[264], le64(version).data(), 8);
  std::memcpy(&out[272], le64(revision).data(), 8);
  return out;
}

// Appends a 312-byte record header with a raw field name (up to 255 bytes, no NUL added when
// it fills them) and the given datasize; returns its offset.
inline size_t appendRecordHeader(Bytes& image, const unsigned char* ruid, int32_t type, int32_t storage,
                                 const std::string& rawName, uint64_t datasize) {
  size_t at = image.size();
  image.resize(at + kRecord, 0);
  image[at] = 0xFE;
  std::memcpy(&image[at + 4], ruid, 16);
  std::memcpy(&image[at + 20], &type, 4);
  std::memcpy(&image[at + 24], &storage, 4);
  std::memcpy(&image[at + 28], rawName.data(), std::min<size_t>(rawName.size(), 255));
  std::memcpy(&image[at + 288], le64(datasize).data(), 8);
  return at;
}

inline size_t appendRecord(Bytes& image, const uuid& id, int32_t type, int32_t storage, const std::string& name,
                           const Bytes& value) {
  size_t at = appendRecordHeader(image, id.data(), type, storage, name, value.size());
  image.insert(image.end(), value.begin(), value.end());
  return at;
}

// A blanked record of the given value length, as edit and delete leave it.
inline size_t appendBlank(Bytes& image, uint64_t datasize) {
  unsigned char nil[16] = {};
  size_t at = appendRecordHeader(image, nil, 0, 0, "", datasize);
  image.resize(image.size() + datasize, 0);
  return at;
}

// ---- Independent parser of the record stream (the reading rule) ----

struct ParsedRecord {
  size_t offset;
  Bytes header;  // the 312 bytes
  Bytes value;
  int32_t type() const { return i32At(header, 20); }
  int32_t storage() const { return i32At(header, 24); }
  uint64_t datasize() const { return u64At(header, 288); }
  std::string name() const { return std::string(reinterpret_cast<const char*>(&header[28]), strnlen(reinterpret_cast<const char*>(&header[28]), 255)); }
  bool owner(const uuid& id) const { return std::memcmp(&header[4], id.data(), 16) == 0; }
  bool isBlank() const {
    Bytes zeroId(16, 0), zeroName(255, 0);
    return type() == 0 && storage() == 0 && i32At(header, 0) == 254 &&
           std::equal(zeroId.begin(), zeroId.end(), header.begin() + 4) &&
           std::equal(zeroName.begin(), zeroName.end(), header.begin() + 28) &&
           std::all_of(value.begin(), value.end(), [](unsigned char b) { return b == 0; });
  }
};

inline std::vector<ParsedRecord> parseImage(const Bytes& image, size_t* stop = nullptr) {
  std::vector<ParsedRecord> out;
  size_t pos = kHeader;
  while (pos + kRecord <= image.size()) {
    uint64_t size = u64At(image, pos + 288);
    size_t after = pos + kRecord;
    if (size > image.size() - after) break;
    ParsedRecord rec{pos, Bytes(image.begin() + pos, image.begin() + after),
                     Bytes(image.begin() + after, image.begin() + after + size)};
    out.push_back(std::move(rec));
    pos = after + size;
  }
  if (stop != nullptr) *stop = pos;
  return out;
}

// ---- Entities in memory ----

struct Field {
  const char* name;
  int storage;
  Bytes value;
};

inline void setFields(AuthData& rec, int type, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    AuthData::Record* binding = nullptr;
    setAuthData<unsigned char>(type, f.storage, &rec, &binding, f.name, f.value.data(), f.value.size());
  }
}

// Creates an entity of the given kind through the front.
inline void createEntity(AuthBackend& front, const uuid& id, int type, std::initializer_list<Field> fields) {
  AuthData rec(id);
  setFields(rec, type, fields);
  front.createRecord(rec, type);
}

inline void createUser(AuthBackend& front, const uuid& id, const std::string& name) {
  createEntity(front, id, UserData, {{"username", TextStorage, text(name)}});
}

// Deletes and returns what the deletion wrote to standard output (nothing, ever).
inline std::string deleteQuietly(AuthBackend& front, const uuid& id, int type) {
  testing::internal::CaptureStdout();
  try {
    front.delRecord(id, type);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// One node of a chain as plain values, for comparing chains.
struct ChainEntry {
  Bytes header;  // the 312 record bytes with the value pointer slot zeroed
  Bytes value;
  bool operator==(const ChainEntry& other) const { return header == other.header && value == other.value; }
};

inline std::ostream& operator<<(std::ostream& os, const ChainEntry& e) {
  std::string name(reinterpret_cast<const char*>(&e.header[28]), strnlen(reinterpret_cast<const char*>(&e.header[28]), 255));
  return os << "{type " << i32At(e.header, 20) << ", \"" << name << "\", " << e.value.size() << " bytes}";
}

inline std::vector<ChainEntry> chainOf(const AuthData& head) {
  std::vector<ChainEntry> out;
  for (const AuthData* node = &head; node != nullptr; node = node->next()) {
    ChainEntry e;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&node->Data);
    e.header.assign(raw, raw + kRecord);
    std::fill(e.header.begin() + 296, e.header.begin() + 304, 0);
    std::fill(e.header.begin() + 283, e.header.begin() + 288, 0);  // padding before datasize: no data
    if (node->Data.data != nullptr) e.value.assign(node->Data.data, node->Data.data + node->Data.datasize);
    out.push_back(std::move(e));
  }
  return out;
}

inline size_t chainLength(const AuthData& head) {
  size_t n = 0;
  for (const AuthData* node = &head; node != nullptr; node = node->next()) ++n;
  return n;
}

inline std::string valueText(const AuthData::Record& rec) {
  return rec.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(rec.data), strnlen(reinterpret_cast<const char*>(rec.data), rec.datasize));
}

// A fixture with its own directory and the path of a database in it.
class RecordStoreTest : public ::testing::Test {
 protected:
  TempDir _tmp;
  std::string _db = _tmp.path("domain.db");
};

}  // namespace ostrel::testing_support
