// JSON-RPC messages as an agent posts them, handed to the dispatcher with a
// real encrypted database: parsing, the methods and the identity checks
// must answer every message, never crash or leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/schema.hpp"
#include "fuzz_support.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/state.hpp"

namespace {

const mcp_server::McpState& state() {
  static const mcp_server::McpState made = [] {
    const auto dir = fuzz_support::scratch();
    const std::string db_path = (dir / "memory.db").string();
    if (!db::initialize_schema(db_path)) std::abort();
    return mcp_server::McpState::create(db_path, (dir / "vault").string(), common::AppHandle());
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  mcp_server::http::Headers headers;
  headers.set(boost::beast::http::field::user_agent, "fuzz-agent");
  const mcp_server::http::tcp::endpoint client(boost::asio::ip::make_address("127.0.0.1"), 40000);
  (void)mcp_server::mcp_message_handler(state(), headers, client, mcp_server::MessageParams{}, body);
  return 0;
}
