// file_block_store on LMDB. Keys are the group id and the block index, both big-endian (12
// bytes), so the blocks of a group are neighbours and groups come out in ascending order. Keys of
// any other size are not ours and are skipped.

#include <fcntl.h>
#include <sys/file.h>
#include <lmdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include "quarnet.h"
#include "quarnet_byte_order.h"
#include "quarnet_file_sync.h"

namespace quarnet {

namespace detail {

namespace {
std::mutex g_observer_mutex;
std::function<void(const std::string&, const std::string&)> g_observer;        // guarded by g_observer_mutex
std::function<void(const std::string&, const std::string&)> g_store_observer;  // guarded by g_observer_mutex

// Calls the observer outside the mutex, so that an observer may block one thread while others
// report their own steps.
void call(std::function<void(const std::string&, const std::string&)>& observer, const char* step,
          const std::string& path) {
  std::function<void(const std::string&, const std::string&)> copy;
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    if (!observer) return;
    copy = observer;
  }
  copy(step, path);
}

void observe(const char* step, const std::string& path) { call(g_observer, step, path); }
}  // namespace

void observe_store_step(const char* step, const std::string& path) { call(g_store_observer, step, path); }

void set_store_step_observer(std::function<void(const std::string&, const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_store_observer = std::move(observer);
}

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

using detail::observe_store_step;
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

// Calls `visit` with each group id held, in ascending order; stops early when it returns false.
template <class Visit>
void scan_groups(MDB_txn* t, MDB_dbi dbi, Visit visit) {
  cursor c(t, dbi);
  if (!c.ok()) return;
  MDB_val key{0, nullptr};
  MDB_val value{0, nullptr};
  int rc = mdb_cursor_get(c.get(), &key, &value, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    if (key.mv_size != kKeySize) {
      rc = mdb_cursor_get(c.get(), &key, &value, MDB_NEXT);
      continue;
    }
    uint64_t gid = key_group(key);
    if (!visit(gid) || gid == UINT64_MAX) break;
    // Skip the rest of this group's blocks in one seek.
    uint8_t next_bytes[kKeySize];
    make_key(gid + 1, 0, next_bytes);
    key = MDB_val{kKeySize, next_bytes};
    rc = mdb_cursor_get(c.get(), &key, &value, MDB_SET_RANGE);
  }
}

// True when the transaction sees a block of the group.
bool holds_group(MDB_txn* t, MDB_dbi dbi, uint64_t group_id) {
  cursor c(t, dbi);
  if (!c.ok()) return false;
  uint8_t key_bytes[kKeySize];
  make_key(group_id, 0, key_bytes);
  MDB_val key{kKeySize, key_bytes};
  MDB_val value{0, nullptr};
  return mdb_cursor_get(c.get(), &key, &value, MDB_SET_RANGE) == MDB_SUCCESS && key.mv_size == kKeySize &&
         key_group(key) == group_id;
}

// One change waiting for a commit. `apply` makes it in the batch's transaction and returns
// MDB_SUCCESS (made; `groups` tells how the group count changes), MDB_NOTFOUND (nothing to do,
// the call reports false) or an LMDB error (the transaction is lost).
struct pending_write {
  std::function<int(MDB_txn*, int64_t& groups)> apply;
  bool done = false;  // guarded by env::commit_mutex
  bool ok = false;    // set by the leader before it sets done; read by the writer after done
};

}  // namespace

// Writes are committed in groups: a writer queues its change; when no commit is under way it
// becomes the leader, takes every change queued so far and commits them as one transaction (one
// sync), while the changes that arrive meanwhile wait for the next batch. A writer returns only
// after the batch holding its change was committed, so a true result still means durable.
struct file_block_store::env {
  std::string path;
  int owner_fd = -1;  // "<path>.owner", locked for as long as this store is open
  std::string registered_path;
  size_t map_size = 0;
  // Shared by every call and by vacuum()'s copy; exclusive while the environment is closed,
  // swapped or reopened.
  std::shared_mutex gate;
  MDB_env* handle = nullptr;
  MDB_dbi dbi = 0;
  std::atomic<int64_t> groups{0};  // groups held, counted at open, kept by each commit

  std::mutex commit_mutex;  // guards queue, committing and each pending_write's result
  std::condition_variable batch_done;
  std::vector<pending_write*> queue;
  bool committing = false;

  std::mutex vacuum_mutex;  // one vacuum() at a time (they share the copy's name)

