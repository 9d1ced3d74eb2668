// The server-thread routine, its shutdown, streamed replies and the probe.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cores.hpp"
#include "connector_test_support.hpp"
#include "mcp_server/notice.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/runners.hpp"
#include "test_support.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace mcp = mcp_server;
namespace http = mcp_server::http;

http::Router connector_router() {
  return mcp::build_connector_router(mcp::McpState::create("db", "vault", common::AppHandle()));
}

asio::awaitable<void> count_forever(http::StreamWriter& out) {
  for (int n = 0;; ++n) {
    if (!co_await out.write("tick " + std::to_string(n) + "\n")) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> three_pieces(http::StreamWriter& out) {
  for (const char* piece : {"a", "bb", "ccc"})
    if (!co_await out.write(piece)) co_return;
}

http::Router stream_router() {
  http::Router router;
  router.route("/forever", http::MethodRouter().get(http::immediate([](http::RequestContext&) {
    http::Reply reply(http::empty_response(bhttp::status::ok));
    reply.response.set(bhttp::field::content_type, "text/event-stream");
    reply.stream = count_forever;
    return reply;
  })));
  router.route("/three", http::MethodRouter().get(http::immediate([](http::RequestContext&) {
    http::Reply reply(http::empty_response(bhttp::status::ok));
    reply.stream = three_pieces;
    return reply;
  })));
  return router;
}

unsigned short unused_port() { return test_support::unused_loopback_port(); }

TEST(ServerThread, StreamedReplySendsItsPiecesAndEnds) {
  RunningServer server(stream_router(), kLocal);
  HttpReply r = get(server.port(), "/three");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "abbccc");
}

TEST(ServerThread, KeepsAConnectionOpenForTheNextRequest) {
  RunningServer server(connector_router(), kLocal);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  boost::beast::flat_buffer buffer;
  for (int round = 0; round < 3; ++round) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
    req.set(bhttp::field::host, "localhost");
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u) << round;
    EXPECT_TRUE(res.keep_alive());
  }
}

// A client's next request is waited for a moment on the thread that
// answered the last one, then by the reactor: one that comes at once, just
// inside or past that moment, or long after, is answered all the same, in
// order, and a client that closes in between is let go.
TEST(ServerThread, TheNextRequestIsAnsweredWhenItComesAtOnceOrAfterAPause) {
  RunningServer server(connector_router(), kLocal);
  for (const auto pause : {0ms, 1ms, 2ms, 3ms, 50ms}) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    boost::beast::flat_buffer buffer;
    for (int round = 0; round < 4; ++round) {
      // Back to back twice (waited for on the thread), then after the pause.
      if (round >= 2) std::this_thread::sleep_for(pause);
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
      req.set(bhttp::field::host, "localhost");
      bhttp::write(socket, req);
      bhttp::response_parser<bhttp::string_body> res;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, res, ec);
      ASSERT_FALSE(ec) << pause.count() << " ms, round " << round << ": " << ec.message();
      EXPECT_EQ(res.get().result_int(), 200u) << pause.count() << " ms, round " << round;
      EXPECT_NE(res.get().body().find("healthy"), std::string::npos) << pause.count() << " ms, round " << round;
    }
    socket.shutdown(tcp::socket::shutdown_send);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << pause.count() << " ms: the server did not close";
  }
}

// Calls whose handler blocks, more of them than the threads that serve
// while nothing blocks: other connections are still answered meanwhile.
TEST(ServerThread, HandlersThatBlockDoNotHoldUpOtherConnections) {
  // The server runs as many threads as this process may use cores.
  const std::size_t cores = common::usable_cores();
  if (cores < 4) GTEST_SKIP() << "needs threads to spare beyond the serving ones";
  const int blockers = static_cast<int>(std::min<std::size_t>(cores - 1, 6));
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  mcp::set_message_dispatcher([&](const mcp::McpState&, const http::Headers&, const http::tcp::endpoint&,
                                  const mcp::MessageParams&, const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return released; });
    return http::text_response(bhttp::status::ok, "done");
  });
  {
    RunningServer server(connector_router(), kLocal);
    std::vector<std::thread> callers;
    std::vector<std::string> answers(static_cast<std::size_t>(blockers));
    for (int n = 0; n < blockers; ++n)
      callers.emplace_back([&, n] { answers[static_cast<std::size_t>(n)] = post(server.port(), "/mcp", "{}").body; });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return inside == blockers; })) << inside << " of " << blockers;
    }
    // Every handler is inside its call now; a plain request still gets through.
    EXPECT_EQ(get(server.port(), "/health").status, 200);
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (auto& caller : callers) caller.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, "done");
  }
  mcp::set_message_dispatcher({});
}

