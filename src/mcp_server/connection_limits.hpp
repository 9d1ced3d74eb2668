// How many connections the agent server holds open, and for how long it
// waits on each. Every open connection is a file descriptor, and a desktop
// gives a process about a thousand: without caps, a few hundred half-open
// connections from one machine on the network would leave none for the
// agents on this computer. Connections from other computers get a share of
// the total, so room is always kept for loopback clients; each address gets
// its own smaller share of that.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "mcp_server/http_router.hpp"

namespace mcp_server::http {

struct ConnectionLimits {
  std::size_t total = 512;                // every open connection
  std::size_t remote_total = 128;         // from other computers, all together
  std::size_t per_remote_address = 16;    // from one other computer
  std::size_t per_loopback_address = 256;  // from one loopback address
  // From a request's first byte to the end of its header.
  std::chrono::steady_clock::duration header_deadline = std::chrono::seconds(10);
  // Waiting for the next request on an open connection (and for the first).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Reading one request's body, and writing one reply (or one piece of a
  // streamed reply) to a client that does not read.
  std::chrono::steady_clock::duration transfer_deadline = std::chrono::seconds(60);
};

class ConnectionAdmission;

// A place among the open connections, given back on destruction.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ~ConnectionSlot();
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  friend class ConnectionAdmission;
  std::shared_ptr<ConnectionAdmission> owner_;
  asio::ip::address address_;
};

// Counts the open connections; shared by the accepting loop and every
// connection (any thread).
class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
 public:
  static std::shared_ptr<ConnectionAdmission> create(const ConnectionLimits& limits);

  // A slot for a new connection from `address`, or none when it would pass
  // a cap (the connection is then closed unanswered).
  std::optional<ConnectionSlot> admit(const asio::ip::address& address);

  std::size_t open() const;

 private:
  friend class ConnectionSlot;
  explicit ConnectionAdmission(const ConnectionLimits& limits) : limits_(limits) {}
  void release(const asio::ip::address& address);

  ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t remote_ = 0;
  std::map<asio::ip::address, std::size_t> by_address_;
};

}  // namespace mcp_server::http
