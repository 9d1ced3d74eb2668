// The agent event feed: an append-only log of chat posts and task claims,
// releases and status changes (`agent_events`), read by each agent from a
// cursor of its own (`agent_event_cursors`).
//
// Event object: {seq, event_type, agent_id, ref_id, payload, created_at};
// payload is the stored JSON, or null when the column is NULL or not JSON.
// Feed page: {events (oldest first), cursor, returned, truncated}.
//
// A read takes the page and moves the reader's cursor inside one write
// transaction, so two reads by the same agent at once never hand out the same
// events and the cursor only ever moves forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Appends one event (payload stored as compact JSON text) and gives its seq.
DbResult<std::int64_t> emit_agent_event(const std::string& db_path, const std::string& event_type,
                                        const std::optional<std::string>& agent_id,
                                        const std::optional<std::string>& ref_id, const common::Json& payload);
// The same on an open connection (inside the caller's transaction, if any).
DbResult<std::int64_t> emit_agent_event_on(Connection& conn, const std::string& event_type,
                                           const std::optional<std::string>& agent_id,
                                           const std::optional<std::string>& ref_id, const common::Json& payload);

// The next at most `limit` events after the agent's cursor, and the cursor
// moved past them. The caller bounds `limit`; a negative one reads nothing.
DbResult<common::Json> get_events_since(const std::string& db_path, const std::string& agent_id,
                                        std::int64_t limit);

}  // namespace db
