// The one routine on which the connector and the connector-off notice server
// run, the handle that stops it, the running flag and the probe that
// recognises a connector of this program on a port.
//
// spawn_server: a new OS thread with an io_context of its own, with one
// thread per CPU core to run it, two at least (two serve, the rest, and more when those
// are all in, are called in while handlers block; see runners.hpp); the
// new thread itself runs no handler, so a long tool call never delays a
// stop. It binds the address (each resolved address in turn),
// serves the router until the serving loop fails or the shutdown signal
// arrives (sent, or its sender dropped), then stops at once: open
// connections are not drained, and the worker threads get 2 seconds to
// leave; those still in a call then are joined once they leave (see
// await_late_workers), so the stop is not held up by them. A failed bind is reported and logged; the
// running flag then says whether another instance's connector answers on the
// port; `on_failed` is told the reason after that. A serving loop that
// ended clears the flag.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "mcp_server/http_router.hpp"

namespace mcp_server {

// IS_SERVER_RUNNING: a connector answers on the configured port, this
// process's or another instance's that this process recognised.
inline std::atomic<bool> IS_SERVER_RUNNING{false};

namespace detail {
struct ShutdownState;
}

// A one-shot signal without a value. Sending twice, or sending after the
// receiver is gone, does nothing; dropping the sender sends.
class ShutdownSender {
 public:
  ShutdownSender() = default;
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();
  void send();

 private:
  friend std::pair<ShutdownSender, class ShutdownReceiver> shutdown_channel();
  std::shared_ptr<detail::ShutdownState> shared_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver() = default;
  // Runs `fn` once when the signal comes (at once when it already came),
  // on the sending thread.
  void on_signal(std::function<void()> fn);

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
  std::shared_ptr<detail::ShutdownState> shared_;
};

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

// The handle of one server thread. Dropping it (or moving another into it)
// stops that server and waits for its thread, which ends within the grace.
struct ServerControl {
  std::thread thread_handle;
  ShutdownSender shutdown;

  ServerControl() = default;
  ServerControl(std::thread thread, ShutdownSender sender)
      : thread_handle(std::move(thread)), shutdown(std::move(sender)) {}
  ServerControl(ServerControl&&) noexcept = default;
  ServerControl& operator=(ServerControl&& other) noexcept;
  ~ServerControl();

  // Sends the signal and waits for the thread to end.
  void stop_and_join();
};

// Told the bound address once the listener is bound (tests bind port 0).
using OnBound = std::function<void(const http::tcp::endpoint&)>;
// Told why the server will not serve, once, when it cannot bind or cannot
// build its runtime: a reason for a person ("port 45999 is in use").
using OnBindFailed = std::function<void(const std::string& reason)>;

common::Result<std::thread, std::string> spawn_server(std::string address,
                                                      std::shared_ptr<const http::Router> router,
                                                      ShutdownReceiver shutdown,
                                                      OnBound on_bound = {},
                                                      OnBindFailed on_failed = {});

// Waits up to `limit` for the workers of stopped servers that were still in
// a call when their grace ran out, and joins those that left; true when none
// is left. Any left at the end of the process are waited for then.
bool await_late_workers(std::chrono::milliseconds limit);

// The reason a bind of `address` failed with `ec`, for a person.
std::string bind_failure_reason(std::string_view address, const boost::system::error_code& ec);

// Whether a connector of this program (any instance) answers GET /health on
// the address's port of this computer ("0.0.0.0" is asked as 127.0.0.1).
// Blocks: 750 ms to connect, 750 ms of silence at most per write and read.
bool probe_vellumark_mcp(std::string_view address);

}  // namespace mcp_server
