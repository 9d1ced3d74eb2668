/*
 * Answers MCP and health requests on the connector's address while the connector itself is not
 * serving, so that an agent gets an explanation it can pass to its user instead of a refused
 * connection. The router sends /health to a status reply and other paths to an endpoint that reads
 * the body and turns it into a JSON-RPC reply. Both pick their notice anew for each request. The
 * server thread's handle sits in one mutex-guarded slot, which starting fills and stopping
 * empties; starting stops the previous notice server first, because both would need the port.
 */
#include "mcp_server/notice.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "common/app_info.hpp"
#include "common/log.hpp"
#include "mcp_server/hooks.hpp"

namespace mcp_server {
namespace {

namespace asio = boost::asio;
using http::bhttp::status;

// Seconds, so five minutes; sent with the 503 replies.
constexpr std::uint32_t kRetryAfterSeconds = 300;
constexpr std::size_t kNoticeBodyLimit = 65536;
// Both the tool listing and the check on a called tool's name use this constant, so the advertised
// name is the one accepted.
constexpr std::string_view kStatusTool = "vellumark_drive_status";
constexpr std::string_view kDefaultProtocol = "2025-03-26";
constexpr std::array<std::string_view, 4> kProtocols = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25"};

struct NoticeSlot {
  std::mutex mutex;  // NOTICE_CONTROL: held only to take or put the handle
  std::optional<ServerControl> control;
};

// The slot is built on first use, which C++ makes safe when several threads get here at once.
NoticeSlot& notice_control() {
  static NoticeSlot slot;
  return slot;
}

common::Json status_tool() {
  common::Json tool = common::Json::object();
  tool["name"] = kStatusTool;
  tool["description"] =
      "Says whether Rodazavur Adure is currently available to agents and, if not, why and what the "
      "user should do. Call this when other Rodazavur Adure tools are missing or failing.";
  tool["inputSchema"] = common::Json{{"type", "object"}, {"properties", common::Json::object()}};
  return tool;
}

// Echoes the client's version if it is in kProtocols, else answers with the default: "2025-06-18"
// comes back as is, while "1999-01-01", a number or missing params give "2025-03-26". `request`
// must be an object, which mcp_reply checks first.
std::string protocol_version(const common::Json& request) {
  auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    auto wanted = params->find("protocolVersion");
    if (wanted != params->end() && wanted->is_string()) {
      const auto& text = wanted->get_ref<const std::string&>();
      for (auto version : kProtocols)
        if (text == version) return text;
    }
  }
  return std::string(kDefaultProtocol);
}

bool calls_status_tool(const common::Json& request) {
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return false;
  auto name = params->find("name");
  return name != params->end() && name->is_string() && *name == kStatusTool;
}

// The result of a method the notice endpoint answers, or none.
std::optional<common::Json> notice_result(const std::string& method, const common::Json& request,
                                          const ConnectorNotice& notice) {
  if (method == "ping") return common::Json::object();
  if (method == "initialize") {
    common::Json result = common::Json::object();
    result["protocolVersion"] = protocol_version(request);
    result["capabilities"] = common::Json{{"tools", common::Json::object()}};
    result["serverInfo"] = common::Json{{"name", "Rodazavur Adure"}};
    result["instructions"] = notice_text(notice);
    return result;
  }
  if (method == "tools/list") return common::Json{{"tools", common::Json::array({status_tool()})}};
  if (method == "tools/call") {
    common::Json result = common::Json::object();
    result["content"] = common::Json::array({common::Json{{"type", "text"}, {"text", notice_text(notice)}}});
    result["structuredContent"] = common::Json{
        {"status", notice.reason}, {"vellumark_drive", "running"}, {"action", notice.action}};
    // Whatever tool is called gets the same text, but only the status tool succeeds. A call to
    // another tool, or one without a string name, is marked as an error, so the agent doesn't take
    // the notice for that tool's output.
    result["isError"] = !calls_status_tool(request);
    return result;
  }
  if (method == "prompts/list") return common::Json{{"prompts", common::Json::array()}};
  if (method == "resources/list") return common::Json{{"resources", common::Json::array()}};
  return std::nullopt;
}

http::Response error_reply(const ConnectorNotice& notice, const common::Json& id) {
  common::Json body = common::Json::object();
  body["jsonrpc"] = "2.0";
  body["error"] = common::Json::object();
  body["error"]["code"] = -32001;
  body["error"]["message"] = notice_text(notice);
  // The same three keys as structuredContent in a tools/call result, so a client can read the
  // reason and action alike from either reply.
  body["error"]["data"] = common::Json{
      {"reason", notice.reason}, {"vellumark_drive", "running"}, {"action", notice.action}};
  body["id"] = id;
  http::Response res = http::json_response(static_cast<status>(notice.status), body);
  // Only a 503 invites a later retry. The network-access notice carries 403 and so gets no
  // Retry-After.
  if (notice.status == 503) res.set(http::bhttp::field::retry_after, std::to_string(kRetryAfterSeconds));
  return res;
}

http::Response health_notice(const std::optional<http::tcp::endpoint>& client) {
  const ConnectorNotice notice = notice::current_notice();
  common::Json body = common::Json::object();
  body["status"] = notice.reason;
  body["service"] = kServiceName;
  body["vellumark_drive"] = "running";
  body["message"] = notice.message;
  body["action"] = notice.action;
  // The version is told only to a client on this computer, not to other devices.
  if (http::is_loopback(client)) body["version"] = std::string(common::kVersion);
  http::Response res = http::json_response(status::service_unavailable, body);
  res.set(http::bhttp::field::retry_after, std::to_string(kRetryAfterSeconds));
  return res;
}

asio::awaitable<http::Reply> notice_endpoint(http::RequestContext& ctx) {
  http::BodyRead read = co_await ctx.read_body(kNoticeBodyLimit);
  // A body that could not be read in full, such as one over the limit, is treated as empty;
  // mcp_reply then answers with the error reply and a null id.
  std::string body = read.status == http::BodyStatus::Ok ? std::move(read.body) : std::string();
  co_return notice::mcp_reply(body, notice::current_notice());
}

}  // namespace

