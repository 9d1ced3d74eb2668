#include "mcp_server/server_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fmt/core.h>
#include <vector>

#include "common/cores.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "common/text.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/http_server.hpp"
#include "mcp_server/runners.hpp"

namespace mcp_server {

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  bool fired = false;
  std::function<void()> on_fire;
};
}  // namespace detail

namespace {

namespace asio = boost::asio;
using http::tcp;
using boost::system::error_code;

constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr int kProbeTimeoutMs = 750;

void fire(const std::shared_ptr<detail::ShutdownState>& state) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->fired) return;
    state->fired = true;
    fn = std::move(state->on_fire);
  }
  if (fn) fn();
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; no value without a port.
std::optional<HostPort> split_host_port(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

common::Result<std::shared_ptr<tcp::acceptor>, error_code> bind_listener(asio::io_context& ioc,
                                                                        const std::string& address) {
  auto parts = split_host_port(address);
  if (!parts) return common::Err(error_code(asio::error::invalid_argument));
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(parts->host, parts->port, tcp::resolver::numeric_service, ec);
  if (ec) return common::Err(ec);
  error_code last_error = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto acceptor = std::make_shared<tcp::acceptor>(ioc);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) common::set_close_on_exec(acceptor->native_handle());  // Asio opens without the flag
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last_error = ec;
  }
  return common::Err(last_error);
}

// Set once serving has ended: the shutdown signal came or the serving loop
// failed.
struct ServingEnded {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  void fire() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return done; });
  }
};

// Worker threads of one server runtime; the last to leave frees it.
struct Workers {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_until(lock, deadline, [&] { return running == 0; });
  }
};

// The workers of a server whose stop's grace ran out while some were still
// in a call: kept here until they leave, then joined (by the next hand-over,
// by await_late_workers, at the latest when the process ends).
struct LatePool {
  std::shared_ptr<Workers> workers;
  std::unique_ptr<common::OwnedThreads> threads;  // destroyed first: joins them
};

struct LateWorkers {
  std::mutex mutex;
  std::vector<LatePool> pools;

  // Moves the pools whose workers have all left into `into`, to be joined
  // off the lock.
  void take_left(std::vector<LatePool>& into) {
    for (auto it = pools.begin(); it != pools.end();) {
      bool left = false;
      {
        std::lock_guard<std::mutex> idle(it->workers->mutex);
        left = it->workers->running == 0;
      }
      if (left) {
        into.push_back(std::move(*it));
        it = pools.erase(it);
      } else {
        ++it;
      }
    }
  }
};

LateWorkers& late_workers() {
  static LateWorkers late;
  return late;
}

void hand_over_late(LatePool pool) {
  std::vector<LatePool> left;
  std::lock_guard<std::mutex> lock(late_workers().mutex);
  late_workers().take_left(left);
  late_workers().pools.push_back(std::move(pool));
  // `left` is joined when the lock is gone (destroyed after it).
}

