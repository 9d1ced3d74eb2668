// The lock that lets one process on the computer watch the vault: a TCP
// socket listening on a loopback port (never accepting). Holding it open is
// the lock; the kernel releases it when the process ends, however it ends.
// The socket is close-on-exec, so child processes never inherit it.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace ingestion {

inline constexpr std::uint16_t kWatcherLockPort = 3011;

class PortLock {
 public:
  // Binds and listens on 127.0.0.1:port; fails (with the system error) when
  // another socket holds it.
  static common::Result<PortLock, std::string> bind(std::uint16_t port);

  PortLock(PortLock&& other) noexcept;
  PortLock& operator=(PortLock&& other) noexcept;
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  ~PortLock();

 private:
  explicit PortLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The port of the lock: VELLUMARK_WATCHER_LOCK_PORT when it holds a port
// number (0 asks for any free port, which locks nothing: for tests that run
// side by side), else 3011.
std::uint16_t watcher_lock_port();

}  // namespace ingestion
