// The event-stream side of the connector: SSE sessions (GET "/" and "/sse")
// and the streamable HTTP listening stream (GET "/mcp").
//
// Each open stream is fed by an unbounded in-memory queue. Its sending end
// is what SSE_SESSIONS stores; the receiving end is the body of the GET
// response. Queuing never blocks and never waits for the agent. A stream
// ends when its sending end is dropped (its map entry removed or replaced)
// once what was queued has been written, or when the agent disconnects;
// after 15 seconds without an event it writes the keep-alive comment.
//
// Wire format (HTML server-sent events): "event: NAME\n", one "data: LINE\n"
// per line of the data, then an empty line; the keep-alive is ":\n\n".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/http_router.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

inline constexpr std::chrono::seconds kKeepAliveAfter{15};
// The announced host when a GET "/sse" carries no usable Host header.
inline constexpr std::string_view kDefaultAnnouncedHost = "127.0.0.1:3001";

// One event in its wire form.
std::string sse_event_text(std::string_view event, std::string_view data);

// A new queue: its sending end for the session map, and the reply that
// streams what is queued (with the stream headers).
struct EventStream {
  std::shared_ptr<SseSender> sender;
  http::Reply reply;
};
EventStream open_event_stream();

// Whether the server issued this session id and it has not ended: a
// streamable session of this start, or an open event stream's.
bool session_known(const McpState& state, const std::string& session_id);

// GET "/" and "/sse": a new session whose first event "endpoint" names
// "{proto}://{host}/message?session_id={id}".
http::Reply sse_handler(const McpState& state, const http::Headers& headers);

// GET "/mcp": the listening stream of a known session (404 for an unknown
// one), or of a new id when the request names none. A stream already open
// under that id is replaced and so ends.
http::Reply streamable_http_get_handler(const McpState& state, const http::Headers& headers);

}  // namespace mcp_server