  // Opens the environment and counts its groups; on failure leaves handle null and returns the
  // reason. Called with the gate held alone (or before the store is shared).
  std::string open() {
    MDB_env* e = nullptr;
    int rc = mdb_env_create(&e);
    if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(e, map_size);
    if (rc == MDB_SUCCESS) rc = mdb_env_set_maxreaders(e, 512);
    if (rc == MDB_SUCCESS) rc = mdb_env_open(e, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NORDAHEAD, 0600);
    int64_t counted = 0;
    if (rc == MDB_SUCCESS) {
      MDB_txn* t = nullptr;
      rc = mdb_txn_begin(e, nullptr, 0, &t);
      if (rc == MDB_SUCCESS) {
        rc = mdb_dbi_open(t, nullptr, 0, &dbi);
        if (rc == MDB_SUCCESS) scan_groups(t, dbi, [&](uint64_t) { return ++counted, true; });
        if (rc == MDB_SUCCESS) rc = mdb_txn_commit(t);
        else mdb_txn_abort(t);
      }
    }
    if (rc != MDB_SUCCESS) {
      if (e) mdb_env_close(e);
      return mdb_strerror(rc);
    }
    handle = e;
    groups = counted;
    return "";
  }

  void close() {
    if (handle) mdb_env_close(handle);
    handle = nullptr;
  }

  uint64_t last_txnid() {
    MDB_envinfo info{};
    return handle && mdb_env_info(handle, &info) == MDB_SUCCESS ? info.me_last_txnid : 0;
  }

  // Commits the batch as one transaction; when that fails, each change alone, so that one bad
  // change (a full store) fails only its own call.
  void commit_batch(const std::vector<pending_write*>& batch) {
    std::shared_lock<std::shared_mutex> shared(gate);
    if (!handle) return;
    {
      txn t(handle, true);
      int64_t delta = 0;
      bool lost = !t.ok();
      for (size_t i = 0; i < batch.size() && !lost; ++i) {
        int64_t d = 0;
        int rc = batch[i]->apply(t.get(), d);
        lost = rc != MDB_SUCCESS && rc != MDB_NOTFOUND;
        batch[i]->ok = rc == MDB_SUCCESS;
        delta += d;
      }
      if (!lost) {
        observe_store_step("commit", path);
        if (t.commit()) {
          groups += delta;
          return;
        }
      }
    }
    for (auto* w : batch) w->ok = false;
    if (batch.size() == 1) return;
    for (auto* w : batch) {
      txn t(handle, true);
      int64_t d = 0;
      if (!t.ok() || w->apply(t.get(), d) != MDB_SUCCESS) continue;
      observe_store_step("commit", path);
      w->ok = t.commit();
      if (w->ok) groups += d;
    }
  }

