#include "mcp_server/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <poll.h>

#include "common/descriptors.hpp"
#include "mcp_server/runners.hpp"

namespace mcp_server::http {
namespace {

using boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr std::uint32_t kHeaderLimit = 32 * 1024;
// At most this much is read from the socket at a time, as the library's reads do.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
// How long a connection whose requests come back to back is waited for on
// the thread that answered it (see next_request_arrives_soon()).
constexpr auto kSameThreadWait = std::chrono::milliseconds(2);

// Cancels what the socket is doing when `after` passes while the guard
// lives. Made on the connection's strand, so its handler and the guard's end
// never run at once; the handler touches the socket only while the guard
// (and so the connection) still exists.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& strand, tcp::socket& socket, std::chrono::steady_clock::duration after)
      : timer_(strand, after), live_(std::make_shared<bool>(true)) {
    timer_.async_wait([&socket, live = live_](error_code ec) {
      if (ec || !*live) return;
      error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~Deadline() {
    *live_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> live_;
};

// Every deadline of one connection's request loop on one timer. A timer
// armed and cancelled per step costs a system call and wakes an idle worker
// for each cancellation, several times per request; here arming a deadline
// only records its time. The timer waits at most `tick` at a time (the
// shortest of the limits, so a later deadline never comes before the time
// it waits for), and when it fires it cancels the socket's operations if the
// recorded time has passed, or waits again. On the connection's strand, like
// the timer's handler; stop() before the socket goes.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(const asio::any_io_executor& strand, tcp::socket& socket, Clock::duration tick)
      : state_(std::make_shared<State>(strand, socket, tick)) {}
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The socket's operations are cancelled once `after` has passed, unless
  // disarmed or armed again before.
  void arm(Clock::duration after) {
    State& s = *state_;
    s.deadline = Clock::now() + after;
    if (s.waiting && s.deadline >= s.expiry) return;
    // Not waiting, or waiting for a later time than this deadline.
    wait(state_);
  }
  void disarm() { state_->deadline = Clock::time_point::max(); }
  void stop() {
    if (!state_->live) return;
    state_->live = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& strand, tcp::socket& socket, Clock::duration tick)
        : timer(strand), socket(socket), tick(tick > Clock::duration::zero() ? tick : std::chrono::milliseconds(1)) {}
    asio::steady_timer timer;
    tcp::socket& socket;  // used only while `live`
    const Clock::duration tick;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point expiry{};
    bool waiting = false;
    bool live = true;
    std::uint64_t round = 0;  // tells the current wait from cancelled ones
  };

  static void wait(const std::shared_ptr<State>& state) {
    State& s = *state;
    const auto now = Clock::now();
    s.expiry = s.deadline - now > s.tick ? now + s.tick : s.deadline;
    s.waiting = true;
    const std::uint64_t round = ++s.round;
    s.timer.expires_at(s.expiry);  // cancels an earlier wait, whose round is then stale
    s.timer.async_wait([state, round](error_code) {
      State& s = *state;
      if (!s.live || round != s.round) return;
      s.waiting = false;
      if (s.deadline == Clock::time_point::max()) return;  // disarmed: the next arm waits again
      if (Clock::now() < s.deadline) {
        wait(state);
        return;
      }
      s.deadline = Clock::time_point::max();
      error_code ignored;
      s.socket.cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

class ConnectionContext final : public RequestContext {
 public:
  ConnectionContext(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                    std::optional<tcp::endpoint> client, Watchdog& watchdog,
                    std::chrono::steady_clock::duration transfer_deadline)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        client_(std::move(client)),
        watchdog_(watchdog),
        transfer_deadline_(transfer_deadline) {}

  const bhttp::request_header<>& header() const override { return parser_.get(); }
  const std::optional<tcp::endpoint>& client() const override { return client_; }

  asio::awaitable<BodyRead> read_body(std::size_t limit) override {
    if (!body_) body_ = co_await read_once(limit);
    BodyRead result = *body_;
    if (result.status == BodyStatus::Ok && result.body.size() > limit) {
      result.status = BodyStatus::TooLarge;
      result.body.clear();
    }
    co_return result;
  }

  // Whether the whole request has been taken off the connection.
  bool complete() const { return parser_.is_done(); }

 private:
  asio::awaitable<BodyRead> read_once(std::size_t limit) {
    if (parser_.is_done()) co_return BodyRead{BodyStatus::Ok, parser_.get().body()};
    if (auto length = parser_.content_length(); length && *length > limit)
      co_return BodyRead{BodyStatus::TooLarge, {}};
    // A body that trickles in holds the connection no longer than this.
    watchdog_.arm(transfer_deadline_);
    struct Disarm {
      Watchdog& watchdog;
      ~Disarm() { watchdog.disarm(); }
    } disarm{watchdog_};
    if (expects_continue(parser_.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return BodyRead{BodyStatus::Failed, {}};
    }
    parser_.body_limit(limit);
    error_code ec;
    // A body that came with its header is parsed here and now: a read that
    // needs no input still hands its completion to another worker thread.
    if (!parse_buffered(ec) && !ec)
      co_await bhttp::async_read(socket_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) co_return BodyRead{BodyStatus::TooLarge, {}};
    if (ec) co_return BodyRead{BodyStatus::Failed, {}};
    co_return BodyRead{BodyStatus::Ok, parser_.get().body()};
  }

  // Feeds the buffered bytes to the parser as the read would: true once the
  // message is complete; false with `ec` clear when more input is needed.
  bool parse_buffered(error_code& ec) {
    parser_.eager(true);
    while (!parser_.is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || used == 0) return false;
    }
    return parser_.is_done();
  }

  static bool expects_continue(const bhttp::request_header<>& h) {
    return beast::iequals(h[bhttp::field::expect], "100-continue");
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<tcp::endpoint> client_;
  Watchdog& watchdog_;
  std::chrono::steady_clock::duration transfer_deadline_;
  std::optional<BodyRead> body_;
};

// The wake of one streamed reply. The timer pointer is set and cleared on
// the connection's strand while a wait is pending; notify() only reads it
// under the lock and leaves the cancelling to the strand, posted there only
// while the server's runtime still exists.
class ConnectionWake final : public StreamWake, public std::enable_shared_from_this<ConnectionWake> {
 public:
  ConnectionWake(asio::any_io_executor strand, std::weak_ptr<asio::io_context> runtime)
      : strand_(std::move(strand)), runtime_(std::move(runtime)) {}

  void notify() override {
    std::shared_ptr<asio::io_context> alive;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
      if (!timer_) return;  // the next wait sees `pending_`
      alive = runtime_.lock();
      if (!alive) return;
    }
    asio::post(strand_, [self = shared_from_this()] { self->cancel_timer(); });
    // `alive` is released outside the lock: the runtime may end here.
  }

  // On the strand.
  void cancel_timer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_) timer_->cancel();
  }
  // Arms the wait on `timer`; false (and the notification taken) when one
  // came in meanwhile, so that none is lost between a check and the wait.
  bool arm(asio::steady_timer* timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::exchange(pending_, false)) return false;
    timer_ = timer;
    return true;
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    timer_ = nullptr;
  }
  bool take_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;
  asio::steady_timer* timer_ = nullptr;
  asio::any_io_executor strand_;
  std::weak_ptr<asio::io_context> runtime_;
};

class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(tcp::socket& socket, std::shared_ptr<ConnectionWake> wake,
              std::chrono::steady_clock::duration transfer_deadline)
      : socket_(socket), wake_(std::move(wake)), transfer_deadline_(transfer_deadline) {}

  asio::awaitable<bool> write(std::string data) override {
    if (gone_) co_return false;
    if (data.empty()) co_return socket_.is_open();
    error_code ec;
    // A client that stops reading ends its stream instead of holding it.
    Deadline deadline(co_await asio::this_coro::executor, socket_, transfer_deadline_);
    co_await asio::async_write(socket_, bhttp::make_chunk(asio::buffer(data)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) gone_ = true;
    co_return !ec;
  }

  asio::awaitable<bool> wait(std::chrono::steady_clock::duration at_most) override {
    if (gone_) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, at_most);
    if (!wake_->arm(&timer)) co_return true;
    struct Pending {
      ChunkWriter& writer;
      ~Pending() {
        writer.wake_->disarm();
        writer.waiting_ = nullptr;
      }
    } pending{*this};
    waiting_ = &timer;
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (gone_) co_return false;
    co_return wake_->take_pending();
  }

  bool client_gone() const override { return gone_; }
  std::shared_ptr<StreamWake> wake() override { return wake_; }

  // On the strand, when the client closed its side.
  void mark_gone() {
    gone_ = true;
    if (waiting_) waiting_->cancel();
  }

 private:
  tcp::socket& socket_;
  std::shared_ptr<ConnectionWake> wake_;
  std::chrono::steady_clock::duration transfer_deadline_;
  bool gone_ = false;
  asio::steady_timer* waiting_ = nullptr;
};

// Reads (and drops) what a streaming client still sends, to learn at once
// when it closes the connection. It must end before the socket does: the
// stream's end sets `ended` and cancels the read, and the connection waits
// for `finished`. A cancel finds no read to cancel when the watch has not
// begun yet or its read has just completed: `ended` is looked at before
// every read, so the watch never starts one after the stream's end (which
// would wait for the client to close).
struct PeerWatch {
  bool done = false;
  bool ended = false;
  asio::steady_timer* finished = nullptr;
};

asio::awaitable<void> watch_peer(tcp::socket& socket, ChunkWriter& writer, std::shared_ptr<PeerWatch> watch) {
  std::array<char, 1024> scratch{};
  while (!watch->ended) {
    error_code ec;
    co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  watch->done = true;
  writer.mark_gone();
  if (watch->finished) watch->finished->cancel();
}

// The connection's socket is non-blocking, so that a read or write that
// can be done at once is done in place: an asynchronous operation, even one
// that finishes at once, hands its completion to the scheduler, which wakes
// another worker thread for it (an idle core's wake-up per step of every
// request). Only what would block waits through the reactor.
bool would_block(error_code& ec) {
  if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
  ec = {};
  return true;
}

// Parses what has arrived of a request's header, reading without waiting:
// true once the header is whole or `ec` holds why it cannot be; false when
// the rest is still to come.
bool read_header_now(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, error_code& ec) {
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more)
        ec = {};
      else if (ec || parser.is_header_done())
        return true;
    }
    const std::size_t got = socket.read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), ec);
    if (would_block(ec)) return false;
    if (ec) return true;
    buffer.commit(got);
  }
}

