// How many connections the agent server holds open, and for how long it
// waits on each. Every open connection is a file descriptor, and a desktop
// gives a process about a thousand: without caps, a few hundred half-open
// connections from one machine on the network would leave none for the
// agents on this computer. Connections from other computers get a share of
// the total, so room is always kept for loopback clients; each address gets
// its own smaller share of that. A loopback client that finds its share (or
// the total) full takes the place of the connection that has waited longest
// for a request: a program on this computer that opens idle connections
// cannot lock the agents out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mcp_server/http_router.hpp"

namespace mcp_server::http {

struct ConnectionLimits {
  std::size_t total = 512;                // every open connection
  std::size_t remote_total = 128;         // from other computers, all together
  std::size_t per_remote_address = 16;    // from one other computer
  // From one loopback address: all that the share of other computers
  // leaves, since the agents of this computer (a stream and a connection
  // for calls each) all come from 127.0.0.1.
  std::size_t per_loopback_address = 384;
  // A connection waiting for a request gives its place to a loopback
  // newcomer only once it has waited this long: one just opened, or just
  // answered, is about to be used by its client, which would see it closed
  // unanswered. With none that old, the newcomer is answered 503.
  std::chrono::steady_clock::duration room_after = std::chrono::seconds(1);
  // From a connection's opening (or a later request's first byte) to the
  // end of its request header. Generous: an agent whose own process is busy
  // (a hundred sessions starting in one client, each compiling the tools'
  // schemas) opens its connection seconds before it writes on it, and
  // silent connections are bounded by the shares above, not by this.
  std::chrono::steady_clock::duration header_deadline = std::chrono::seconds(30);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Reading one request's body, and writing one reply (or one piece of a
  // streamed reply) to a client that does not read.
  std::chrono::steady_clock::duration transfer_deadline = std::chrono::seconds(60);
};

class ConnectionAdmission;

// A place among the open connections, given back on destruction. The
// connection tells it when it waits for a request header (and may then be
// closed to make room) and when it has one.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ~ConnectionSlot();
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The connection waits for a request header from now on.
  void waiting();
  // A request header has come: false when the place was given to another
  // connection meanwhile (the connection must then close without answering).
  bool working();

 private:
  friend class ConnectionAdmission;
  std::shared_ptr<ConnectionAdmission> owner_;
  std::uint64_t id_ = 0;
};

// Counts the open connections; shared by the accepting loop and every
// connection (any thread).
class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
 public:
  static std::shared_ptr<ConnectionAdmission> create(const ConnectionLimits& limits);

  // A slot for a new connection from `address`, or none when it would pass
  // a cap (the connection is then answered 503 and closed). For a loopback
  // address, connections waiting for a header are closed first to make
  // room, those never answered before those kept alive, the longest waiting
  // first; `close` is what closes this one when its turn comes (called
  // from the admitting thread, so it should only hand the work over).
  std::optional<ConnectionSlot> admit(const asio::ip::address& address, std::function<void()> close = {});

  std::size_t open() const;

 private:
  friend class ConnectionSlot;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    asio::ip::address address;
    std::function<void()> close;
    bool waiting = true;     // for a header; the state a connection starts in
    bool answered = false;   // a request has come before
    Clock::time_point since;  // of the wait
  };

  explicit ConnectionAdmission(const ConnectionLimits& limits) : limits_(limits) {}
  void release(std::uint64_t id);
  void waiting(std::uint64_t id);
  bool working(std::uint64_t id);
  // Under the lock: takes the place of the connection that should go first
  // (from `from` only, when given); its close is added to `closes`.
  bool make_room(const asio::ip::address* from, std::vector<std::function<void()>>& closes);
  void forget(std::map<std::uint64_t, Entry>::iterator entry);

  ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t remote_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<asio::ip::address, std::size_t> by_address_;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace mcp_server::http
