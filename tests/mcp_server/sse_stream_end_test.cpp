// How an event stream ends: a client that opens one and closes its sending
// side at once (as a fuzzer, a crashed agent's kernel or a one-shot script
// does) is answered and closed by the server promptly, whatever it sent
// with the request, and a stream the server ends is closed while the client
// still sends. The real connector router on a real server thread, raw
// sockets on loopback.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connector_test_support.hpp"
#include "db/schema.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/sse.hpp"
#include "mcp_server/state.hpp"
#include "test_support.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace mcp = mcp_server;

// What the server sent and whether it closed within `limit` after the
// client's half-close.
struct Exchange {
  bool closed = false;
  std::string received;
};

Exchange send_and_half_close(unsigned short port, const std::string& bytes, std::chrono::milliseconds limit) {
  Exchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return out;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    out.closed = true;  // 0: closed; < 0: reset
    break;
  }
  ::close(fd);
  return out;
}

class SseStreamEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::initialize_schema(vault_.db_path()).ok());
    mcp::install_message_dispatcher();
    server_ = std::make_unique<RunningServer>(
        mcp::build_connector_router(mcp::McpState::create(vault_.db_path(), vault_.dir().str("vault"), common::AppHandle())),
        kLocal);
  }
  void TearDown() override {
    server_.reset();
    mcp::set_message_dispatcher({});
  }
  test_support::TempVault vault_;
  std::unique_ptr<RunningServer> server_;
};

// Every request opens (or is refused) a stream; each is sent many times,
// since the stream's end once depended on which of its steps ran first.
// The keep-alive comment comes after 15 s, so a stream left open would be
// seen well within the limit as a connection not closed.
TEST_F(SseStreamEnd, TheServerClosesPromptlyAfterTheClientsHalfClose) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"plain", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"damaged query", "GET /sse?pairing_code=%zz&&=&session_id=%%%\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"foreign origin", "GET /sse?pairing_code=1234 HTTP/1.1\r\nHost: [::1]:3001\r\nOrigin: x\r\n\r\n"},
      {"a body nobody reads", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nab"},
      {"chunked body", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"},
      {"bytes after the header", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\ngarbage\r\n\r\n"},
      {"pipelined after a reply", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"HTTP/1.0", "GET /sse HTTP/1.0\r\n\r\n"},
      {"streamable GET", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"},
      {"HEAD", "HEAD /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 40; ++round) {
      const Exchange got = send_and_half_close(server_->port(), c.request, 5s);
      ASSERT_TRUE(got.closed) << "round " << round << ", received: " << got.received;
    }
  }
  // The server still answers afterwards.
  EXPECT_EQ(get(server_->port(), "/health").status, 200);
}

// The server ends a stream (its session dropped, as at a stop) while the
// client still sends: the connection closes, where the watch of the client
// once started another read after the stream's end and waited for the
// client to stop sending.
TEST_F(SseStreamEnd, AStreamTheServerEndsClosesWhileTheClientKeepsSending) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    char buffer[4096];
    while (received.find("session_id=") == std::string::npos) {
      pollfd entry{fd, POLLIN, 0};
      ASSERT_GT(::poll(&entry, 1, 5000), 0) << "no endpoint event";
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<std::size_t>(n));
    }
    std::atomic<bool> stop_sending{false};
    std::thread sender([&] {
      while (!stop_sending) {
        if (::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        std::this_thread::sleep_for(200us);
      }
    });
    std::this_thread::sleep_for(20ms);
    {
      auto sessions = mcp::shared_sse_sessions();
      std::map<std::string, std::shared_ptr<mcp::SseSender>> dropped;
      {
        std::lock_guard<std::mutex> lock(sessions->mutex);
        dropped.swap(sessions->streams);
      }
    }
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      closed = n <= 0;
    }
    stop_sending = true;
    sender.join();
    ::close(fd);
    EXPECT_TRUE(closed) << "the server kept the connection of an ended stream";
  }
}

}  // namespace
