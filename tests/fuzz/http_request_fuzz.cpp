// Raw bytes sent to the agent server over loopback, as any process on this
// computer (or, with network access, any machine) may send them: the
// request reader, the gate and the routes answer, and the server must stay
// up and answer the next connection. One server for the whole run.
#include <sys/socket.h>
#include <sys/time.h>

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

// Sends the bytes, closes the sending side and reads until the server
// closes; false when it cannot be reached or never answers.
bool exchange(const std::uint8_t* data, std::size_t size) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server().port), ec);
  if (ec) return false;
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(data, size), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char buffer[16384];
  for (;;) {
    socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec) return false;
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
