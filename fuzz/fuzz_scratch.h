#pragma once
// Scratch files for the fuzz targets that open a database the way a program does: one private
// directory per process (under /dev/shm when there is one, so that no input touches a disk),
// holding the database of the input being run and its lock file and journal, removed again
// (with the directory) after each input. Shared by the libFuzzer targets and the test that
// replays their corpora.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_scratch {

// A name of this process's own, picked once; the directory exists only while an input runs, so
// that a run leaves nothing behind (an input that crashed the process leaves its files).
inline const std::string& directory() {
  static const std::string dir = [] {
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/ostrel-fuzz-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// The database path of the input being run; its directory is made when missing.
inline std::string database() {
  ::mkdir(directory().c_str(), 0700);
  return directory() + "/image";
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

// Removes the database, whatever the library made beside it, and the directory.
inline void clear() {
  const std::string path = directory() + "/image";
  for (const char* suffix : {"", ".lock", "-journal", "-index"}) std::remove((path + suffix).c_str());
  ::rmdir(directory().c_str());
}

}  // namespace fuzz_scratch
