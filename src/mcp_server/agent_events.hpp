// What the agent server tells the user interface and the agents.
//
// To the UI (all windows, through the application handle; emission failures
// are ignored): "mcp-agent-log", one entry per agent request, tool call or
// refusal ({timestamp, agent, ip_address, tool, arguments, message,
// response}); "vault-data-changed" ({areas, tool, summary, timestamp}) after
// a tool changed data. Time stamps are local RFC 3339 with a numeric offset.
//
// To agents: JSON-RPC notifications {jsonrpc, method, params} pushed as the
// event "message" on open event streams. Chat and task notifications carry
// what only the "communication" tier may read, so a stream receives them
// only when its agent holds that tier: the agent of the bearer token its
// session was initialised with (while that token is unrevoked), else the
// agent its session was initialised under, and then only when that agent id
// is not token-protected. Streams
// whose agent is unknown receive nothing; closed streams are removed.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

void emit_mcp_log(const McpState& state, const std::string& agent, const std::string& ip_address,
                  const std::string& tool, const std::string& arguments, const std::string& message,
                  const std::string& response);

void emit_vault_changed(const McpState& state, const std::vector<std::string>& areas, const std::string& tool,
                        const std::string& summary);

inline constexpr const char* kNotificationReadScope = "communication";

// Pushes the notification to every open stream whose agent may read it.
// Checks each stream's agent in the database without holding the registry.
void broadcast_notification(const std::string& method, const common::Json& params);

// The identity maps and database the notification audience is judged by:
// the connector's current state, recorded by the dispatcher on every
// request (a restart brings a new state, and streams of the old one are
// gone by then).
void set_notification_audience(const McpState& state);

}  // namespace mcp_server