  // Queues the change and returns once a commit made it durable (true) or it failed (false).
  bool write(std::function<int(MDB_txn*, int64_t&)> apply) {
    pending_write w;
    w.apply = std::move(apply);
    std::unique_lock<std::mutex> lock(commit_mutex);
    queue.push_back(&w);
    if (committing) {
      lock.unlock();
      observe_store_step("queued", path);
      lock.lock();
    }
    while (!w.done) {
      if (committing) {
        batch_done.wait(lock);
        continue;
      }
      committing = true;
      std::vector<pending_write*> batch;
      batch.swap(queue);
      lock.unlock();
      commit_batch(batch);
      lock.lock();
      for (auto* p : batch) p->done = true;
      committing = false;
      batch_done.notify_all();
    }
    return w.ok;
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
  // One process at a time: a second one would compact and rename a new file over the store
  // while the first goes on writing into the old one. The lock goes with the process.
  const std::string owner = env_->path + ".owner";
  env_->owner_fd = ::open(owner.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::string error;
  if (env_->owner_fd < 0) {
    error = "cannot open its lock file " + owner + ": " + std::strerror(errno);
  } else if (::flock(env_->owner_fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "it is in use by another process" : std::string("cannot lock ") + owner + ": " + std::strerror(errno);
  }
  if (error.empty()) {
    std::remove((env_->path + ".compact").c_str());
    error = env_->open();
  }
  if (!error.empty()) {
    if (env_->owner_fd >= 0) ::close(env_->owner_fd);
    std::lock_guard<std::mutex> lock(g_open_paths_mutex);
    g_open_paths.erase(env_->registered_path);
    throw std::runtime_error("file_block_store: cannot open " + path + ": " + error);
  }
  // A file created just now must keep its name through a power loss too.
  sync_directory_of(env_->path);
}

file_block_store::~file_block_store() {
  env_->close();
  if (env_->owner_fd >= 0) ::close(env_->owner_fd);
  std::lock_guard<std::mutex> lock(g_open_paths_mutex);
  g_open_paths.erase(env_->registered_path);
}

bool file_block_store::store(uint64_t group_id, uint32_t block_index, const uint8_t* data, size_t len) {
  if (!data && len) return false;
  // The handle is read inside the commit, under the gate: a vacuum reopens the environment.
  return env_->write([=, e = env_.get()](MDB_txn* t, int64_t& groups) {
    const MDB_dbi dbi = e->dbi;
    const bool known = holds_group(t, dbi, group_id);
    uint8_t key_bytes[kKeySize];
    make_key(group_id, block_index, key_bytes);
    MDB_val key{kKeySize, key_bytes};
    MDB_val value{len, const_cast<uint8_t*>(data)};
    int rc = mdb_put(t, dbi, &key, &value, 0);
    groups = rc == MDB_SUCCESS && !known ? 1 : 0;
    return rc;
  });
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
  // The handle is read inside the commit, under the gate: a vacuum reopens the environment.
  return env_->write([=, e = env_.get()](MDB_txn* t, int64_t& groups) {
    const MDB_dbi dbi = e->dbi;
    cursor c(t, dbi);
    if (!c.ok()) return EINVAL;
    uint8_t key_bytes[kKeySize];
    make_key(group_id, 0, key_bytes);
    for (;;) {
      MDB_val key{kKeySize, key_bytes};
      MDB_val value{0, nullptr};
      int rc = mdb_cursor_get(c.get(), &key, &value, MDB_SET_RANGE);
      if (rc != MDB_SUCCESS || key.mv_size != kKeySize || key_group(key) != group_id) break;
      if ((rc = mdb_cursor_del(c.get(), 0)) != MDB_SUCCESS) return rc;
      groups = -1;
    }
    return groups ? MDB_SUCCESS : MDB_NOTFOUND;
  });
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

uint32_t file_block_store::total_groups() {
  const int64_t groups = env_->groups.load();
  return static_cast<uint32_t>(groups < 0 ? 0 : groups);
}

std::vector<uint64_t> file_block_store::list_groups() {
  std::vector<uint64_t> ids;
  std::shared_lock<std::shared_mutex> gate(env_->gate);
  if (!env_->handle) return ids;
  txn t(env_->handle, false);
  if (!t.ok()) return ids;
  observe_store_step("scan", env_->path);
  scan_groups(t.get(), env_->dbi, [&](uint64_t gid) { return ids.push_back(gid), true; });
  return ids;
}

namespace {
// Writes a compacted copy of the environment to `copy` and syncs it; LMDB copies from one read
// transaction, so calls go on meanwhile.
bool write_compacted_copy(MDB_env* handle, const std::string& copy) {
  std::remove(copy.c_str());
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = mdb_env_copyfd2(handle, fd, MDB_CP_COMPACT) == MDB_SUCCESS && detail::sync_file(fd, copy);
  written = ::close(fd) == 0 && written;
  if (!written) std::remove(copy.c_str());
  return written;
}
}  // namespace

// The copy is made while reads and writes go on. The store is then taken alone for the swap
// only; if a write committed after the copy began, the copy lacks it and is made again, and
// after a few such rounds the last copy is made with the store taken alone, so that no write is
// lost by the rename. The copy is synced, renamed over the file, and the directory synced: a
// crash at any step leaves either the old file or the whole new one under the name.
bool file_block_store::vacuum() {
  std::lock_guard<std::mutex> one_at_a_time(env_->vacuum_mutex);
  const std::string copy = env_->path + ".compact";
  constexpr int kCopiesBesideWrites = 3;
  for (int round = 0;; ++round) {
    const bool alone = round == kCopiesBesideWrites;
    std::unique_lock<std::shared_mutex> exclusive(env_->gate, std::defer_lock);
    if (alone) {
      exclusive.lock();
      if (!env_->handle) return env_->open().empty();
      if (!write_compacted_copy(env_->handle, copy)) return false;
    } else {
      uint64_t copied_txn = 0;
      {
        std::shared_lock<std::shared_mutex> shared(env_->gate);
        if (env_->handle) {
          copied_txn = env_->last_txnid();
          observe_store_step("copy", env_->path);
          if (!write_compacted_copy(env_->handle, copy)) return false;
        }
      }
      observe_store_step("copied", env_->path);
      exclusive.lock();
      // A store whose reopening failed gets another try.
      if (!env_->handle) return env_->open().empty();
      if (env_->last_txnid() != copied_txn) {
        std::remove(copy.c_str());
        continue;
      }
    }
    env_->close();
    bool renamed = detail::rename_file(copy, env_->path);
    if (renamed) sync_directory_of(env_->path);
    else std::remove(copy.c_str());
    return env_->open().empty() && renamed;
  }
}

}  // namespace quarnet
