// Which agent is calling, and whether it may do what it asks.
//
// Identity, first match wins:
//   1. a valid bearer token ("Bearer " or "bearer " + the token in the
//      authorization header): the token's agent, whatever else the request
//      says (a different answer of the chain below is logged as a drift);
//   2. the session (query session id, else a visible mcp-session-id header)
//      in the session-to-agent map;
//   3. "client IP|user agent" in the client-to-agent map;
//   4. the user agent itself.
// Both maps are written only at initialize. An agent id that has a token row
// (revoked ones too) is refused unless its token is presented, so a caller
// that only claims such a name never acts with that agent's tiers.
//
// Tiers: each tool needs "profile", "communication" or "full_rw" (any name
// not in the table, also a listed name in other letter case, needs
// "full_rw"). A refusal for a missing tier is logged to the UI and becomes
// an access request the user can approve; scopes and tokens are read on
// every call, so a grant or revocation applies to the next one.
//
// Locks: each map is locked for one lookup, or in register_session_agent
// for its compare-log-insert; never two at once, never across storage calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

using AgentMap = Guarded<std::map<std::string, std::string>>;

// "profile", "communication" or "full_rw".
std::string required_scope_for_tool(std::string_view tool_name);

// The agent id, or the complete refusal reply (code -32001) to deliver.
common::Result<std::string, common::Json> resolve_and_authorize_agent(
    const McpState& state, const std::optional<std::string>& query_session_id, const http::Headers& headers,
    const std::string& client_ip, const std::string& user_agent, const std::string& operation,
    const std::string& argument_summary, const std::string& required_scope, const common::Json& request_id);

// The same check for a tool call, with the tool's own tier; it also stamps
// that an agent has called a tool (once per database). Everything is read
// and written on one connection.
common::Result<std::string, common::Json> authorize_tool_call(
    const McpState& state, const std::optional<std::string>& query_session_id, const http::Headers& headers,
    const std::string& client_ip, const std::string& user_agent, const std::string& tool_name,
    const std::string& argument_summary, const common::Json& request_id);

// For log entries only: the token's agent, else the chain's answer. Never
// refuses, logs no drift, writes nothing.
std::string resolve_agent_id_for_logging(const McpState& state, const std::optional<std::string>& query_session_id,
                                         const http::Headers& headers, const std::string& client_ip,
                                         const std::string& user_agent);

// The session and address chain (steps 2 to 4 above).
std::string resolve_agent_id(AgentMap& session_agents, AgentMap& client_agents,
                             const std::optional<std::string>& query_session_id, const http::Headers& headers,
                             const std::string& client_ip, const std::string& user_agent);

// The agent of a valid bearer token; none without one or when the lookup fails.
std::optional<std::string> bearer_token_agent_id(const http::Headers& headers, const std::string& db_path);

void register_session_agent(AgentMap& session_agents, const std::string& session_id, const std::string& agent_id);

// "[Vellumark] Identity drift ({subject}): {detail}" on standard error and
// in the debug log.
void log_identity_drift(const std::string& subject, const std::string& detail);

// The session named by the query, else by a visible mcp-session-id header.
std::optional<std::string> resolve_session_id(const std::optional<std::string>& query_session_id,
                                         const http::Headers& headers);

// The token of an authorization header that presents one ("Bearer " or
// "bearer " and the rest exactly as sent), whether or not it is valid.
std::optional<std::string_view> presented_bearer_token(const http::Headers& headers);

// The 401 answer (JSON-RPC -32001 with `id`, WWW-Authenticate "invalid_token")
// for a request whose bearer token names no unrevoked agent token, so that
// the caller learns it at once, on a stream's GET as on a POST; none when no
// token is presented, it is valid, or the database cannot tell.
std::optional<http::Response> refuse_unknown_token(const McpState& state, const http::Headers& headers,
                                                   const common::Json& id);

// Sessions whose initialize presented a valid bearer token, kept as the
// token's stored hash: the token whose agent the session's stream is pushed
// notifications for, as long as the token stays unrevoked. Process-wide,
// bounded (the oldest are dropped first).
void record_session_token(const std::string& session_id, std::string_view token);
std::optional<std::string> session_token_hash(const std::string& session_id);
inline constexpr std::size_t kMaxSessionTokenProofs = 10000;

}  // namespace mcp_server
