// The connector's router: the five MCP paths behind the network gate and the
// health path outside it.
//
//   path       GET                           POST
//   "/"        sse_handler                   the message dispatcher
//   "/sse"     sse_handler                   the message dispatcher
//   "/message" -                             the message dispatcher
//   "/mcp"     streamable_http_get_handler   the message dispatcher
//   "/rpc"     -                             the message dispatcher
//   "/health"  health_check (CORS layer only, no gate)
//
// The gate wraps the five routes, their 405 answers and the 404 for unknown
// paths. Before the dispatcher runs, the POST routes read the query into
// MessageParams (400 when it cannot be read) and the body as UTF-8 text of
// at most 16 MiB (413 when longer, 400 when not UTF-8); those refusals come
// after the gate and are not logged.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

// Far above the largest document a writing tool takes (2 MiB) escaped as
// JSON text, so that the tool, not the transport, refuses an oversized one.
inline constexpr std::size_t kMaxMessageBody = 16u * 1024 * 1024;

// The query parameters of the POST routes, decoded as an HTML form.
struct MessageParams {
  std::optional<std::string> session_id;
};
common::Result<MessageParams, std::string> decode_message_params(std::string_view query);

// The JSON-RPC dispatcher the POST routes hand every message to.
using MessageDispatcher =
    std::function<http::Response(const McpState& state, const http::Headers& headers,
                                 const http::tcp::endpoint& client, const MessageParams& params,
                                 const std::string& body)>;

// The POST routes call whatever is set here (the connector's start installs
// mcp_message_handler; tests may set their own). Until one is set every
// request gets a JSON-RPC error saying no method can be served. An empty
// function restores that default.
void set_message_dispatcher(MessageDispatcher dispatcher);

// 200 {"status":"healthy","service":...}; loopback callers also get
// `version` and `network_access` ("on" or "this_computer_only").
http::Response health_check(const std::optional<http::tcp::endpoint>& client);

http::Router build_connector_router(McpState state);

}  // namespace mcp_server
