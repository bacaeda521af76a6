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