asio::awaitable<bool> write_reply(tcp::socket& socket, Reply& reply, bool head, bool keep_alive,
                                  std::weak_ptr<asio::io_context> runtime, Watchdog& watchdog,
                                  std::chrono::steady_clock::duration transfer_deadline) {
  error_code ec;
  Response& res = reply.response;
  res.version(11);
  auto executor = co_await asio::this_coro::executor;
  if (reply.stream) {
    bhttp::response<bhttp::empty_body> start{res.base()};
    start.keep_alive(false);
    start.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{start};
    {
      Deadline deadline(executor, socket, transfer_deadline);
      co_await bhttp::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || head) co_return false;
    ChunkWriter writer(socket, std::make_shared<ConnectionWake>(executor, runtime), transfer_deadline);
    auto watch = std::make_shared<PeerWatch>();
    asio::co_spawn(executor, watch_peer(socket, writer, watch), asio::detached);
    co_await reply.stream(writer);
    if (!writer.client_gone()) {
      Deadline deadline(executor, socket, transfer_deadline);
      co_await asio::async_write(socket, bhttp::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    error_code ignored;
    watch->ended = true;
    socket.cancel(ignored);
    if (!watch->done) {
      asio::steady_timer finished(executor, std::chrono::steady_clock::duration::max());
      watch->finished = &finished;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      watch->finished = nullptr;
    }
    co_return false;
  }
  res.keep_alive(keep_alive);
  if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
  watchdog.arm(transfer_deadline);
  bhttp::response_serializer<bhttp::string_body> sr{res};
  // Written at once as far as the socket takes it; only the rest waits.
  if (head) {
    bhttp::write_header(socket, sr, ec);
    if (would_block(ec))
      co_await bhttp::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    bhttp::write(socket, sr, ec);
    if (would_block(ec)) co_await bhttp::async_write(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
  watchdog.disarm();
  co_return !ec && keep_alive;
}

// A reply sent before the request body was read (a refusal, a body over
// its limit) must reach a client that is still sending: closing at once
// would reset the connection and lose the reply. So stop sending, and read
// and drop what still comes for a bounded time before closing.
asio::awaitable<void> drain_before_close(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kDrainTime);
  deadline.async_wait([&socket](error_code waited) {
    error_code ignored;
    if (!waited) socket.cancel(ignored);
  });
  std::array<char, 16 * 1024> scratch{};
  std::size_t total = 0;
  while (total < kDrainLimit) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(scratch),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  deadline.cancel();
}

// Waits up to `wait` on this thread for the connection's next request.
// Handed to the reactor, the next request of a client that calls back to
// back lands on whichever server thread waits there: one that has slept
// through the whole last request, on a core whose caches hold nothing of
// it, and whose wake-up in this kind of virtual machine alone costs tens of
// microseconds. Waiting here keeps the connection on the thread (and core)
// that just served it. The wait counts as a blocking call, so other
// connections still get a thread meanwhile; only server threads wait.
bool next_request_arrives_soon(tcp::socket& socket, std::chrono::steady_clock::duration wait) {
  if (!Runners::current() || wait <= std::chrono::steady_clock::duration::zero()) return false;
  BlockingCall blocking;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd watched{socket.native_handle(), POLLIN, 0};
  return ::ppoll(&watched, 1, &limit, nullptr) > 0;
}

// Where a connection closed to make room for another finds its socket; on
// the connection's strand only, and cleared before the socket goes.
struct Presence {
  tcp::socket* socket = nullptr;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::weak_ptr<asio::io_context> runtime, ConnectionLimits limits,
                                       ConnectionSlot slot,  // held while the connection lives
                                       std::shared_ptr<Presence> presence) {
  presence->socket = &socket;
  beast::flat_buffer buffer;
  std::optional<tcp::endpoint> client;
  {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (!ec) client = peer;
  }
  {
    error_code ignored;
    socket.non_blocking(true, ignored);  // see would_block()
  }
  const auto executor = co_await asio::this_coro::executor;
  Watchdog watchdog(executor, socket,
                    std::min({limits.idle_timeout, limits.header_deadline, limits.transfer_deadline}));
  // Whether a reply has gone out, when, and whether the request after the
  // one before came within kSameThreadWait of its reply: only then is the
  // next one waited for here. An agent that calls now and then is handed to
  // the reactor at once and holds no thread.
  bool answered = false, back_to_back = true;
  std::chrono::steady_clock::time_point replied_at;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The real limit is the handler's, set when it reads the body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    // Until its header is whole, the connection may be closed to make room.
    slot.waiting();
    if (buffer.size() == 0 &&
        !(answered && back_to_back &&
          next_request_arrives_soon(socket, std::min<std::chrono::steady_clock::duration>(kSameThreadWait,
                                                                                          limits.idle_timeout)))) {
      // A connection that sends nothing gives its place back: a kept-alive
      // one after the idle wait, a new one when its first header is late
      // (that deadline runs from the opening).
      watchdog.arm(answered ? limits.idle_timeout : limits.header_deadline);
      co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      back_to_back = answered && std::chrono::steady_clock::now() - replied_at < kSameThreadWait;
    }
    // Once a request has begun, its header must arrive whole in time:
    // before that, nothing (not even the gate) has looked at it.
    if (answered) watchdog.arm(limits.header_deadline);
    if (!read_header_now(socket, buffer, parser, ec))
      co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    watchdog.disarm();
    if (ec || !slot.working()) break;

    ConnectionContext ctx(socket, buffer, parser, client, watchdog, limits.transfer_deadline);
    const bool head = parser.get().method() == bhttp::verb::head;
    Reply reply;
    bool failed = false;
    try {
      reply = co_await router->handle(ctx);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) reply = text_response(bhttp::status::internal_server_error, "Internal Server Error");
    const bool keep_alive = !failed && parser.get().keep_alive() && ctx.complete();
    bool open = false;
    try {
      open = co_await write_reply(socket, reply, head, keep_alive, runtime, watchdog, limits.transfer_deadline);
    } catch (const std::exception&) {
      open = false;
    }
    if (open) {
      answered = true;
      replied_at = std::chrono::steady_clock::now();
      continue;
    }
    watchdog.disarm();
    if (!ctx.complete() && !reply.stream) co_await drain_before_close(socket);
    break;
  }
  watchdog.stop();
  presence->socket = nullptr;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// A connection past a cap is told so (503 with Retry-After) rather than
// closed unanswered, which a client cannot tell from a crash. The answer is
// written with its own deadline and the rest of the request drained, as for
// any reply sent before a request was read; at most kMaxRefusing such
// connections are kept at once, past which one is closed as before.
constexpr std::size_t kMaxRefusing = 64;
constexpr auto kRefusalDeadline = std::chrono::seconds(1);
constexpr std::string_view kBusyBody = "The agent server has too many open connections; try again in a moment.\n";

const std::string& busy_reply() {
  static const std::string text = [] {
    std::string out =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: ";
    out += std::to_string(kBusyBody.size());
    out += "\r\n\r\n";
    out += kBusyBody;
    return out;
  }();
  return text;
}

asio::awaitable<void> refuse_busy(tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> refusing) {
  struct Leave {
    std::atomic<std::size_t>& count;
    ~Leave() { --count; }
  } leave{*refusing};
  error_code ec;
  {
    Deadline deadline(co_await asio::this_coro::executor, socket, kRefusalDeadline);
    co_await asio::async_write(socket, asio::buffer(busy_reply()), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) co_await drain_before_close(socket);
  socket.close(ec);
}

bool is_transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<error_code> serve_listener(std::shared_ptr<tcp::acceptor> acceptor,
                                           std::shared_ptr<const Router> router,
                                           std::weak_ptr<asio::io_context> runtime, ConnectionLimits limits) {
  auto admission = ConnectionAdmission::create(limits);
  auto refusing = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return ec;
      // Out of descriptors or memory: wait for connections to close.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    common::set_close_on_exec(socket.native_handle());  // Asio accepts without the flag
    // Past a cap the connection is closed at once, before it can hold a
    // descriptor that agents on this computer need.
    error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    auto executor = asio::make_strand(acceptor->get_executor());
    auto presence = std::make_shared<Presence>();
    // Closing a connection to make room cancels what it waits for, on its
    // own strand; it then sees that its place has gone.
    auto close = [executor, weak = std::weak_ptr<Presence>(presence)] {
      asio::post(executor, [weak] {
        auto present = weak.lock();
        if (!present || !present->socket) return;
        error_code ignored;
        present->socket->cancel(ignored);
      });
    };
    std::optional<ConnectionSlot> slot;
    if (!peer_error) slot = admission->admit(peer.address(), std::move(close));
    if (!slot) {
      if (!peer_error && refusing->fetch_add(1) < kMaxRefusing) {
        asio::co_spawn(executor, refuse_busy(std::move(socket), refusing), asio::detached);
        continue;
      }
      if (!peer_error) --*refusing;
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(executor,
                   serve_connection(std::move(socket), router, runtime, limits, std::move(*slot), std::move(presence)),
                   asio::detached);
  }
}

}  // namespace mcp_server::http
