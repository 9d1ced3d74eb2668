// The threads that run a server's io_context. A request runs whole on the
// thread that saw it arrive, and each thread that waits for the next one
// sits on its own idle core: the more threads take turns, the colder each
// finds the caches and the deeper asleep its core. So two threads serve
// while no handler blocks, and a handler about to block (a tool call)
// says so first: when that would leave no thread free for other
// connections, one of the reserve threads joins, and leaves again once it
// has been idle a while and is not needed. A slow tool therefore never
// holds up the others. When every reserve thread is already in, another
// is started (up to kMaxExtra of them, parked once idle like the reserve),
// so that however many handlers block at once, a thread stays free for the
// health check, new sessions and the server's stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/asio.hpp"

namespace mcp_server {

class Runners {
 public:
  static constexpr std::size_t kServing = 2;
  // How long a reserve thread that joined stays without work before it
  // leaves (when not needed).
  static constexpr std::chrono::milliseconds kLinger{200};
  // Threads started beyond the first ones when handlers block.
  static constexpr std::size_t kMaxExtra = 64;

  explicit Runners(boost::asio::io_context& ioc) : ioc_(ioc) {}

  // On each thread: runs the context until it stops, from the start when
  // `serving` (kServing threads should be), else when called in.
  void run(bool serving);
  // Wakes the reserve threads once the context has stopped, so they leave.
  void release();
  // Counts a reserve thread before it starts (and takes it back when it
  // could not be started), so a handler that blocks before that thread is
  // waiting can still call it in.
  void add_reserve();
  void drop_reserve();
  // Starts one more thread that calls run(false); false when it cannot.
  // Without one, only the threads counted by add_reserve() join.
  void set_spawner(std::function<bool()> spawn);

  // The runners of the calling thread, while it runs a context.
  static Runners* current();

  void enter_blocking();
  void leave_blocking();

 private:
  void serve_until_stopped();
  void reserve();

  boost::asio::io_context& ioc_;
  std::mutex mutex_;
  std::condition_variable wanted_cv_;
  std::size_t idle_ = 0;     // reserve threads not running the context, parked or still starting
  std::size_t active_ = 0;   // threads running the context now
  std::size_t wanted_ = 0;   // reserve threads called in, not yet running
  std::size_t blocking_ = 0; // threads inside a blocking handler
  std::size_t extra_ = 0;    // threads started by the spawner
  std::function<bool()> spawner_;
  bool released_ = false;
};

// Marks the calling thread as blocked in a handler for its lifetime (a
// no-op on threads that do not run a server's context).
class BlockingCall {
 public:
  BlockingCall() : runners_(Runners::current()) {
    if (runners_) runners_->enter_blocking();
  }
  ~BlockingCall() {
    if (runners_) runners_->leave_blocking();
  }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  Runners* runners_;
};

}  // namespace mcp_server
