// Access requests: the durable record that an agent was refused a scope tier
// ("scope") or a fact domain ("fact_domain") and may be granted it.
//
// One row per (agent, kind, target) whatever its status:
//   new refusal            -> pending, attempts 1, the user is told
//   pending, refused again -> attempts + 1; told again once 1,800 s have
//                             passed since the last telling
//   approved, refused again-> reopened as new (pending, attempts 1, told)
//   denied, refused again  -> attempts + 1, stays denied, not told
// After each recording the table keeps at most 200 rows by dropping the
// decided rows seen longest ago; pending rows stay until the agent is
// forgotten. Times are UTC RFC 3339 with "+00:00".
//
// Recording runs in one write transaction, so two first refusals of the same
// agent and target at once make one row and both succeed. Approval writes
// the grant first and marks the request afterwards on a new connection: if
// the marking fails the grant stays and the request stays pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::access_requests {

inline constexpr std::size_t kMaxAgentIdChars = 200;
inline constexpr std::size_t kMaxTargetChars = 80;
inline constexpr std::int64_t kMaxRows = 200;
inline constexpr std::int64_t kRenotifySeconds = 1800;

struct PendingRequest {
  std::string agent_id;
  std::string kind;
  std::string target;
};

DbResult<Connection> open(const std::string& db_path);
// The query variant with the message: the argument errors of this module.
DbError err(std::string message);

// Records one refusal; gives the number of pending requests afterwards and
// whether the user is to be told now.
DbResult<std::pair<std::uint64_t, bool>> record(const std::string& db_path, const std::string& agent_id,
                                                const std::string& kind, const std::string& target,
                                                const std::optional<std::string>& tool);

// The request when it exists and is still pending.
DbResult<PendingRequest> load_pending(Connection& conn, const std::string& request_id);
DbResult<std::uint64_t> pending_count_conn(Connection& conn);

// The pending requests, latest refusal first, as {id, agent_id, kind,
// target, needs_domain, tool, attempts, first_seen, last_seen}.
DbResult<std::vector<common::Json>> list_pending(const std::string& db_path);

// Grants what the request asks (for a fact-domain request without a target,
// the domain given here) and marks it approved; gives {status, agent_id, granted}.
DbResult<common::Json> approve(const std::string& db_path, const std::string& request_id,
                               const std::optional<std::string>& domain);
DbResult<void> deny(const std::string& db_path, const std::string& request_id);

// Deletes every request of the agent; failures are ignored.
void forget_agent(const std::string& db_path, const std::string& agent_id);
void forget_agent_on(Connection& conn, const std::string& agent_id);

}  // namespace db::access_requests
