#pragma once
// The fault-playing file systems of the file backend's crash and power-loss tests, put in place
// through its file system seam (file_io.h): CrashingFileSystem counts the calls and ends the
// process at the N-th one (a write is cut in half there first); PowerLossFileSystem also keeps,
// per file, what was written since its last sync and, at the crash, leaves on disk what a power
// loss may leave (see file_fault_testing.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend.h"
#include "data.h"
#include "file.h"
#include "file_io.h"
#include "file_test_hooks.h"
#include "import.h"
#include "index.h"
#include "ostrel.h"
#include "record_store_testing.h"

namespace ostrel::testing_support {

// Exit status of a child that ended itself at its crash point.
constexpr int kCrashedExit = 77;

class CrashingFileSystem : public fileio::FileSystem {
 public:
  // Ends the process at call crashAt (counted from 1); 0: never.
  explicit CrashingFileSystem(uint64_t crashAt) : _crashAt(crashAt) {}

  uint64_t calls() const { return _calls; }
  // What the crash leaves behind, then the end of the process.
  [[noreturn]] void crash() {
    beforeCrash();
    _exit(kCrashedExit);
  }

  int open(const char* path, int flags, mode_t mode) override {
    tick();
    struct stat st;
    const bool created = (flags & O_CREAT) != 0 && ::lstat(path, &st) != 0;
    int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0) opened(fd, path, created);
    return fd;
  }
  int close(int fd) override {
    tick();
    closed(fd);
    return FileSystem::close(fd);
  }
  ssize_t pread(int fd, void* bytes, size_t len, off_t offset) override {
    tick();
    return FileSystem::pread(fd, bytes, len, offset);
  }
  ssize_t pwrite(int fd, const void* bytes, size_t len, off_t offset) override {
    if (++_calls == _crashAt) {
      // The process dies in the middle of the write: half of it reached the file.
      if (len / 2 > 0 && FileSystem::pwrite(fd, bytes, len / 2, offset) > 0) wrote(fd, offset, len / 2);
      crash();
    }
    ssize_t n = FileSystem::pwrite(fd, bytes, len, offset);
    if (n > 0) wrote(fd, offset, static_cast<size_t>(n));
    return n;
  }
  ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) override {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    if (++_calls == _crashAt) {
      std::vector<iovec> half;
      for (int i = 0, left = 0; i < count; ++i) {
        size_t room = total / 2 - static_cast<size_t>(left);
        if (room == 0) break;
        half.push_back({pieces[i].iov_base, std::min(room, pieces[i].iov_len)});
        left += static_cast<int>(half.back().iov_len);
      }
      if (!half.empty()) {
        ssize_t n = FileSystem::pwritev(fd, half.data(), static_cast<int>(half.size()), offset);
        if (n > 0) wrote(fd, offset, static_cast<size_t>(n));
      }
      crash();
    }
    ssize_t n = FileSystem::pwritev(fd, pieces, count, offset);
    if (n > 0) wrote(fd, offset, static_cast<size_t>(n));
    return n;
  }
  // Syncs are counted, not made: a crashed process leaves the page cache to the kernel, and
  // what a power loss keeps is decided by PowerLossFileSystem.
  int fdatasync(int fd) override {
    tick();
    synced(fd);
    return 0;
  }
  int fsync(int fd) override {
    tick();
    synced(fd);
    return 0;
  }
  int ftruncate(int fd, off_t size) override {
    tick();
    int rc = FileSystem::ftruncate(fd, size);
    if (rc == 0) resized(fd);
    return rc;
  }
  int unlink(const char* path) override {
    tick();
    unlinking(path);
    return FileSystem::unlink(path);
  }
  int rename(const char* from, const char* to) override {
    tick();
    renaming(from, to);
    return FileSystem::rename(from, to);
  }
  int fstat(int fd, struct stat* st) override {
    tick();
    return FileSystem::fstat(fd, st);
  }
  int statx(int fd, unsigned int mask, struct statx* sx) override {
    tick();
    return FileSystem::statx(fd, mask, sx);
  }
  int fchmod(int fd, mode_t mode) override {
    tick();
    return FileSystem::fchmod(fd, mode);
  }
  int flock(int fd, int operation) override {
    tick();
    return FileSystem::flock(fd, operation);
  }
  int getFlags(int fd) override {
    tick();
    return FileSystem::getFlags(fd);
  }
  int setFlags(int fd, int flags) override {
    tick();
    return FileSystem::setFlags(fd, flags);
  }

 protected:
  virtual void opened(int, const char*, bool) {}
  virtual void closed(int) {}
  virtual void wrote(int, off_t, size_t) {}
  virtual void resized(int) {}
  virtual void synced(int) {}
  virtual void unlinking(const char*) {}
  virtual void renaming(const char*, const char*) {}
  virtual void beforeCrash() {}

 private:
  void tick() {
    if (++_calls == _crashAt) crash();
  }
  uint64_t _crashAt;
  uint64_t _calls = 0;
};

