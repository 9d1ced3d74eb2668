// The JSON-RPC dispatcher behind every POST route of the connector.
//
// One message per request, in this order: the client IP and user agent are
// taken; the request is logged (the raw body goes to the private debug log
// only, never to the console; bearer tokens are masked in both); an
// unparsable body, or one nested deeper than kMaxMessageDepth, is answered
// 400 in plain text; a message with a string method and no id member at all is a
// notification, answered 202 and otherwise ignored; a request whose id is
// null is invalid (-32600). Else the method is dispatched:
//   ping                       {}
//   initialize                 protocol version echoed when known, the
//                              newest known one when another is asked,
//                              "2025-03-26" when none is; the caller's
//                              address and user agent, and its session,
//                              are bound to the client name; without a
//                              query session a new streamable session is
//                              opened (200 + header mcp-session-id,
//                              answered at once)
//   tools/list                 the registered catalogue
//   tools/call                 stamp "an agent has connected", identify the
//                              caller and test its tier, run the handler
//                              (unknown names: -32601 after the test), then
//                              the three reply steps; from protocol
//                              2025-11-25 on (MCP-Protocol-Version) an
//                              argument refusal is a tool result with
//                              isError, before it a -32602 error
//   prompts/list|get, resources/list|read
//   anything else              -32601 "Method not found: {method}"
// A reply goes as the SSE event "message" on the stream of the query's
// session when one is open (HTTP 202), else as the JSON body (HTTP 200).
// No state is kept between requests; map locks are held one at a time.
#pragma once

#include <string>

#include "common/json.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

inline constexpr const char* kUnknownClient = "Unknown MCP Client";
inline constexpr const char* kDefaultProtocolVersion = "2025-03-26";
// A message whose arrays and objects nest deeper is answered as unparsable.
inline constexpr std::size_t kMaxMessageDepth = 256;

http::Response mcp_message_handler(const McpState& state, const http::Headers& headers,
                                   const http::tcp::endpoint& client, const MessageParams& params,
                                   const std::string& body);

// Points the connector's POST routes at mcp_message_handler.
void install_message_dispatcher();

// The console rendering of a JSON value: Null, Bool(true), Number(1.5),
// String("a\"b"), Array [..], Object {"k": ..}.
std::string argument_summary(const common::Json& value);

// The text every agent receives at initialize.
extern const char* const kInstructions;

}  // namespace mcp_server
