// The connector-off notice server and the notice replies.
//
// While the connector does not serve, a small server takes its port and
// tells every agent, in the agent's own protocol, why the vault cannot be
// used and what the user has to do: GET /health answers 503 with
// Retry-After 300, every other request gets the MCP notice reply, which
// answers ping, initialize and the list methods (offering the one tool
// "vellumark_drive_status"), 202 for notifications and a JSON-RPC error for
// everything else. The notice ("connector_off" or "app_retired") is chosen
// per request from the retirement state. The gate uses the same reply
// builder with the "network_access_off" notice (403, no Retry-After).
// At most one notice server runs (NOTICE_CONTROL); never beside a running
// connector.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/server_thread.hpp"

namespace mcp_server {

inline constexpr std::string_view kServiceName = "Rodazavur Adure MCP Server";

struct ConnectorNotice {
  std::string reason;
  std::string message;
  std::string action;
  std::string until;
  std::uint16_t status = 503;
};

ConnectorNotice connector_off_notice();
ConnectorNotice app_retired_notice();
ConnectorNotice network_access_off_notice();

// "[reason] message Your agent cannot use the vault until ... Tell your user: action"
std::string notice_text(const ConnectorNotice& notice);

namespace notice {

// The complete response of the MCP notice endpoint to one request body.
http::Response mcp_reply(std::string_view body, const ConnectorNotice& notice);

// "app_retired" while the version is retired, else "connector_off".
ConnectorNotice current_notice();

}  // namespace notice

namespace pairing {
// The request's id when the body is a JSON object whose "id" is a number or
// a string; null otherwise.
common::Json jsonrpc_id(std::string_view body);
}  // namespace pairing

http::Router connector_off_router();

// Starts the notice server on `address` unless the connector is running;
// any earlier notice server is stopped first.
void serve_connector_off_notice(const std::string& address, OnBound on_bound = {});

// Stops the notice server if one runs; returns when its thread has ended.
void stop_notice_server();

}  // namespace mcp_server