// What a power loss leaves, for the files under one directory.
class PowerLossFileSystem : public CrashingFileSystem {
 public:
  static constexpr size_t kSector = 512;

  PowerLossFileSystem(uint64_t crashAt, uint64_t seed, std::string root)
      : CrashingFileSystem(crashAt), _random(seed), _root(std::move(root)) {
    char* real = ::realpath(_root.c_str(), nullptr);
    _realRoot = real != nullptr ? real : _root;
    std::free(real);
  }

 protected:
  void opened(int fd, const char* path, bool created) override {
    if (std::string(path).rfind(_root, 0) != 0 && std::string(path).rfind(_realRoot, 0) != 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    Key key{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode)) {
      _dirs[fd] = key;
      return;
    }
    _fds[fd] = key;
    if (_files.count(key) != 0) return;
    Tracked& file = _files[key];
    file.path = path;
    file.nameDurable = !created;
    file.durable = created ? Bytes() : contentOf(fd);
    std::string parent = file.path.substr(0, file.path.find_last_of('/'));
    if (::stat(parent.c_str(), &st) == 0) file.parent = Key{st.st_dev, st.st_ino};
  }
  void closed(int fd) override {
    _fds.erase(fd);
    _dirs.erase(fd);
  }
  void wrote(int fd, off_t offset, size_t len) override {
    Tracked* file = trackedBy(fd);
    if (file == nullptr || len == 0) return;
    for (size_t s = static_cast<size_t>(offset) / kSector; s <= (static_cast<size_t>(offset) + len - 1) / kSector; ++s)
      file->versions[s].push_back(sectorOf(fd, s));
    file->sizes.push_back(sizeOf(fd));
  }
  void resized(int fd) override {
    Tracked* file = trackedBy(fd);
    if (file == nullptr) return;
    size_t size = sizeOf(fd);
    file->sizes.push_back(size);
    if (size % kSector != 0) file->versions[size / kSector].push_back(sectorOf(fd, size / kSector));
  }
  void synced(int fd) override {
    if (auto dir = _dirs.find(fd); dir != _dirs.end()) {
      for (auto& [key, file] : _files)
        if (file.parent == dir->second) {
          file.nameDurable = true;
          file.unlinkDurable = file.unlinked;
        }
      return;
    }
    Tracked* file = trackedBy(fd);
    if (file == nullptr) return;
    file->durable = contentOf(fd);
    file->versions.clear();
    file->sizes.clear();
  }
  void unlinking(const char* path) override {
    struct stat st;
    if (::lstat(path, &st) != 0) return;
    auto it = _files.find(Key{st.st_dev, st.st_ino});
    if (it != _files.end()) it->second.unlinked = true;
  }
  // A rename is durable once its directory is synced; until then the power loss keeps it or
  // puts the file it replaced back.
  void renaming(const char* from, const char* to) override {
    struct stat st;
    if (::lstat(from, &st) != 0) return;
    auto moved = _files.find(Key{st.st_dev, st.st_ino});
    if (moved == _files.end()) return;
    if (::lstat(to, &st) == 0) {
      Key replacedKey{st.st_dev, st.st_ino};
      if (_files.count(replacedKey) == 0) {
        Tracked& old = _files[replacedKey];
        old.path = to;
        old.parent = moved->second.parent;
        old.durable = readFile(to);
      }
      _files[replacedKey].unlinked = true;
      _files[replacedKey].unlinkDurable = false;
      moved->second.replaced = replacedKey;
      moved->second.replaces = true;
    }
    moved->second.renamedFrom = from;
    moved->second.path = to;
    moved->second.nameDurable = false;
  }
  void beforeCrash() override {
    for (auto& [key, file] : _files) {
      if (file.renamedFrom.empty() || file.nameDurable || coin(2) == 0) continue;
      // The rename is lost: the file is back under its old name, the one it replaced in place.
      ::rename(file.path.c_str(), file.renamedFrom.c_str());
      file.path = file.renamedFrom;
      if (file.replaces) _files[file.replaced].unlinked = false;
    }
    for (auto& [key, file] : _files) {
      bool exists = file.unlinked ? (!file.unlinkDurable && coin(2) == 0) : (file.nameDurable || coin(2) == 0);
      if (!exists) {
        if (!file.unlinked) ::unlink(file.path.c_str());
        continue;
      }
      std::vector<size_t> sizes = file.sizes;
      sizes.push_back(file.durable.size());
      const size_t size = sizes[coin(sizes.size())];
      Bytes out(size, 0);
      for (size_t s = 0; s * kSector < size; ++s) {
        Bytes old(kSector, 0);
        if (s * kSector < file.durable.size())
          std::copy(file.durable.begin() + s * kSector, file.durable.begin() + std::min(file.durable.size(), (s + 1) * kSector), old.begin());
        Bytes sector = old;
        auto written = file.versions.find(s);
        if (written != file.versions.end()) {
          const std::vector<Bytes>& versions = written->second;
          // Mostly the last version; sometimes one that a later write replaced.
          Bytes chosen = coin(2) == 0 ? versions.back() : versions[coin(versions.size())];
          chosen.resize(kSector, 0);
          switch (coin(3)) {
            case 0:  // the old bytes
              break;
            case 1:  // the new bytes
              sector = chosen;
              break;
            default: {  // torn: the new bytes up to a cut, the old ones after it
              size_t cut = 1 + coin(kSector - 1);
              std::copy(chosen.begin(), chosen.begin() + cut, sector.begin());
            }
          }
        }
        std::copy(sector.begin(), sector.begin() + std::min(kSector, size - s * kSector), out.begin() + s * kSector);
      }
      writeFile(file.path, out);
    }
  }

