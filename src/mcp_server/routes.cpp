/*
 * Builds the connector's HTTP router and carries a POST from the raw request to the dispatcher's
 * reply. After the gate, message_route decodes the query, reads and checks the body, copies the
 * installed dispatcher and runs it on the current thread, marked as blocking and foreground. The
 * dispatcher sits in one process-wide slot behind a mutex, so it can be set before the router is
 * built or while it serves. GET requests go to the stream handlers, and the health route is merged
 * in outside the gate.
 */
#include "mcp_server/routes.hpp"

#include <mutex>

#include "common/app_info.hpp"
#include "common/text.hpp"
#include "db/write_gate.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/hooks.hpp"
#include "mcp_server/notice.hpp"
#include "mcp_server/runners.hpp"
#include "mcp_server/sse.hpp"

namespace mcp_server {
namespace {

namespace asio = boost::asio;
using http::bhttp::status;

// The mutex guards the function object; an empty one means that no dispatcher is set.
struct DispatcherSlot {
  std::mutex mutex;
  MessageDispatcher dispatcher;
};

// A function-local static is built on first use, so the slot can be used at any point of program
// start.
DispatcherSlot& dispatcher_slot() {
  static DispatcherSlot slot;
  return slot;
}

// Has the dispatcher's signature so that it can stand in for one. The HTTP status is 200 and the
// failure is in the JSON-RPC error, under the id found in the body.
http::Response dispatcher_missing(const McpState&, const http::Headers&, const http::tcp::endpoint&,
                                  const MessageParams&, const std::string& body) {
  common::Json reply = common::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["error"] = common::Json{
      {"code", -32601},
      {"message", "The MCP dispatcher is not available in this build; no method can be served."}};
  reply["id"] = pairing::jsonrpc_id(body);
  return http::json_response(status::ok, reply);
}

// Returns a copy, so the lock is not held during a tool call and replacing the dispatcher does not
// disturb a request already running.
MessageDispatcher current_dispatcher() {
  std::lock_guard<std::mutex> lock(dispatcher_slot().mutex);
  if (dispatcher_slot().dispatcher) return dispatcher_slot().dispatcher;
  return dispatcher_missing;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XY" a byte; a "%" without two hex digits
// stays as it is. Bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && pos + 2 < text.size() && hex_value(text[pos + 1]) >= 0 &&
               hex_value(text[pos + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(hex_value(text[pos + 1]) * 16 + hex_value(text[pos + 2])));
      pos += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked only once all bytes are together, because a non-ASCII character arrives as several
  // escapes.
  return common::utf8_lossy(out);
}

// An agent waits for the answer: its writes go before the indexing's. On
// the calling thread from start to end (the foreground mark is the
// thread's), never across a suspension.
http::Reply answer_in_foreground(const MessageDispatcher& dispatcher, const McpState& state,
                                 http::RequestContext& ctx, const MessageParams& params, const std::string& body) {
  // Lives until the reply is built. The client is dereferenced below without a test, since
  // message_route has already refused requests that lack one.
  const db::ForegroundWrites foreground;
  return dispatcher(state, ctx.headers(), *ctx.client(), params, body);
}

// The state is taken by value so that the coroutine frame owns it across suspensions; ctx is a
// reference and must outlive the coroutine.
asio::awaitable<http::Reply> message_route(McpState state, http::RequestContext& ctx) {
  if (!ctx.client())
    co_return http::text_response(status::internal_server_error,
                                  "Missing request extension: client socket address");
  auto params = decode_message_params(ctx.query());
  if (!params)
    co_return http::text_response(status::bad_request,
                                  "Failed to deserialize query string: " + params.error());
  // The only suspension point. The query is decoded before it, so a bad query is refused without
  // reading the body.
  http::BodyRead read = co_await ctx.read_body(kMaxMessageBody);
  if (read.status == http::BodyStatus::TooLarge)
    co_return http::text_response(status::payload_too_large,
                                  "Failed to buffer the request body: length limit exceeded");
  if (read.status != http::BodyStatus::Ok)
    co_return http::text_response(status::bad_request, "Failed to buffer the request body");
  if (!common::is_valid_utf8(read.body))
    co_return http::text_response(status::bad_request, "Request body didn't contain valid UTF-8");
  // Fetched after the body has arrived, so a dispatcher installed during the upload already serves
  // this request.
  MessageDispatcher dispatcher = current_dispatcher();
  // A tool may take its time: other connections get a thread meanwhile.
  BlockingCall blocking;
  // No co_await may come between the blocking mark and this call: a suspended request would still
  // count as a blocked thread.
  co_return answer_in_foreground(dispatcher, state, ctx, params.value(), read.body);
}

http::Handler post_handler(const McpState& state) {
  return [state](http::RequestContext& ctx) { return message_route(state, ctx); };
}

http::Handler stream_handler(const McpState& state,
                             http::Reply (*handler)(const McpState&, const http::Headers&)) {
  return http::immediate(
      [state, handler](http::RequestContext& ctx) { return handler(state, ctx.headers()); });
}

}  // namespace

// Names are decoded before comparing, so "session%5Fid=a+b" sets the session to "a b". Empty parts
// and other names are skipped, even when repeated; a second session_id is an error. Without "="
// the session is an empty string, not absent.
common::Result<MessageParams, std::string> decode_message_params(std::string_view query) {
  MessageParams params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view part =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string name = form_decode(part.substr(0, eq));
      if (name == "session_id") {
        if (params.session_id) return common::Err(std::string("duplicate field `session_id`"));
        params.session_id = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

void set_message_dispatcher(MessageDispatcher dispatcher) {
  std::lock_guard<std::mutex> lock(dispatcher_slot().mutex);
  dispatcher_slot().dispatcher = std::move(dispatcher);
}

http::Response health_check(const std::optional<http::tcp::endpoint>& client) {
  common::Json body = common::Json::object();
  // probe_vellumark_mcp searches the reply for this key and value as compact JSON to recognize a
  // running instance, so changing either breaks that check.
  body["status"] = "healthy";
  body["service"] = kServiceName;
  if (http::is_loopback(client)) {
    body["version"] = std::string(common::kVersion);
    body["network_access"] = LAN_ACCESS_ALLOWED.load() ? "on" : "this_computer_only";
  }
  return http::json_response(status::ok, body);
}

http::Router build_connector_router(McpState state) {
  http::Router mcp;
  mcp.route("/", http::MethodRouter().get(stream_handler(state, sse_handler)).post(post_handler(state)));
  mcp.route("/sse", http::MethodRouter().get(stream_handler(state, sse_handler)).post(post_handler(state)));
  mcp.route("/message", http::MethodRouter().post(post_handler(state)));
  mcp.route("/mcp", http::MethodRouter()
                        .get(stream_handler(state, streamable_http_get_handler))
                        .post(post_handler(state)));
  mcp.route("/rpc", http::MethodRouter().post(post_handler(state)));
  // Applied before the health router is merged in, which is what leaves /health outside the gate.
  mcp.layer(pairing::gate_layer());

  http::Router health;
  health.route("/health", http::MethodRouter().get(http::immediate(
                              [](http::RequestContext& ctx) { return health_check(ctx.client()); })));
  health.layer(http::cors_any_origin_get());

  mcp.merge(health);
  return mcp;
}

}  // namespace mcp_server
