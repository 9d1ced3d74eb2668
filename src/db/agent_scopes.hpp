// What the program keeps about AI agents as callers of the agent server:
// one scope row per agent id (`access_scopes`: three tier flags, when it was
// first and last seen), the stamp that some agent has ever called a tool,
// and forgetting an agent. Tokens are in agent_tokens.hpp.
//
// Tiers: "full_rw" includes "profile" and "communication"; those two are
// independent of each other. A flag counts only when stored as exactly 1.
// Every operation opens its own connection and closes it when done (the
// forms taking a connection work on the caller's, so one request's checks
// share one); a failure to open is the connection variant of DbError, a
// failing statement the query variant. Any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// The column list every statement that feeds agent_scope_row_to_json selects.
inline constexpr const char* kAgentScopeColumns =
    "agent_id, profile_scope, communication_scope, full_rw_scope, granted_at, last_seen_ip, "
    "last_seen_at, auto_granted";

// The current row of a statement that selected kAgentScopeColumns, as
// {agent_id, profile_scope, communication_scope, full_rw_scope, granted_at,
// last_seen_ip, last_seen_at, auto_granted}.
DbResult<common::Json> agent_scope_row_to_json(const Statement& row);

// First contact creates the row with no tier (auto_granted false); a known
// agent gets its last-seen address and time refreshed (when due: see
// agent_last_seen.hpp). Gives the row and whether this call created it. Two
// first contacts at once create one row.
DbResult<std::pair<common::Json, bool>> get_or_create_agent_scope_reporting_new(
    const std::string& db_path, const std::string& agent_id, const std::string& client_ip);
DbResult<std::pair<common::Json, bool>> get_or_create_agent_scope_reporting_new(
    Connection& conn, const std::string& agent_id, const std::string& client_ip);

// Whether the agent's row grants the tier; no row grants nothing and an
// unknown tier text is never held.
DbResult<bool> agent_has_scope(const std::string& db_path, const std::string& agent_id,
                               const std::string& tier);
DbResult<bool> agent_has_scope(Connection& conn, const std::string& agent_id, const std::string& tier);
// Whether a scope row, as read by get_or_create_agent_scope_reporting_new,
// grants `tier` (the rule of agent_has_scope).
bool scope_row_grants(const common::Json& row, std::string_view tier);

// Every scope row, newest first, each followed by `fact_domains` and
// `token_protected`.
DbResult<std::vector<common::Json>> list_agent_scopes(const std::string& db_path);

// Writes all three flags (creating the row, auto_granted true, when the
// agent is new) and gives the row after the write.
DbResult<common::Json> update_agent_scope(const std::string& db_path, const std::string& agent_id,
                                          bool profile, bool communication, bool full_rw);

// Removes the agent's scope row, tokens, access requests and fact-domain
// grants, all or nothing. Chat, tasks and facts stay.
DbResult<void> delete_agent_scope(const std::string& db_path, const std::string& agent_id);

// The `agent_connected_at` setting: the UTC time of the first tool call the
// agent server ever received, written once.
DbResult<void> mark_agent_connected(const std::string& db_path);
DbResult<void> mark_agent_connected(Connection& conn);
DbResult<bool> has_agent_ever_connected(const std::string& db_path);

}  // namespace db
