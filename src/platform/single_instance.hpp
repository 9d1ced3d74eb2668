// Locks held between processes of one user.
// The single-instance lock: an abstract-namespace Unix stream socket bound
// to a name. Only one process can hold a name at a time; the kernel
// releases it when the holder ends, however it ends. The socket is
// close-on-exec, so child processes never inherit the lock.
// A file lock: an exclusive flock on a file of the user's own, with the
// same guarantees, for locks that belong to one folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace platform {

enum class InstanceLock {
  Acquired,       // this process holds the name until it ends
  HeldElsewhere,  // another process holds it
};

// Takes the lock named `name` (at most 107 bytes). The error text names the
// operating-system failure when the lock cannot be created at all.
common::Result<InstanceLock, std::string> acquire_instance_lock(const std::string& name);

// An exclusive flock on one file, held until the object goes (or the
// process ends).
class FileLock {
 public:
  // Opens `path` (created readable by its owner only, with its folder) and
  // locks it without waiting: none when another open of the file holds the
  // lock, in this process or another. The error text names the
  // operating-system failure when the file cannot be opened or locked.
  static common::Result<std::optional<FileLock>, std::string> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
