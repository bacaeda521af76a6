#pragma once
// Helpers of the entity tests: a database in a fresh temporary folder (a file, or a
// cluster-backed domain on the test program's three-node cluster), fixed ids, whole image reads,
// hostile records written below the entity layer, and standard error capture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "cluster_backend_testing.h"
#include "ostrel.h"

namespace ostrel::testing_support {

// Where a test's database lives: the tests that hold for any backend run over both.
enum class Storage { File, Cluster };

inline std::string storageName(const ::testing::TestParamInfo<Storage>& info) {
  return info.param == Storage::File ? "File" : "Cluster";
}
#define OSTREL_EVERY_STORAGE ::testing::Values(Storage::File, Storage::Cluster), storageName

// A database in its own temporary folder, removed with the object: a file, or a cluster-backed
// domain of its own (g_Cluster then names the test cluster's first node).
class TempDatabase {
 public:
  explicit TempDatabase(Storage storage = Storage::File) : storage_(storage) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-entity-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/domain.db";
    if (storage_ == Storage::Cluster) {
      g_Cluster = &cluster_backend_test::sharedCluster()[0];
      domain_ = cluster_backend_test::uniqueDomain("entity");
      backend_ = std::make_unique<AuthBackend>(2, "", domain_);
    } else {
      backend_ = std::make_unique<AuthBackend>(0, path_, "example.org");
    }
  }
  Storage storage() const { return storage_; }
  // A second front on the same database, with an implementation of its own.
  std::unique_ptr<AuthBackend> reopen() const {
    if (storage_ == Storage::File) return std::make_unique<AuthBackend>(0, path_, "example.org");
    return std::make_unique<AuthBackend>(2, "", domain_);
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

  // The stored image: the file, or the image of the domain's manifest in the cluster.
  std::vector<unsigned char> bytes() const {
    if (storage_ == Storage::Cluster) {
      std::vector<unsigned char> image;
      const std::vector<unsigned char> m = g_Cluster->getReadClient()->retrieve(manifest::domainGroupId(domain_));
      manifest::decode(m, image);
      return image;
    }
    std::ifstream in(path_, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Storage storage_;
  std::string domain_;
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

// Runs body and returns what it wrote to standard error, without the cluster backend's trace
// lines (which every section of a cluster-backed domain writes).
template <class Body>
std::string stderrOf(Body body) {
  ::testing::internal::CaptureStderr();
  body();
  const std::string all = ::testing::internal::GetCapturedStderr();
  std::string out;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    if (all.compare(at, 13, "[CLUSTER-BE] ") != 0) out.append(all, at, end - at);
    at = end;
  }
  return out;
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
