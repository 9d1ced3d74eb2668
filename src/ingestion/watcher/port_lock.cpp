/*
 * Ties a listening loopback socket to one movable object: bind yields either the held descriptor
 * or the system's error text, and destruction closes the descriptor, which frees the port.
 */
#include "ingestion/watcher/port_lock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/port.hpp"

namespace ingestion {

common::Result<PortLock, std::string> PortLock::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Err(std::string(std::strerror(errno)));
  // As a listener usually is: a port left in TIME_WAIT by an earlier run can
  // be taken again, while a live listener still cannot be doubled.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening is part of taking the lock: on Linux two SO_REUSEADDR sockets can both bind a port
  // while neither listens.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return common::Err(std::string(std::strerror(err)));
  }
  return PortLock(fd);
}

// The source is left with -1, so its destructor closes nothing.
PortLock::PortLock(PortLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PortLock::~PortLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t watcher_lock_port() {
  const char* text = std::getenv("VELLUMARK_WATCHER_LOCK_PORT");
  if (!text) return kWatcherLockPort;
  // A value that does not parse falls back to 3011 without a message.
  return common::parse_port(text).value_or(kWatcherLockPort);
}

}  // namespace ingestion
