/*
 * Passes one short text line from a later launch to the running instance over a local socket. Both
 * sides derive the address from the lock name with the same function, so they meet without a file
 * on disk. The holder calls listen once and then accept for each waiting connection; the sender
 * opens a new connection per request. The newline marks a complete request, and without it the
 * holder discards what it read.
 */
#include "platform/instance_request.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

namespace {

constexpr std::size_t kMaxRequest = 64;
constexpr int kReadWaitMs = 200;

struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

std::optional<AbstractAddress> request_address(const std::string& lock_name) {
  const std::string name = lock_name + ".request";
  AbstractAddress out;
  out.addr.sun_family = AF_UNIX;
  // The suffix takes 8 bytes and the leading NUL one, so with Linux's 108-byte sun_path the lock
  // name can have at most 99 bytes.
  if (lock_name.empty() || name.size() + 1 > sizeof(out.addr.sun_path)) return std::nullopt;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
  // The exact length matters, as trailing zeros would count as part of an abstract name. For lock
  // name "app" it is 2 + 1 + 11 = 14.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

common::Result<int, std::string> listen_for_instance_requests(const std::string& lock_name) {
  auto address = request_address(lock_name);
  if (!address) return common::Err(std::string("invalid single-instance lock name"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::Err(os_error("cannot create the instance request socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0 || ::listen(fd, 4) != 0) {
    // The text is built before close, which may change errno.
    std::string error = os_error("cannot listen for instance requests");
    ::close(fd);
    return common::Err(std::move(error));
  }
  return fd;
}

std::optional<std::string> accept_instance_request(int listener) {
  // The accepted socket does not inherit the listener's non-blocking flag, so the loop below polls
  // before each recv.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string request;
  ucred peer{};
  socklen_t peer_length = sizeof(peer);
  const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0 && peer.uid == ::getuid();
  if (same_user) {
    // One byte beyond the limit leaves room for the newline after a 64-byte request.
    char buffer[kMaxRequest + 1];
    std::size_t got = 0;
    while (got < sizeof(buffer)) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, kReadWaitMs) <= 0) break;
      const ssize_t n = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::memchr(buffer, '\n', got)) break;
    }
    const void* end = std::memchr(buffer, '\n', got);
    // Bytes after the first newline are dropped.
    if (end) request.assign(buffer, static_cast<std::size_t>(static_cast<const char*>(end) - buffer));
  }
  ::close(fd);
  return request;
}

common::Result<void, std::string> send_instance_request(const std::string& lock_name, std::string_view request) {
  auto address = request_address(lock_name);
  if (!address) return common::Err(std::string("invalid single-instance lock name"));
  // The holder would cut the request at an embedded newline, so it is refused here.
  if (request.size() > kMaxRequest || request.find('\n') != std::string_view::npos)
    return common::Err(std::string("invalid instance request"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Err(os_error("cannot create the instance request socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
    std::string error = os_error("the running instance does not listen for requests");
    ::close(fd);
    return common::Err(std::move(error));
  }
  const std::string line = std::string(request) + "\n";
  // MSG_NOSIGNAL turns a connection closed by the holder into an error return; otherwise SIGPIPE
  // could end this process.
  const bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string error = sent ? "" : os_error("cannot send the instance request");
  ::close(fd);
  if (!sent) return common::Err(std::move(error));
  return {};
}

}  // namespace platform
