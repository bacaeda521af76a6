#pragma once
// Helpers of the entity tests: a database file in a fresh temporary folder, fixed ids, whole
// file reads, hostile records written below the entity layer, and standard error capture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "ostrel.h"

namespace ostrel::testing_support {

// A file database in its own temporary folder; the folder is removed with the object.
class TempDatabase {
 public:
  TempDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-entity-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/domain.db";
    backend_ = std::make_unique<AuthBackend>(0, path_, "example.org");
  }
  ~TempDatabase() {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  AuthBackend& backend() { return *backend_; }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // A second database file in the same folder.
  std::string sibling(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<unsigned char> bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<AuthBackend> backend_;
};

inline uuid fixedId(unsigned char seed) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed * 17 + i + 1);
  return uuid(bytes);
}

// Stores one raw field record for id and kind, bypassing the data classes: how a damaged or
// foreign image looks to them.
inline void storeRawField(AuthBackend& backend, const uuid& id, int type, int storage, const char* field,
                          const std::vector<unsigned char>& value) {
  AuthData rec(id);
  AuthData::Record* binding = nullptr;
  setAuthData<unsigned char>(type, storage, &rec, &binding, field, value.data(), value.size());
  backend.createRecord(rec, type);
}

// Runs body and returns what it wrote to standard error.
template <class Body>
std::string stderrOf(Body body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

// Runs body, which must throw AuthBackendError, and returns its message.
template <class Body>
std::string errorOf(Body body) {
  try {
    body();
  } catch (const AuthBackendError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no AuthBackendError thrown";
  return "";
}

}  // namespace ostrel::testing_support