// Long tool calls on every thread the server starts with (more of them
// than cores, as when calls queue behind one slow call's lock): the health
// check and a new session are still answered, and a stop still ends the
// server at once.
TEST(ServerThread, HandlersBlockingOnEveryThreadLeaveHealthNewSessionsAndStopAnswered) {
  const int blockers = static_cast<int>(common::usable_cores()) + 3;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  mcp::set_message_dispatcher([&](const mcp::McpState&, const http::Headers&, const http::tcp::endpoint&,
                                  const mcp::MessageParams&, const std::string& body) {
    if (body == "initialize") return http::text_response(bhttp::status::ok, "session");
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
    return http::text_response(bhttp::status::ok, "done");
  });
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  std::vector<std::thread> callers;
  {
    RunningServer server(connector_router(), kLocal);
    const unsigned short port = server.port();
    for (int n = 0; n < blockers; ++n)
      callers.emplace_back([port] {
        try {
          (void)post(port, "/mcp", "{}");
        } catch (const std::exception&) {
          // The server stopped before answering: expected for some.
        }
      });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return inside == blockers; })) << inside << " of " << blockers;
    }
    // Asked on their own threads, so that a server with no thread left fails
    // the test instead of hanging it.
    auto health = std::async(std::launch::async, [port] { return get(port, "/health").status; });
    auto session = std::async(std::launch::async, [port] { return post(port, "/mcp", "initialize").body; });
    const bool health_answered = health.wait_for(10s) == std::future_status::ready;
    const bool session_answered = session.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(health_answered);
    EXPECT_TRUE(session_answered);
    if (health_answered) {
      EXPECT_EQ(health.get(), 200);
    }
    if (session_answered) {
      EXPECT_EQ(session.get(), "session");
    }

    const auto stopping = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the stop waited for the handlers";
    release();
  }
  for (auto& caller : callers) caller.join();
  mcp::set_message_dispatcher({});
}

// A call still running when its server stopped: the stop does not wait for
// it past the grace, and its thread, let go before, is joined once the call
// has ended, so that none outlives the process's end.
TEST(ServerThread, AStopLeavesACallStillRunningAndItsThreadIsJoinedOnceItEnds) {
  const std::size_t before = test_support::settled_thread_count();
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  mcp::set_message_dispatcher([&](const mcp::McpState&, const http::Headers&, const http::tcp::endpoint&,
                                  const mcp::MessageParams&, const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return http::text_response(bhttp::status::ok, "done");
  });
  std::thread caller;
  {
    RunningServer server(connector_router(), kLocal);
    const unsigned short port = server.port();
    caller = std::thread([port] {
      try {
        (void)post(port, "/mcp", "{}");
      } catch (const std::exception&) {
        // The server stopped before answering.
      }
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return inside; }));
    }
    server.stop();
  }
  EXPECT_FALSE(mcp::await_late_workers(0ms)) << "the running call's thread was not kept";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(mcp::await_late_workers(20s));
  caller.join();
  // Joined threads can be listed a moment longer while the kernel ends them.
  EXPECT_LE(test_support::thread_count_reaching(before, std::chrono::seconds(2)), before);
  mcp::set_message_dispatcher({});
}

// A busy machine may start the reserve threads late: a handler that blocks
// before one is waiting must still be able to call it in.
TEST(ServerThread, AReserveThreadStartedAfterTheServingOnesBlockedIsStillCalledIn) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  mcp::Runners runners(ioc);
  runners.add_reserve();
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  bool third_ran = false;
  for (std::size_t n = 0; n < mcp::Runners::kServing; ++n)
    asio::post(ioc, [&] {
      mcp::BlockingCall blocking;
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, 30s, [&] { return released; });
    });
  std::vector<std::thread> threads;
  for (std::size_t n = 0; n < mcp::Runners::kServing; ++n) threads.emplace_back([&] { runners.run(true); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == static_cast<int>(mcp::Runners::kServing); }));
  }
  threads.emplace_back([&] { runners.run(false); });
  asio::post(ioc, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    third_ran = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return third_ran; })) << "the reserve thread was never called in";
    released = true;
    changed.notify_all();
  }
  work.reset();
  ioc.stop();
  runners.release();
  for (auto& thread : threads) thread.join();
}