void run_server(std::string address, std::shared_ptr<const http::Router> router,
                ShutdownReceiver shutdown, OnBound on_bound, OnBindFailed on_failed) {
  // At least the serving pair, on one core too: a blocking handler calls
  // more threads in (runners.hpp), so the context is always run by more than
  // one, and its hint must never be 1 (asio then queues the work a handler
  // posts on that handler's own thread, where a blocked one never runs it).
  static_assert(Runners::kServing >= 2);
  const int threads = static_cast<int>(std::max(common::usable_cores(), Runners::kServing));
  std::shared_ptr<asio::io_context> ioc;
  try {
    ioc = std::make_shared<asio::io_context>(threads);
  } catch (const std::exception& e) {
    common::log_error("{}", e.what());
    if (on_failed) on_failed(std::string("its network runtime could not be made: ") + e.what());
    return;
  }

  auto bound = bind_listener(*ioc, address);
  if (!bound) {
    std::string message = fmt::format("Failed to bind TCP listener to {}: {}", address, bound.error().message());
    common::log_error("{}", message);
    write_to_debug_log(message);
    if (probe_vellumark_mcp(address)) {
      IS_SERVER_RUNNING.store(true);
      common::log_info("Port {} is already in use by another Rodazavur Adure MCP instance. Reusing.", address);
    } else {
      IS_SERVER_RUNNING.store(false);
    }
    if (on_failed) on_failed(bind_failure_reason(address, bound.error()));
    return;
  }
  std::shared_ptr<tcp::acceptor> acceptor = std::move(bound).value();

  std::string listening =
      fmt::format("MCP Server listening on {} - Legacy SSE (/sse) + Streamable HTTP (/mcp)", address);
  common::log_info("{}", listening);
  write_to_debug_log(listening);

  // The handler lives inside the io_context, so a plain pointer is enough.
  asio::io_context* raw = ioc.get();
  auto ended = std::make_shared<ServingEnded>();
  asio::co_spawn(*ioc, http::serve_listener(acceptor, router, ioc),
                 [raw, ended](std::exception_ptr failure, error_code ec) {
                   if (failure || (ec && ec != asio::error::operation_aborted)) {
                     std::string message = fmt::format("MCP Server run error: {}",
                                                       failure ? "serving task failed" : ec.message());
                     common::log_error("{}", message);
                     write_to_debug_log(message);
                   }
                   raw->stop();
                   ended->fire();
                 });
  shutdown.on_signal([weak = std::weak_ptr<asio::io_context>(ioc), ended] {
    if (auto live = weak.lock()) live->stop();
    ended->fire();
  });
  if (on_bound) {
    error_code ec;
    auto local = acceptor->local_endpoint(ec);
    if (!ec) on_bound(local);
  }
  acceptor.reset();  // the serving task owns it now

  // Held by every worker, like the runtime: one let go at shutdown may
  // still be inside it.
  auto runners = std::make_shared<Runners>(*ioc);
  auto workers = std::make_shared<Workers>();
  // Outlives every worker (it joins them), so a worker may start more
  // through a plain pointer.
  auto pool = std::make_unique<common::OwnedThreads>();
  int started = 0;
  // This thread runs no handler: it only waits for the end of serving, so
  // that a stop is never held up by a tool call still running.
  for (int idx = 0; idx < threads; ++idx) {
    {
      std::lock_guard<std::mutex> lock(workers->mutex);
      ++workers->running;
    }
    // The first of the pool serve; the rest are reserve.
    const bool serving = static_cast<std::size_t>(idx) < Runners::kServing;
    if (!serving) runners->add_reserve();
    try {
      pool->start([ioc, runners, workers, serving] {
        runners->run(serving);
        std::lock_guard<std::mutex> lock(workers->mutex);
        --workers->running;
        workers->idle.notify_all();
      });
      ++started;
    } catch (const std::system_error&) {
      if (!serving) runners->drop_reserve();
      std::lock_guard<std::mutex> lock(workers->mutex);
      --workers->running;
      break;  // serve with the threads there are
    }
  }
  // More threads when every one is in a blocking handler, counted like the
  // pool's so that the stop below waits for them too.
  runners->set_spawner([ioc, weak = std::weak_ptr<Runners>(runners), workers, owner = pool.get()]() -> bool {
    auto held = weak.lock();
    if (!held) return false;
    {
      std::lock_guard<std::mutex> lock(workers->mutex);
      ++workers->running;
    }
    try {
      owner->start([ioc, held, workers] {
        held->run(false);
        std::lock_guard<std::mutex> lock(workers->mutex);
        --workers->running;
        workers->idle.notify_all();
      });
      return true;
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(workers->mutex);
      --workers->running;
      return false;
    }
  });
  if (started == 0)
    runners->run(true);  // no thread could be started: serve here
  else
    ended->wait();
  runners->release();
  IS_SERVER_RUNNING.store(false);

  // Workers still busy in a handler after the grace period are handed over
  // and joined once they leave; the last one out frees the runtime (and with
  // it every open connection).
  if (!workers->wait_idle_until(std::chrono::steady_clock::now() + kShutdownGrace))
    hand_over_late(LatePool{workers, std::move(pool)});
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts || parts->port.empty() || parts->port.size() > 5) return std::nullopt;
  if (text.front() != '[' && parts->host.find(':') != std::string::npos) return std::nullopt;
  unsigned port = 0;
  for (char c : parts->port) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  error_code ec;
  auto ip = asio::ip::make_address(parts->host, ec);
  if (ec || (text.front() == '[') != ip.is_v6()) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool connect_within(int fd, const tcp::endpoint& endpoint, int timeout_ms) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, timeout_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { send(); }

void ShutdownSender::send() {
  if (shared_) fire(shared_);
}

void ShutdownReceiver::on_signal(std::function<void()> fn) {
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->fired) {
      shared_->on_fire = std::move(fn);
      return;
    }
  }
  fn();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  auto state = std::make_shared<detail::ShutdownState>();
  ShutdownSender sender;
  sender.shared_ = state;
  ShutdownReceiver receiver;
  receiver.shared_ = state;
  return {std::move(sender), std::move(receiver)};
}

ServerControl& ServerControl::operator=(ServerControl&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    thread_handle = std::move(other.thread_handle);
    shutdown = std::move(other.shutdown);
  }
  return *this;
}

ServerControl::~ServerControl() { stop_and_join(); }

void ServerControl::stop_and_join() {
  shutdown.send();
  if (thread_handle.joinable()) thread_handle.join();
}

bool await_late_workers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Workers>> waiting;
  {
    std::lock_guard<std::mutex> lock(late_workers().mutex);
    for (const auto& pool : late_workers().pools) waiting.push_back(pool.workers);
  }
  bool all_left = true;
  for (const auto& workers : waiting) all_left = workers->wait_idle_until(deadline) && all_left;
  std::vector<LatePool> left;
  std::lock_guard<std::mutex> lock(late_workers().mutex);
  late_workers().take_left(left);
  return all_left && late_workers().pools.empty();
}

std::string bind_failure_reason(std::string_view address, const error_code& ec) {
  const auto parts = split_host_port(address);
  const std::string port = parts ? parts->port : std::string(address);
  if (ec == asio::error::address_in_use) return fmt::format("port {} is in use", port);
  if (ec == asio::error::access_denied) return fmt::format("port {} may not be used by this program", port);
  return fmt::format("cannot listen on {}: {}", address, ec.message());
}

common::Result<std::thread, std::string> spawn_server(std::string address,
                                                      std::shared_ptr<const http::Router> router,
                                                      ShutdownReceiver shutdown, OnBound on_bound,
                                                      OnBindFailed on_failed) {
  try {
    return std::thread(run_server, std::move(address), std::move(router), std::move(shutdown),
                       std::move(on_bound), std::move(on_failed));
  } catch (const std::system_error&) {
    return common::Err(std::string("failed to spawn thread"));
  }
}

bool probe_vellumark_mcp(std::string_view address) {
  std::string text(address);
  for (std::size_t at = 0; (at = text.find("0.0.0.0", at)) != std::string::npos; at += 9)
    text.replace(at, 7, "127.0.0.1");
  auto endpoint = parse_socket_address(text);
  if (!endpoint) return false;

  Fd fd(::socket(endpoint->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || !connect_within(fd.get(), *endpoint, kProbeTimeoutMs)) return false;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval limit{0, kProbeTimeoutMs * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));

  const std::string request = fmt::format(
      "GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", endpoint->address().to_string());
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    if (n < 0) return false;
    if (n == 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  if (!common::is_valid_utf8(reply)) return false;
  return reply.find("\"status\":\"healthy\"") != std::string::npos;
}

}  // namespace mcp_server
