// Raw bytes sent to the agent server over loopback, as any process on this
// computer (or, with network access, any machine) may send them: the
// request reader, the gate and the routes answer, and the server must stay
// up and answer the next connection. One server for the whole run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "common/asio.hpp"
#include "db/schema.hpp"
#include "fuzz_support.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/server_thread.hpp"
#include "mcp_server/state.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server {
  unsigned short port = 0;
  mcp_server::ServerControl control;
};

Server& server() {
  static Server* running = [] {
    const auto dir = fuzz_support::scratch();
    const std::string db_path = (dir / "memory.db").string();
    if (!db::initialize_schema(db_path)) std::abort();
    mcp_server::install_message_dispatcher();
    auto router = std::make_shared<const mcp_server::http::Router>(mcp_server::build_connector_router(
        mcp_server::McpState::create(db_path, (dir / "vault").string(), common::AppHandle())));
    auto [sender, receiver] = mcp_server::shutdown_channel();
    auto bound = std::make_shared<std::promise<unsigned short>>();
    auto thread = mcp_server::spawn_server("127.0.0.1:0", router, std::move(receiver),
                                           [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); });
    if (!thread) std::abort();
    auto* made = new Server;
    made->control = mcp_server::ServerControl(std::move(thread).value(), std::move(sender));
    made->port = bound->get_future().get();
    return made;
  }();
  return *running;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Sends the bytes, closes the sending side and reads until the server
// closes; false when it cannot be reached or does not finish within 20 s.
// libFuzzer's timeout alarm interrupts this thread's blocking calls (its
// handler has no SA_RESTART), so every call here is non-blocking, waited
// for with poll and made again when interrupted: an interrupted call is not
// the server's fault.
bool exchange(const std::uint8_t* data, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) return false;
  }
  // The server may answer (and close) before it has read everything: a
  // write that fails then is the server's choice, not a fault.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == ECONNRESET) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    if (!wait_for(fd, POLLIN, deadline)) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!exchange(data, size)) __builtin_trap();
  // The server still answers a plain request afterwards.
  static const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!exchange(reinterpret_cast<const std::uint8_t*>(health.data()), health.size())) __builtin_trap();
  return 0;
}