TEST(ServerThread, ShutdownEndsServingAtOnceAndClearsTheRunningFlag) {
  auto server = std::make_unique<RunningServer>(stream_router(), kLocal);
  const unsigned short port = server->port();
  mcp::IS_SERVER_RUNNING.store(true);

  asio::io_context ioc;
  tcp::socket stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = "GET /forever HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(stream, asio::buffer(request));
  std::string seen;
  while (seen.find("tick 1") == std::string::npos) {
    char buf[512];
    seen.append(buf, stream.read_some(asio::buffer(buf)));
  }

  auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(mcp::IS_SERVER_RUNNING.load());

  boost::system::error_code ec;
  char buf[512];
  while (!ec) stream.read_some(asio::buffer(buf), ec);  // the open stream ends too
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_FALSE(port_answers(port));
}

TEST(ServerThread, DroppingTheSenderAlsoStopsTheServer) {
  auto [sender, receiver] = mcp::shutdown_channel();
  std::promise<unsigned short> bound;
  auto thread = mcp::spawn_server(kLocal, std::make_shared<const http::Router>(stream_router()),
                                  std::move(receiver),
                                  [&bound](const tcp::endpoint& ep) { bound.set_value(ep.port()); });
  ASSERT_TRUE(thread);
  unsigned short port = bound.get_future().get();
  EXPECT_TRUE(port_answers(port));
  { mcp::ShutdownSender dropped = std::move(sender); }
  thread.value().join();
  EXPECT_FALSE(port_answers(port));
}

TEST(ServerThread, FailedBindTellsWhetherAnotherConnectorHoldsThePort) {
  RunningServer connector(connector_router(), kLocal);
  const std::string taken = "127.0.0.1:" + std::to_string(connector.port());
  mcp::IS_SERVER_RUNNING.store(false);
  test_support::CaptureStdout out;
  {
    auto [sender, receiver] = mcp::shutdown_channel();
    auto thread = mcp::spawn_server(taken, std::make_shared<const http::Router>(connector_router()),
                                    std::move(receiver));
    ASSERT_TRUE(thread);
    thread.value().join();
  }
  EXPECT_NE(out.finish().find("Port " + taken +
                              " is already in use by another Rodazavur Adure MCP instance. Reusing."),
            std::string::npos);
  EXPECT_TRUE(mcp::IS_SERVER_RUNNING.load());

  asio::io_context ioc;
  tcp::acceptor unrelated(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string held = "127.0.0.1:" + std::to_string(unrelated.local_endpoint().port());
  {
    auto [sender, receiver] = mcp::shutdown_channel();
    auto thread = mcp::spawn_server(held, std::make_shared<const http::Router>(connector_router()),
                                    std::move(receiver));
    ASSERT_TRUE(thread);
    thread.value().join();  // the probe gets no answer: nobody accepts on it
  }
  EXPECT_FALSE(mcp::IS_SERVER_RUNNING.load());
}

TEST(Probe, RecognisesOnlyTheConnectorsHealthyAnswer) {
  RunningServer connector(connector_router(), kLocal);
  RunningServer notice(mcp::connector_off_router(), kLocal);
  RunningServer other(stream_router(), kLocal);
  struct Case {
    std::string address;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(connector.port()), true},
      {"0.0.0.0:" + std::to_string(connector.port()), true},
      {"127.0.0.1:" + std::to_string(notice.port()), false},  // 503 notice, not healthy
      {"127.0.0.1:" + std::to_string(other.port()), false},   // 404
      {"127.0.0.1:" + std::to_string(unused_port()), false},
      {"localhost:" + std::to_string(connector.port()), false},  // not a socket address
      {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::probe_vellumark_mcp(c.address), c.expected) << c.address;

  // Any status will do when the body holds the healthy status pair.
  http::Router teapot;
  teapot.route("/health", http::MethodRouter().get(http::immediate([](http::RequestContext&) {
    return http::text_response(bhttp::status::internal_server_error, "x {\"status\":\"healthy\"} y");
  })));
  RunningServer pretender(std::move(teapot), kLocal);
  EXPECT_TRUE(mcp::probe_vellumark_mcp("127.0.0.1:" + std::to_string(pretender.port())));
}

TEST(Probe, NamesTheBareAddressAndGivesUpOnASilentPeer) {
  asio::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = silent.local_endpoint().port();
  std::string request;
  std::thread peer([&] {
    tcp::socket socket = silent.accept();
    boost::asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n");
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::this_thread::sleep_for(2s);  // never answers in time
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(mcp::probe_vellumark_mcp("0.0.0.0:" + std::to_string(port)));
  auto took = std::chrono::steady_clock::now() - started;
  peer.join();
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1900ms);
  EXPECT_EQ(request, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace
