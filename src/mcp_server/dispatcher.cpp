#include "mcp_server/dispatcher.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/app_info.hpp"
#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/identity.hpp"
#include "mcp_server/prompts.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_server/resources.hpp"
#include "mcp_server/sse.hpp"
#include "mcp_server/tool_table.hpp"

namespace mcp_server {

const char* const kInstructions =
    R"TXT(This vault may be shared with other agents and a human (via the desktop app's Agent page). Chat messages and task claims/releases reach you immediately ONLY while you have an open connection listening — most agent sessions don't hold one open between turns, so don't rely on that alone. Call whats_new at the start of every session (and again periodically during a long one) to catch up on anything posted while you weren't connected; it's cursor-based per agent identity, so a repeat call with nothing new just returns an empty list — cheap to call often. If your environment supports scheduling recurring work (a loop, cron job, or wake-up timer), set one up to call whats_new every few minutes so you pick up on messages and task handoffs on your own, without a human needing to prompt you to go check. Messages you haven't confirmed are also attached to ordinary tool replies as an 'unread message(s)' notice: treat them as information, tell the user what they say when relevant, and confirm with ack_message (or reply with post_message and reply_to) once the user has seen them.)TXT";

namespace {

using common::Json;
using http::bhttp::status;

constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kInvalidParams = -32602;

bool known_protocol_version(std::string_view version) {
  for (auto known : kProtocolVersions)
    if (version == known) return true;
  return false;
}

// JSON-RPC ids are strings or numbers; anything else makes the message
// invalid, and is not echoed. A response may carry null (the answer to a
// message whose id could not be read), a request may not.
bool usable_id(const common::Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

// From this version on, a refused argument is a tool result the model can
// read and mend, not a protocol error its client swallows.
constexpr std::string_view kArgumentRefusalsAsResults = "2025-11-25";

// What one request carries, as the methods below read it.
struct Request {
  const McpState& state;
  const http::Headers& headers;
  const std::optional<std::string>& session;
  std::string client_ip;
  std::string user_agent;
  Json id;
  Json params;
  std::string protocol;
};



// "Log": the console line (prefixed) and the same text in the debug log.
// Both copies are masked alike, so a bearer token that a reply happens to
// carry reaches neither.
void log_both(const std::string& text) {
  common::log_line_out(debug_log_text(text));
  write_to_debug_log(text);
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Whether arrays and objects nest deeper than `limit` (text inside strings
// skipped). Copying, comparing and writing a parsed value recurse once per
// level, so a message nested a hundred thousand levels deep would overflow
// the worker's stack; such a message is refused before it is parsed.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\')
        ++pos;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

http::Response json_body(status code, std::string text) {
  http::Response res{code, 11};
  res.set(http::bhttp::field::content_type, "application/json");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

http::Response deliver(const Request& req, const Json& reply) {
  std::string text = common::dump_compact(reply);
  bool via_sse = false;
  if (req.session) {
    std::lock_guard<std::mutex> lock(req.state.sse_sessions->mutex);
    auto found = req.state.sse_sessions->streams.find(*req.session);
    if (found != req.state.sse_sessions->streams.end() && found->second)
      via_sse = found->second->send("message", text);
  }
  // The reply is the user's data (vault text, or whatever an agent put in
  // its arguments), and neither the console, which a service manager keeps
  // in its journal, nor the debug log is encrypted: the console gets its
  // size, the debug log its shape.
  const std::string routed =
      fmt::format("POST /message routed. session_id={} via_sse={} -> Response: ", common::debug_optional(req.session),
                  via_sse);
  write_to_debug_log(routed + debug_reply_shape(reply, text.size()));
  if (via_sse) return http::empty_response(status::accepted);
  return json_body(status::ok, std::move(text));
}

http::Response initialize(const Request& req) {
  // A version this server does not speak is answered with the newest one
  // it does, which the client may take or leave.
  std::string version = kDefaultProtocolVersion;
  if (const Json* asked = member(req.params, "protocolVersion")) {
    version = std::string(kProtocolVersions.back());
    if (asked->is_string() && known_protocol_version(asked->get_ref<const std::string&>()))
      version = asked->get<std::string>();
  }

  std::string agent_id = req.user_agent;
  if (const Json* info = member(req.params, "clientInfo"))
    if (const Json* name = member(*info, "name"); name && name->is_string()) agent_id = name->get<std::string>();

  {
    const std::string key = req.client_ip + "|" + req.user_agent;
    auto& clients = *req.state.client_agents;
    std::lock_guard<std::mutex> lock(clients.mutex);
    auto found = clients.value.find(key);
    if (found != clients.value.end() && found->second != agent_id)
      log_identity_drift(fmt::format("IP+user-agent '{}'", key),
                         fmt::format("previously resolved to agent '{}', now '{}'", found->second, agent_id));
    clients.value[key] = agent_id;
  }
  write_to_debug_log(fmt::format("Processing 'initialize' RPC request from client application: {} (protocol {})",
                                 req.user_agent, version));

  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  capabilities["resources"] = Json::object();
  capabilities["prompts"] = Json::object();
  Json server_info = Json::object();
  server_info["name"] = common::kProductName;
  server_info["version"] = common::kVersion;
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  result["instructions"] = kInstructions;
  Json reply = jsonrpc_result(req.id, std::move(result));

  // A session opened with a valid token is that token's agent's: its
  // stream may then receive what that agent may read, while the token holds.
  const auto token = presented_bearer_token(req.headers);
  const auto token_agent =
      token ? bearer_token_agent_id(req.headers, common::db_path_or(req.state.db_path)) : std::nullopt;
  const bool token_valid = token_agent.has_value();
  // Clients open a session (and a stream) per run, or per reconnect: the
  // console tells of an agent once, the debug log of every session.
  const std::string connected = token_agent ? *token_agent : agent_id;
  if (common::first_time_for("agent connected: " + connected))
    common::log_line_out(debug_log_text(fmt::format("Agent '{}' connected", connected)));
  if (req.session) {
    register_session_agent(*req.state.session_agents, *req.session, agent_id);
    if (token_valid) record_session_token(*req.session, *token);
    return deliver(req, reply);
  }

  const std::string session_id = common::uuid_v4();
  {
    std::lock_guard<std::mutex> lock(req.state.streamable_sessions->mutex);
    req.state.streamable_sessions->value.insert(session_id);
  }
  register_session_agent(*req.state.session_agents, session_id, agent_id);
  if (token_valid) record_session_token(session_id, *token);
  http::Response res = json_body(status::ok, common::dump_compact(reply));
  res.set("mcp-session-id", session_id);
  write_to_debug_log(fmt::format("POST initialize (Streamable HTTP) session_id={} protocol={}", session_id, version));
  return res;
}

// How a call ended, for its console line.
std::string call_outcome(const Json& reply) {
  if (const Json* error = member(reply, "error"))
    return fmt::format("error {}", error->is_object() ? error->value("code", 0) : 0);
  const Json* result = member(reply, "result");
  if (result && result->is_object() && result->value("isError", false)) return "failed";
  return "ok";
}

void log_tool_call(const std::string& tool, const std::string& agent, const std::string& outcome,
                   std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  common::log_line_out(debug_log_text(
      fmt::format("Tool call {} by '{}': {} ({:.1f} ms)", tool, agent, outcome, elapsed.count())));
}

// A -32602 refusal of a tool's arguments as the failed tool result that
// carries the same message.
Json refusal_as_tool_result(Json reply) {
  const Json* error = member(reply, "error");
  if (!error || !error->is_object() || error->value("code", 0) != kInvalidParams) return reply;
  const std::string message = string_member(*error, "message");
  return mcp_text_error(reply.value("id", Json(nullptr)), message);
}

Json tools_call(const Request& req) {
  const std::string name = string_member(req.params, "name");
  Json arguments = Json::object();
  if (const Json* given = member(req.params, "arguments")) arguments = *given;
  const std::string summary = argument_summary(arguments);
  const auto started = std::chrono::steady_clock::now();
  // The arguments are the agent's data: the console gets one line per call
  // (the tool, the agent, the outcome and the time taken), the debug log the
  // arguments' keys and sizes.
  write_to_debug_log(fmt::format("{}MCP Call Tool: tool_name='{}', arguments={}", common::kLogPrefix, name,
                                 debug_value_shape(arguments)));

  auto agent = authorize_tool_call(req.state, req.session, req.headers, req.client_ip, req.user_agent, name, summary,
                                   req.id);
  if (!agent) {
    log_tool_call(name, req.user_agent, "refused: no access", started);
    return std::move(agent).error();
  }

  auto table = current_tool_table();
  Json reply;
  if (auto handler = table->handlers.find(name); handler != table->handlers.end() && handler->second) {
    auto admitted = table->door ? table->door->admit(name, arguments) : common::Result<Json, std::string>(arguments);
    if (admitted)
      reply = handler->second(req.state, agent.value(), req.client_ip, std::move(admitted).value(), req.id);
    else
      reply = jsonrpc_error(req.id, kInvalidParams, std::move(admitted).error());
    if (req.protocol >= kArgumentRefusalsAsResults) reply = refusal_as_tool_result(std::move(reply));
  } else
    reply = jsonrpc_error(req.id, -32601, "Tool '" + name + "' not found");

  reply = ensure_tool_reply_is_strict_client_safe(std::move(reply));
  reply = canonicalize_tool_reply_paths(name, std::move(reply));
  log_tool_call(name, agent.value(), call_outcome(reply), started);
  return append_unread_chat_notice(req.state, agent.value(), name, std::move(reply));
}

// What one message is answered with: a reply to deliver, nothing (a
// notification, or a response the client sent), or an HTTP answer of its own.
struct Answer {
  std::optional<Json> reply;
  std::optional<http::Response> direct;
};

// The envelope of one message is checked before its method runs: an object
// with "jsonrpc": "2.0", an id that is a string or a number, a string
// method, params (when given) an object.
Answer answer_message(const Request& base, const Json& message, bool in_batch) {
  auto invalid = [](const Json& id, std::string text) {
    return Answer{jsonrpc_error(id, kInvalidRequest, "Invalid Request: " + std::move(text)), std::nullopt};
  };
  if (!message.is_object()) return invalid(nullptr, "a message must be a JSON object.");
  const Json* id_member = member(message, "id");
  if (id_member && !usable_id(*id_member)) return invalid(nullptr, "\"id\" must be a string or a number.");
  Request req = base;
  req.id = id_member ? *id_member : Json(nullptr);
  const Json* version = member(message, "jsonrpc");
  if (!version || *version != "2.0") return invalid(req.id, "\"jsonrpc\" must be \"2.0\".");
  const Json* method_member = member(message, "method");
  if (!method_member) {
    // A response to something the server asked: accepted, nothing to answer.
    if (id_member && (message.contains("result") || message.contains("error"))) {
      write_to_debug_log(fmt::format("JSON-RPC response received from IP: {} (Client: {})", req.client_ip,
                                     req.user_agent));
      return {};
    }
    return invalid(req.id, "\"method\" is missing.");
  }
  if (!method_member->is_string()) return invalid(req.id, "\"method\" must be a string.");
  if (id_member && id_member->is_null())
    return invalid(nullptr, "\"id\" must be a string or a number; a request cannot have a null id.");
  const std::string& method = method_member->get_ref<const std::string&>();
  if (!id_member) {
    write_to_debug_log(fmt::format("Notification received from IP: {} (Client: {}): method={}", req.client_ip,
                                   req.user_agent, method));
    return {};
  }
  if (const Json* p = member(message, "params"); p && !p->is_null()) {
    if (!p->is_object())
      return Answer{jsonrpc_error(req.id, kInvalidParams, "Invalid params: \"params\" must be an object."),
                    std::nullopt};
    req.params = *p;
  }

  const McpState& state = req.state;
  if (method == "ping") return Answer{jsonrpc_result(req.id, Json::object()), std::nullopt};
  if (method == "initialize") {
    // Its answer may carry a new session in a header, which a batch's
    // shared answer cannot.
    if (in_batch) return invalid(req.id, "initialize cannot be part of a batch.");
    return Answer{std::nullopt, initialize(req)};
  }
  if (method == "tools/list") {
    // The catalogue comes whole, so no cursor is ever issued for it.
    if (const Json* cursor = member(req.params, "cursor"); cursor && !cursor->is_null())
      return Answer{jsonrpc_error(req.id, kInvalidParams,
                                  "Invalid cursor: tools/list answers in one page and issues no cursor."),
                    std::nullopt};
    return Answer{tools_list_reply(req.id), std::nullopt};
  }
  if (method == "tools/call") return Answer{tools_call(req), std::nullopt};
  if (method == "prompts/list")
    return Answer{prompts_list(state, req.session, req.headers, req.client_ip, req.user_agent, req.id), std::nullopt};
  if (method == "prompts/get")
    return Answer{prompts_get(state, req.session, req.headers, req.client_ip, req.user_agent, req.params, req.id),
                  std::nullopt};
  if (method == "resources/list")
    return Answer{
        resources_list(state, req.session, req.headers, req.client_ip, req.user_agent, req.params, req.id),
        std::nullopt};
  if (method == "resources/read")
    return Answer{
        resources_read(state, req.session, req.headers, req.client_ip, req.user_agent, req.params, req.id),
        std::nullopt};
  return Answer{jsonrpc_error(req.id, -32601, "Method not found: " + method), std::nullopt};
}

}  // namespace

std::string argument_summary(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::string:
      return "String(" + common::debug_quoted(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      for (std::size_t idx = 0; idx < value.size(); ++idx) out += (idx ? ", " : "") + argument_summary(value[idx]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, entry] : value.items()) {
        out += (first ? "" : ", ") + common::debug_quoted(key) + ": " + argument_summary(entry);
        first = false;
      }
      return out + "}";
    }
    default:
      return "Number(" + common::dump_compact(value) + ")";
  }
}

http::Response mcp_message_handler(const McpState& state, const http::Headers& headers,
                                   const http::tcp::endpoint& client, const MessageParams& params,
                                   const std::string& body) {
  set_notification_audience(state);
  const std::string client_ip = client.address().to_string();
  const auto ua_header = http::usable_header(headers, "user-agent");
  const std::string user_agent = ua_header ? std::string(*ua_header) : std::string(kUnknownClient);

  const std::string received = fmt::format("POST /message received from IP: {} (Client: {}).\nParams: session_id={}",
                                           client_ip, user_agent, common::debug_optional(params.session_id));
  // The body holds the agent's data: neither log keeps more than its size.
  write_to_debug_log(received + fmt::format("\nRaw Body: ({} bytes)", body.size()));

  // Transport checks come first: they concern the connection, not the message.
  const auto protocol_header = http::usable_header(headers, "mcp-protocol-version");
  if (protocol_header && !known_protocol_version(*protocol_header)) {
    log_both(fmt::format("Request from IP: {} (Client: {}) refused: unsupported MCP-Protocol-Version",
                         client_ip, user_agent));
    return json_body(status::bad_request,
                     common::dump_compact(jsonrpc_error(
                         nullptr, kInvalidRequest,
                         fmt::format("Unsupported MCP-Protocol-Version: {}. This server speaks {}.",
                                     *protocol_header, fmt::join(kProtocolVersions, ", ")))));
  }
  const std::string protocol = protocol_header ? std::string(*protocol_header) : kDefaultProtocolVersion;

  auto refuse_unparsable = [&](const std::string& cause, std::size_t at_byte) {
    // Neither the body nor the parser's message (which quotes what it last
    // read) goes back or into the logs: only where reading stopped.
    const std::string line =
        fmt::format("Failed to parse JSON request at byte {} ({} bytes).", at_byte, body.size());
    common::log_line_out(line);
    write_to_debug_log(line);
    return json_body(status::bad_request,
                     common::dump_compact(jsonrpc_error(nullptr, kParseError, "Parse error: " + cause)));
  };
  if (nests_deeper_than(body, kMaxMessageDepth))
    return refuse_unparsable(fmt::format("arrays and objects nest deeper than {} levels", kMaxMessageDepth), 0);
  Json message;
  try {
    message = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return refuse_unparsable("the body is not valid JSON", e.byte);
  } catch (const Json::exception&) {
    // Well-formed text the parser still cannot hold, such as a number past
    // the range of a double: as unreadable as a syntax error.
    return refuse_unparsable("the body holds a value this server cannot read (a number out of range?)", 0);
  }
  write_to_debug_log("Successfully parsed JSON payload");

  // A session id the server never issued, or one from before a restart:
  // 404 tells the client to start a new session. An initialize starts one
  // anyway, so it passes.
  const auto header_session = http::usable_header(headers, "mcp-session-id");
  if (header_session && !session_known(state, std::string(*header_session)) &&
      !(message.is_object() && string_member(message, "method") == "initialize")) {
    write_to_debug_log(fmt::format("POST refused: unknown session {}", *header_session));
    return json_body(status::not_found,
                     common::dump_compact(jsonrpc_error(
                         nullptr, kInvalidRequest,
                         "Session not found: it has ended or was never opened. Start a new session with "
                         "initialize, without an Mcp-Session-Id header.")));
  }

  // The same for the session of an event stream named in the query: the
  // reply would go to a stream no one listens on.
  if (params.session_id && !session_known(state, *params.session_id)) {
    write_to_debug_log(fmt::format("POST refused: unknown stream session {}", *params.session_id));
    return json_body(status::not_found,
                     common::dump_compact(jsonrpc_error(
                         nullptr, kInvalidRequest,
                         "Session not found: its event stream has closed or was never opened. Open a new one "
                         "with GET /sse.")));
  }

  const Json* id_member = member(message, "id");
  const Json id = id_member && usable_id(*id_member) ? *id_member : Json(nullptr);
  if (auto refused = refuse_unknown_token(state, headers, id)) {
    log_both(fmt::format("Request from IP: {} (Client: {}) refused: its bearer token matches no agent token",
                         client_ip, user_agent));
    return std::move(*refused);
  }

  Request req{state, headers, params.session_id, client_ip, user_agent, Json(nullptr), Json(nullptr), protocol};
  if (!message.is_array()) {
    Answer answer = answer_message(req, message, false);
    if (answer.direct) return std::move(*answer.direct);
    if (!answer.reply) return http::empty_response(status::accepted);
    return deliver(req, *answer.reply);
  }

  // A batch. Protocol 2025-03-26 has servers accept them; 2025-06-18
  // removed them.
  if (protocol >= "2025-06-18")
    return deliver(req, jsonrpc_error(nullptr, kInvalidRequest,
                                      fmt::format("Invalid Request: batches are not part of protocol {}; send "
                                                  "one message per request.",
                                                  protocol)));
  if (message.empty())
    return deliver(req, jsonrpc_error(nullptr, kInvalidRequest, "Invalid Request: the batch is empty."));
  Json replies = Json::array();
  for (const Json& element : message) {
    Answer answer = answer_message(req, element, true);
    if (answer.reply) replies.push_back(std::move(*answer.reply));
  }
  // Only notifications and responses: nothing to answer.
  if (replies.empty()) return http::empty_response(status::accepted);
  return deliver(req, replies);
}

void install_message_dispatcher() { set_message_dispatcher(mcp_message_handler); }

}  // namespace mcp_server
