#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

common::Result<InstanceLock, std::string> acquire_instance_lock(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path))
    return common::Err(std::string("invalid single-instance lock name"));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Err(std::string("cannot create the single-instance lock: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return InstanceLock::HeldElsewhere;
    return common::Err(std::string("cannot take the single-instance lock: ") + std::strerror(err));
  }
  // The descriptor stays open on purpose: holding it is holding the lock.
  return InstanceLock::Acquired;
}

}  // namespace platform
