// The HTTP server's defences against clients that hold connections: caps on
// how many are open, and deadlines for silent or slow ones. A real server on
// loopback with small limits; clients are plain sockets.
#include "mcp_server/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "connector_test_support.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace http = mcp_server::http;
using boost::system::error_code;

asio::awaitable<http::Reply> echo_body(http::RequestContext& ctx) {
  http::BodyRead read = co_await ctx.read_body(1 << 20);
  co_return http::Reply(http::text_response(bhttp::status::ok, read.body));
}

// More than a socket's largest send buffer (4 MB), so that its reply
// cannot be written at once.
const std::string& large_text() {
  static const std::string text = [] {
    std::string made(12 << 20, '\0');
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return made;
  }();
  return text;
}

// Writes a piece every 20 ms until the client goes.
asio::awaitable<void> tick_forever(http::StreamWriter& writer) {
  for (;;) {
    if (!co_await writer.write("tick\n")) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

http::Router ok_router() {
  http::Router router;
  router.route("/ok", http::MethodRouter().get(http::immediate([](http::RequestContext&) {
    return http::Reply(http::text_response(bhttp::status::ok, "ok"));
  })));
  router.route("/echo", http::MethodRouter().post(echo_body));
  router.route("/stream", http::MethodRouter().get(http::immediate([](http::RequestContext&) {
    http::Reply reply(http::empty_response(bhttp::status::ok));
    reply.stream = tick_forever;
    return reply;
  })));
  router.route("/large", http::MethodRouter().get(http::immediate([](http::RequestContext&) {
    return http::Reply(http::text_response(bhttp::status::ok, large_text()));
  })));
  return router;
}

// serve_listener on its own runtime and threads, with the given limits.
class LimitedServer {
 public:
  explicit LimitedServer(http::ConnectionLimits limits)
      : ioc_(std::make_shared<asio::io_context>(2)),
        acceptor_(std::make_shared<tcp::acceptor>(*ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*ioc_,
                   http::serve_listener(acceptor_, std::make_shared<const http::Router>(ok_router()), ioc_, limits),
                   asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([ioc = ioc_] { ioc->run(); });
  }
  ~LimitedServer() {
    ioc_->stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }

 private:
  std::shared_ptr<asio::io_context> ioc_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// A client connection from `from` (a loopback address). Reads give up after
// 20 s, so a server that never closes fails the test instead of hanging it.
class Client {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  Client(unsigned short port, const std::string& from = "127.0.0.1", int receive_buffer = 0) : socket_(ioc_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0)
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // Everything the server sends until it closes; nothing when it does not
  // close within the read limit.
  std::optional<std::string> until_closed() {
    std::string got;
    std::array<char, 4096> chunk{};
    for (;;) {
      error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      got.append(chunk.data(), n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return got;
      if (ec) return std::nullopt;
    }
  }
  // One request on this connection, kept alive; the reply's body.
  std::string request(const std::string& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    error_code ec;
    bhttp::read(socket_, buffer, res, ec);
    return ec ? "error: " + ec.message() : res.body();
  }
  // The next reply on this connection, read as it comes.
  bhttp::response<bhttp::string_body> reply(boost::beast::flat_buffer& buffer) {
    bhttp::response<bhttp::string_body> res;
    error_code ec;
    bhttp::read(socket_, buffer, res, ec);
    if (ec) res.body() = "error: " + ec.message();
    return res;
  }
  // Some bytes of a reply still coming (a stream's next pieces).
  bool receives() {
    std::array<char, 256> chunk{};
    error_code ec;
    return socket_.read_some(asio::buffer(chunk), ec) > 0 && !ec;
  }
  void close() { socket_.close(); }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

TEST(HttpServerLimits, SilentAndSlowClientsAreClosedWhileOthersAreServed) {
  http::ConnectionLimits limits;
  limits.header_deadline = 300ms;
  limits.idle_timeout = 300ms;
  limits.transfer_deadline = 300ms;
  LimitedServer server(limits);

  Client silent(server.port());
  Client slow_header(server.port());
  slow_header.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
  Client slow_body(server.port());
  slow_body.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc");
  Client kept(server.port());
  EXPECT_EQ(kept.request("/ok"), "ok");

  EXPECT_EQ(silent.until_closed(), "");
  EXPECT_EQ(slow_header.until_closed(), "");
  EXPECT_TRUE(slow_body.until_closed().has_value());
  // A kept-alive connection that then goes quiet is closed too.
  EXPECT_EQ(kept.until_closed(), "");
  EXPECT_EQ(Client(server.port()).request("/ok"), "ok");
}

// One connection's deadlines all run on one timer: each request must renew
// the idle wait, and the limits must still bite after many requests.
TEST(HttpServerLimits, AConnectionReusedManyTimesStillClosesAQuietOrStalledPeer) {
  http::ConnectionLimits limits;
  limits.header_deadline = 250ms;
  limits.idle_timeout = 400ms;
  limits.transfer_deadline = 250ms;
  LimitedServer server(limits);

  struct Case {
    const char* name;
    std::string stall;  // sent after the requests; empty: nothing
    bool reply_expected;
  };
  const Case cases[] = {
      {"goes quiet", "", false},
      {"stalls in a header", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ", false},
      {"stalls in a body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // Requests spaced so that together they outlast every limit, each well
    // within the idle wait.
    for (int n = 0; n < 12; ++n) {
      ASSERT_EQ(client.request("/ok"), "ok") << "request " << n;
      std::this_thread::sleep_for(100ms);
    }
    if (!c.stall.empty()) client.send(c.stall);
    const auto start = std::chrono::steady_clock::now();
    auto rest = client.until_closed();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(!rest->empty(), c.reply_expected) << *rest;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Requests sent together, the first answered with more than the socket
// takes at once: the server writes what it can at once and the rest as the
// client reads, then answers the requests that came along, in order.
TEST(HttpServerLimits, RequestsSentTogetherAreAnsweredInOrderAndALargeReplyArrivesWhole) {
  LimitedServer server(http::ConnectionLimits{});
  Client client(server.port(), "127.0.0.1", 4096);
  client.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
              "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
              "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  boost::beast::flat_buffer buffer;
  const auto large = client.reply(buffer);
  EXPECT_EQ(large.result(), bhttp::status::ok);
  EXPECT_TRUE(large.body() == large_text()) << "got " << large.body().size() << " bytes";
  EXPECT_EQ(client.reply(buffer).body(), "hello");
  const auto last = client.reply(buffer);
  EXPECT_EQ(last.body(), "ok");
  EXPECT_FALSE(last.keep_alive());
}

TEST(HttpServerLimits, ConnectionsPastTheCapsAreAnswered503AtOnceAndTheirPlacesComeBack) {
  http::ConnectionLimits limits;
  limits.per_loopback_address = 2;
  limits.total = 3;
  LimitedServer server(limits);

  // Streams: connections at work, whose places no newcomer takes.
  const std::string stream = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  first->send(stream);
  second.send(stream);
  EXPECT_TRUE(first->receives());
  EXPECT_TRUE(second.receives());
  // A third from the same address is told to come back, and closed ...
  auto busy = [&](const std::string& from) {
    Client refused(server.port(), from);
    refused.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return refused.until_closed().value_or("(not closed)");
  };
  const std::string answer_503 =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 71\r\n\r\n"
      "The agent server has too many open connections; try again in a moment.\n";
  EXPECT_EQ(busy("127.0.0.1"), answer_503);
  // ... another address still has room, up to the total.
  Client other(server.port(), "127.0.0.2");
  other.send(stream);
  EXPECT_TRUE(other.receives());
  EXPECT_EQ(busy("127.0.0.3"), answer_503);
  // A client that sends nothing is told too.
  EXPECT_EQ(Client(server.port(), "127.0.0.3").until_closed().value_or(""), answer_503);

  // A closed connection gives its place back once the server has seen it go.
  first->close();
  first.reset();
  std::string answer;
  for (int attempt = 0; attempt < 200 && answer != "ok"; ++attempt) {
    Client again(server.port());
    answer = again.request("/ok");
    if (answer != "ok") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer, "ok");
}

// A program on this computer that opens the loopback cap's worth of
// connections and sends nothing, or only part of a header, must not lock
// the agents out until those connections time out.
TEST(HttpServerLimits, AFullCapOfIdleLoopbackConnectionsStillLetsANewClientIn) {
  http::ConnectionLimits limits;  // the real caps
  limits.header_deadline = 60s;   // nothing times out during the test
  limits.room_after = 200ms;
  LimitedServer server(limits);
  struct Case {
    const char* name;
    const char* from;  // a loopback address of its own, so cases do not meet
    std::string sent;
  };
  const Case cases[] = {
      {"silent", "127.0.0.1", ""},
      {"half a header", "127.0.0.2", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < limits.per_loopback_address; ++i) {
      idle.push_back(std::make_unique<Client>(server.port(), c.from));
      if (!c.sent.empty()) idle.back()->send(c.sent);
    }
    std::this_thread::sleep_for(limits.room_after + 100ms);
    for (int n = 0; n < 3; ++n) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Client(server.port(), c.from).request("/ok"), "ok") << "client " << n;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    // The oldest idle connection is the one that gave its place.
    EXPECT_EQ(idle.front()->until_closed(), "");
  }
}

// A new connection must send its whole first header within the header
// deadline even when it sends nothing at all; a kept-alive connection
// still waits the (longer) idle time between requests.
TEST(HttpServerLimits, ANewConnectionWithoutAHeaderIsClosedButAKeptAliveOneWaits) {
  http::ConnectionLimits limits;
  limits.header_deadline = 300ms;
  limits.idle_timeout = 60s;
  LimitedServer server(limits);

  Client silent(server.port());
  Client kept(server.port());
  ASSERT_EQ(kept.request("/ok"), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.until_closed(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(kept.request("/ok"), "ok");
}

// Making room takes connections waiting for a request, never a stream or
// one being served; new connections that never sent a request go before
// kept-alive ones.
TEST(HttpServerLimits, MakingRoomSparesStreamsAndTakesNeverAnsweredConnectionsFirst) {
  http::ConnectionLimits limits;
  limits.per_loopback_address = 3;
  limits.header_deadline = 60s;
  limits.room_after = 0s;
  LimitedServer server(limits);

  Client stream(server.port());
  stream.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(stream.receives());
  Client kept(server.port());
  ASSERT_EQ(kept.request("/ok"), "ok");
  Client silent(server.port());

  Client first(server.port());
  EXPECT_EQ(first.request("/ok"), "ok");
  EXPECT_EQ(silent.until_closed(), "");
  EXPECT_EQ(Client(server.port()).request("/ok"), "ok");
  EXPECT_EQ(kept.until_closed(), "");  // waiting longer than `first`
  EXPECT_TRUE(stream.receives());
}

// Many agents connecting at once fill the loopback cap with connections
// their clients are about to use: a newcomer is told to come back rather
// than one of those being closed unanswered under its client.
TEST(HttpServerLimits, ANewcomerAtTheCapIsAnswered503InsteadOfClosingAConnectionAboutToBeUsed) {
  http::ConnectionLimits limits;
  limits.per_loopback_address = 2;
  limits.header_deadline = 60s;
  limits.room_after = 60s;
  LimitedServer server(limits);

  Client kept(server.port());
  ASSERT_EQ(kept.request("/ok"), "ok");
  Client opened(server.port());
  Client newcomer(server.port());
  newcomer.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(newcomer.until_closed().value_or("").rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", 0), 0u);
  EXPECT_EQ(kept.request("/ok"), "ok");
  EXPECT_EQ(opened.request("/ok"), "ok");
}

TEST(ConnectionAdmission, OtherComputersGetTheirShareAndLoopbackKeepsTheRest) {
  http::ConnectionLimits limits;
  limits.total = 6;
  limits.remote_total = 3;
  limits.per_remote_address = 2;
  limits.per_loopback_address = 4;
  auto admission = http::ConnectionAdmission::create(limits);
  auto ip = [](const char* text) { return asio::ip::make_address(text); };

  std::vector<http::ConnectionSlot> held;
  struct Step {
    const char* from;
    bool admitted;
  };
  const Step steps[] = {
      {"10.0.0.1", true},  {"10.0.0.1", true},  {"10.0.0.1", false},  // per address
      {"10.0.0.2", true},  {"10.0.0.3", false},                       // all other computers
      {"127.0.0.1", true}, {"127.0.0.1", true}, {"::1", true},        // the rest is loopback's
      {"127.0.0.1", false},                                           // total
  };
  for (const Step& step : steps) {
    auto slot = admission->admit(ip(step.from));
    EXPECT_EQ(slot.has_value(), step.admitted) << step.from << " after " << held.size();
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(admission->open(), 6u);
  held.erase(held.begin());  // one of 10.0.0.1's
  EXPECT_EQ(admission->open(), 5u);
  EXPECT_TRUE(admission->admit(ip("10.0.0.3")).has_value());
  EXPECT_EQ(admission->open(), 5u);  // that slot went as soon as it was dropped
}

}  // namespace
