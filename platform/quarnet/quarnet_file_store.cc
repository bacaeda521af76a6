// file_block_store on LMDB. Keys are the group id and the block index, both big-endian (12
// bytes), so the blocks of a group are neighbours and groups come out in ascending order. Keys of
// any other size are not ours and are skipped.

#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "quarnet.h"
#include "quarnet_byte_order.h"
#include "quarnet_file_sync.h"

namespace quarnet {

namespace detail {

namespace {
std::mutex g_observer_mutex;
std::function<void(const std::string&, const std::string&)> g_observer;  // guarded by g_observer_mutex

void observe(const char* step, const std::string& path) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  if (g_observer) g_observer(step, path);
}
}  // namespace

bool sync_file(int fd, const std::string& path) {
  observe("sync", path);
  return ::fsync(fd) == 0;
}

bool rename_file(const std::string& from, const std::string& to) {
  observe("rename", to);
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void sync_directory_of(const std::string& path) {
  observe("sync-dir", path);
  auto dir = std::filesystem::path(path).parent_path();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void set_file_step_observer(std::function<void(const std::string&, const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace detail

using detail::sync_directory_of;

namespace {

constexpr size_t kKeySize = 12;
constexpr uint64_t kDefaultMaxMib = 65536;
constexpr const char* kFileInDirectory = "quarnet-blocks.mdb";

std::mutex g_open_paths_mutex;
std::set<std::string> g_open_paths;  // guarded by g_open_paths_mutex

void make_key(uint64_t group_id, uint32_t index, uint8_t* key) {
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(group_id >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) key[8 + i] = static_cast<uint8_t>(index >> (24 - 8 * i));
}

uint64_t key_group(const MDB_val& key) {
  const uint8_t* p = static_cast<const uint8_t*>(key.mv_data);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t key_index(const MDB_val& key) {
  const uint8_t* p = static_cast<const uint8_t*>(key.mv_data) + 8;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string canonical_path(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

// A read or write transaction that aborts unless committed.
class txn {
 public:
  txn(MDB_env* env, bool write) {
    if (mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_) != MDB_SUCCESS) txn_ = nullptr;
  }
  ~txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  bool ok() const { return txn_ != nullptr; }
  MDB_txn* get() { return txn_; }
  bool commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc == MDB_SUCCESS;
  }

 private:
  MDB_txn* txn_ = nullptr;
};

class cursor {
 public:
  cursor(MDB_txn* t, MDB_dbi dbi) {
    if (mdb_cursor_open(t, dbi, &cursor_) != MDB_SUCCESS) cursor_ = nullptr;
  }
  ~cursor() {
    if (cursor_) mdb_cursor_close(cursor_);
  }
  bool ok() const { return cursor_ != nullptr; }
  MDB_cursor* get() { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace

struct file_block_store::env {
  std::string path;
  std::string registered_path;
  size_t map_size = 0;
  std::shared_mutex gate;  // shared by every call, exclusive for vacuum()
  MDB_env* handle = nullptr;
  MDB_dbi dbi = 0;

  // Opens the environment; on failure leaves handle null and returns the reason.
  std::string open() {
    MDB_env* e = nullptr;
    int rc = mdb_env_create(&e);
    if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(e, map_size);
    if (rc == MDB_SUCCESS) rc = mdb_env_set_maxreaders(e, 512);
    if (rc == MDB_SUCCESS) rc = mdb_env_open(e, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NORDAHEAD, 0644);
    if (rc == MDB_SUCCESS) {
      MDB_txn* t = nullptr;
      rc = mdb_txn_begin(e, nullptr, 0, &t);
      if (rc == MDB_SUCCESS) {
        rc = mdb_dbi_open(t, nullptr, 0, &dbi);
        if (rc == MDB_SUCCESS) rc = mdb_txn_commit(t);
        else mdb_txn_abort(t);
      }
    }
    if (rc != MDB_SUCCESS) {
      if (e) mdb_env_close(e);
      return mdb_strerror(rc);
    }
    handle = e;
    return "";
  }

  void close() {
    if (handle) mdb_env_close(handle);
    handle = nullptr;
  }
};

file_block_store::file_block_store(const std::string& path, uint64_t max_size_mib) : env_(std::make_unique<env>()) {
  std::error_code ec;
  env_->path = std::filesystem::is_directory(path, ec) ? (std::filesystem::path(path) / kFileInDirectory).string() : path;
  env_->map_size = static_cast<size_t>((max_size_mib ? max_size_mib : kDefaultMaxMib) << 20);
  env_->registered_path = canonical_path(env_->path);
  {
    std::lock_guard<std::mutex> lock(g_open_paths_mutex);
    if (!g_open_paths.insert(env_->registered_path).second)
      throw std::runtime_error("file_block_store: " + path + " is already open in this process");
  }
  std::remove((env_->path + ".compact").c_str());
  std::string error = env_->open();
  if (!error.empty()) {
    std::lock_guard<std::mutex> lock(g_open_paths_mutex);
    g_open_paths.erase(env_->registered_path);
    throw std::runtime_error("file_block_store: cannot open " + path + ": " + error);
  }
  // A file created just now must keep its name through a power loss too.
  sync_directory_of(env_->path);
}

file_block_store::~file_block_store() {
  env_->close();
  std::lock_guard<std::mutex> lock(g_open_paths_mutex);
  g_open_paths.erase(env_->registered_path);
}

bool file_block_store::store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) {
  if (!data && len) return false;
  std::shared_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) return false;
  txn t(env_->handle, true);
  if (!t.ok()) return false;
  uint8_t key_bytes[kKeySize];
  make_key(group_id, block_index, key_bytes);
  MDB_val key{kKeySize, key_bytes};
  MDB_val value{len, const_cast<uint8_t*>(data)};
  if (mdb_put(t.get(), env_->dbi, &key, &value, 0) != MDB_SUCCESS) return false;
  return t.commit();
}

// Hands the stored value to `use` inside a read transaction (its bytes live only that long).
template <class Env, class Use>
bool read_value(Env& e, uint64_t group_id, uint32_t block_index, Use use) {
  std::shared_lock<std::shared_mutex> gate(e.gate);
  if (!e.handle) return false;
  txn t(e.handle, false);
  if (!t.ok()) return false;
  uint8_t key_bytes[kKeySize];
  make_key(group_id, block_index, key_bytes);
  MDB_val key{kKeySize, key_bytes};
  MDB_val value{0, nullptr};
  if (mdb_get(t.get(), e.dbi, &key, &value) != MDB_SUCCESS) return false;
  use(static_cast<const uint8_t*>(value.mv_data), value.mv_size);
  return true;
}

bool file_block_store::fetch(uint64_t group_id, uint32_t block_index, std::vector<uint8_t>& out) {
  return read_value(*env_, group_id, block_index, [&](const uint8_t* p, size_t n) { out.assign(p, p + n); });
}

bool file_block_store::fetch_ends(uint64_t group_id, uint32_t block_index, size_t head, size_t tail,
                                  std::vector<uint8_t>& out, size_t& size) {
  return read_value(*env_, group_id, block_index, [&](const uint8_t* p, size_t n) {
    size = n;
    detail::copy_ends(p, n, head, tail, out);
  });
}

bool file_block_store::remove_group(uint64_t group_id) {
  std::shared_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) return false;
  txn t(env_->handle, true);
  if (!t.ok()) return false;
  bool removed = false;
  {
    cursor c(t.get(), env_->dbi);
    if (!c.ok()) return false;
    uint8_t key_bytes[kKeySize];
    make_key(group_id, 0, key_bytes);
    for (;;) {
      MDB_val key{kKeySize, key_bytes};
      MDB_val value{0, nullptr};
      int rc = mdb_cursor_get(c.get(), &key, &value, MDB_SET_RANGE);
      if (rc != MDB_SUCCESS || key.mv_size != kKeySize || key_group(key) != group_id) break;
      if (mdb_cursor_del(c.get(), 0) != MDB_SUCCESS) return false;
      removed = true;
    }
  }
  if (!removed) return false;
  return t.commit();
}

std::vector<uint32_t> file_block_store::list_blocks(uint64_t group_id) {
  std::vector<uint32_t> indexes;
  std::shared_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) return indexes;
  txn t(env_->handle, false);
  if (!t.ok()) return indexes;
  cursor c(t.get(), env_->dbi);
  if (!c.ok()) return indexes;
  uint8_t key_bytes[kKeySize];
  make_key(group_id, 0, key_bytes);
  MDB_val key{kKeySize, key_bytes};
  MDB_val value{0, nullptr};
  for (int rc = mdb_cursor_get(c.get(), &key, &value, MDB_SET_RANGE);
       rc == MDB_SUCCESS && key.mv_size == kKeySize && key_group(key) == group_id;
       rc = mdb_cursor_get(c.get(), &key, &value, MDB_NEXT))
    indexes.push_back(key_index(key));
  return indexes;
}

uint32_t file_block_store::total_blocks() {
  std::shared_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) return 0;
  txn t(env_->handle, false);
  if (!t.ok()) return 0;
  MDB_stat stat{};
  if (mdb_stat(t.get(), env_->dbi, &stat) != MDB_SUCCESS) return 0;
  return static_cast<uint32_t>(stat.ms_entries);
}

uint32_t file_block_store::total_groups() { return static_cast<uint32_t>(list_groups().size()); }

std::vector<uint64_t> file_block_store::list_groups() {
  std::vector<uint64_t> ids;
  std::shared_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) return ids;
  txn t(env_->handle, false);
  if (!t.ok()) return ids;
  cursor c(t.get(), env_->dbi);
  if (!c.ok()) return ids;
  MDB_val key{0, nullptr};
  MDB_val value{0, nullptr};
  int rc = mdb_cursor_get(c.get(), &key, &value, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    if (key.mv_size != kKeySize) {
      rc = mdb_cursor_get(c.get(), &key, &value, MDB_NEXT);
      continue;
    }
    uint64_t gid = key_group(key);
    ids.push_back(gid);
    if (gid == UINT64_MAX) break;
    // Skip the rest of this group's blocks in one seek.
    uint8_t next_bytes[kKeySize];
    make_key(gid + 1, 0, next_bytes);
    key = MDB_val{kKeySize, next_bytes};
    rc = mdb_cursor_get(c.get(), &key, &value, MDB_SET_RANGE);
  }
  return ids;
}

bool file_block_store::vacuum() {
  std::unique_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) {
    // A store whose reopening failed gets another try.
    return env_->open().empty();
  }
  // The compacted copy is written, synced, renamed over the file, and the directory synced:
  // a crash at any step leaves either the old file or the whole new one under the name.
  const std::string copy = env_->path + ".compact";
  std::remove(copy.c_str());
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = mdb_env_copyfd2(env_->handle, fd, MDB_CP_COMPACT) == MDB_SUCCESS && detail::sync_file(fd, copy);
  written = ::close(fd) == 0 && written;
  if (!written) {
    std::remove(copy.c_str());
    return false;
  }
  env_->close();
  bool renamed = detail::rename_file(copy, env_->path);
  if (renamed) sync_directory_of(env_->path);
  else std::remove(copy.c_str());
  return env_->open().empty() && renamed;
}

}  // namespace quarnet
