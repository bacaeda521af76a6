#pragma once
// The steps that make a file durable, in one place so that a test can watch their order: a
// file's bytes are synced before it is renamed into place, and the directory is synced after
// the rename so that the new name survives a power loss. Safe from any thread.

#include <functional>
#include <string>

namespace quarnet::detail {

// fsync of an open file; true on success.
bool sync_file(int fd, const std::string& path);
// rename(from, to); true on success.
bool rename_file(const std::string& from, const std::string& to);
// fsync of the directory that holds `path`.
void sync_directory_of(const std::string& path);

// Test seam: called with ("sync", path), ("rename", to) and ("sync-dir", path) as the steps
// happen. An empty function removes the observer.
void set_file_step_observer(std::function<void(const std::string& step, const std::string& path)> observer);

}  // namespace quarnet::detail

namespace quarnet::detail {

// Test seam of the LMDB store's concurrency, called as the steps happen:
//   ("queued", path)  a write joined the queue while another thread commits a batch
//   ("commit", path)  a batch of writes is about to be committed and synced as one transaction
//   ("copy", path)    vacuum() starts its compacted copy while calls go on
//   ("copied", path)  the copy is written; vacuum() next takes the store alone to swap it in
//   ("scan", path)    a walk over the keys of every group (list_groups)
// An empty function removes the observer. The observer runs without the store's locks held.
void set_store_step_observer(std::function<void(const std::string& step, const std::string& path)> observer);
// Reports a step to that observer.
void observe_store_step(const char* step, const std::string& path);

}  // namespace quarnet::detail
