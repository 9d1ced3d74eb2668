/*
 * Offers two locks that the kernel frees when their descriptor closes. The instance lock binds a
 * socket and leaves it open for the life of the process, with no object to release it. FileLock
 * instead owns its descriptor, so its lifetime is the lock's, and moving it hands the lock on.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

namespace platform {

common::Result<InstanceLock, std::string> acquire_instance_lock(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path))
    return common::Err(std::string("invalid single-instance lock name"));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Only the bytes in use are counted, since trailing zeros would become part of the abstract
  // name.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Err(std::string("cannot create the single-instance lock: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    // Saved because close may overwrite errno before it is examined.
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return InstanceLock::HeldElsewhere;
    return common::Err(std::string("cannot take the single-instance lock: ") + std::strerror(err));
  }
  // The descriptor stays open on purpose: holding it is holding the lock.
  return InstanceLock::Acquired;
}

common::Result<std::optional<FileLock>, std::string> FileLock::try_acquire(const std::filesystem::path& path) {
  std::error_code ec;
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::Err("cannot create the lock's folder: " + ec.message());
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Err(std::string("cannot open the lock file: ") + std::strerror(errno));
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    // Another holder is an expected outcome, so it gives an empty optional and not an error.
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return common::Err(std::string("cannot take the lock file: ") + std::strerror(err));
  }
  return std::optional<FileLock>(FileLock(fd));
}

// The source is left with -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released before the other is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing releases the lock; the file stays on disk.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