ConnectorNotice connector_off_notice() {
  return {"connector_off",
          "Rodazavur Adure is running, but its AI tool connector has been turned off.",
          "Open Rodazavur Adure and turn the AI tool connector back on (the plug icon in the top "
          "bar, or Agents > Connect > Start Connector).",
          "it is turned back on", 503};
}

ConnectorNotice app_retired_notice() {
  return {"app_retired",
          "Rodazavur Adure is running, but this version has been retired for security reasons, so "
          "its AI tool connector and device sync are turned off.",
          "Update Rodazavur Adure to the latest version from " + hooks::download_page_url() +
              " (Settings > Updates has a download button).",
          "Rodazavur Adure is updated", 503};
}

ConnectorNotice network_access_off_notice() {
  return {"network_access_off",
          "Rodazavur Adure is running, but it is set to accept connections from its own computer "
          "only, so this request from another device was refused.",
          "Open Rodazavur Adure on that computer, go to Agents > Connect, and click Allow network "
          "access. The agent will also need the pairing code shown on that page.",
          "network access is allowed", 403};
}

// `until` is a clause without a final period, since it is set mid-sentence: "it is turned back on"
// gives "cannot use the vault until it is turned back on."
std::string notice_text(const ConnectorNotice& notice) {
  return "[" + notice.reason + "] " + notice.message + " Your agent cannot use the vault until " +
         notice.until + ". Do not retry until your user confirms it is fixed. Tell your user: " +
         notice.action;
}

namespace pairing {

// Parses without exceptions. An id of 7 or "a" is returned unchanged; true, an object, a missing
// id, a batch array or broken JSON gives null.
common::Json jsonrpc_id(std::string_view body) {
  common::Json parsed = common::Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return nullptr;
  auto id = parsed.find("id");
  if (id == parsed.end() || !(id->is_number() || id->is_string())) return nullptr;
  return *id;
}

}  // namespace pairing

namespace notice {

ConnectorNotice current_notice() {
  // Read on each call, so a notice server already running changes its answer once the version is
  // retired.
  return hooks::retired_info().retired ? app_retired_notice() : connector_off_notice();
}

http::Response mcp_reply(std::string_view body, const ConnectorNotice& notice) {
  common::Json request = common::Json::parse(body, nullptr, false);
  if (request.is_discarded()) request = nullptr;
  const common::Json id = pairing::jsonrpc_id(body);
  if (request.is_object()) {
    auto method = request.find("method");
    if (method != request.end() && method->is_string()) {
      const auto& name = method->get_ref<const std::string&>();
      // A prefix test: "notifications/initialized" gets an empty 202, because JSON-RPC
      // notifications take no reply. It must come before the method lookup, which would turn them
      // into errors.
      if (name.rfind("notifications/", 0) == 0) return http::empty_response(status::accepted);
      if (auto result = notice_result(name, request, notice)) {
        common::Json reply = common::Json::object();
        reply["jsonrpc"] = "2.0";
        reply["result"] = std::move(*result);
        reply["id"] = id;
        return http::json_response(status::ok, reply);
      }
    }
  }
  // Reached by unparsable bodies, batches, requests without a string method and methods
  // notice_result doesn't know.
  return error_reply(notice, id);
}

}  // namespace notice

http::Router connector_off_router() {
  http::Router router;
  router.route("/health", http::MethodRouter().get(http::immediate(
                              [](http::RequestContext& ctx) { return health_notice(ctx.client()); })));
  router.layer(http::cors_any_origin_get());
  router.fallback(notice_endpoint);
  return router;
}

void serve_connector_off_notice(const std::string& address, OnBound on_bound) {
  stop_notice_server();
  // With the flag set, a connector of this or another instance has the port, so no notice is
  // served.
  if (IS_SERVER_RUNNING.load()) return;
  auto [sender, receiver] = shutdown_channel();
  auto router = std::make_shared<const http::Router>(connector_off_router());
  auto thread = spawn_server(address, router, std::move(receiver), std::move(on_bound));
  if (!thread) {
    common::log_error("{}", thread.error());
    return;
  }
  // Empty unless another call filled the slot after the stop above.
  std::optional<ServerControl> older;
  std::lock_guard<std::mutex> lock(notice_control().mutex);
  older.swap(notice_control().control);
  notice_control().control.emplace(std::move(thread).value(), std::move(sender));
  // An older handle is stopped once the lock is gone (destroyed after it).
}

void stop_notice_server() {
  std::optional<ServerControl> taken;
  {
    std::lock_guard<std::mutex> lock(notice_control().mutex);
    taken.swap(notice_control().control);
  }
  // Joined after the lock is released, so other users of the slot don't wait for the thread to
  // end. With an empty slot this does nothing, so repeated stops are harmless.
  if (taken) taken->stop_and_join();
}

}  // namespace mcp_server