 private:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct Tracked {
    std::string path;
    Key parent;
    Bytes durable;               // the content as of the last sync
    bool nameDurable = true;     // its directory entry survives a power loss
    bool unlinked = false;
    bool unlinkDurable = false;  // its removal survives a power loss
    std::map<size_t, std::vector<Bytes>> versions;  // sector -> contents written since the sync
    std::vector<size_t> sizes;                      // sizes it had since the sync
    std::string renamedFrom;                        // its name before a rename not yet durable
    bool replaces = false;                          // the rename replaced another file ...
    Key replaced;                                   // ... this one
  };

  Tracked* trackedBy(int fd) {
    auto it = _fds.find(fd);
    return it == _fds.end() ? nullptr : &_files[it->second];
  }
  static size_t sizeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  static Bytes contentOf(int fd) {
    Bytes out(sizeOf(fd));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
  static Bytes sectorOf(int fd, size_t s) {
    Bytes out(kSector);
    ssize_t n = ::pread(fd, out.data(), kSector, static_cast<off_t>(s * kSector));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  size_t coin(size_t sides) { return static_cast<size_t>(_random() % sides); }

  std::mt19937_64 _random;
  std::string _root;
  std::string _realRoot;  // the same directory, as the backend names its journal's
  std::map<Key, Tracked> _files;
  std::map<int, Key> _fds;
  std::map<int, Key> _dirs;
};

}  // namespace ostrel::testing_support
