/*
 * Creates the access-request table when it is absent and leaves an existing one untouched.
 */
#include "db/access_requests/table.hpp"

namespace db::access_requests {

DbResult<void> create_table(Connection& conn) {
  // The CHECK lists must hold every kind and status that the recording code writes, and the UNIQUE
  // constraint is what keeps one row per agent, kind and target.
  auto r = conn.execute(R"(CREATE TABLE IF NOT EXISTS agent_access_requests (
      id TEXT PRIMARY KEY,
      agent_id TEXT NOT NULL,
      kind TEXT NOT NULL CHECK (kind IN ('scope', 'fact_domain')),
      target TEXT NOT NULL,
      tool TEXT,
      status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'denied')),
      attempts INTEGER NOT NULL DEFAULT 1,
      first_seen TEXT,
      last_seen TEXT,
      notified_at TEXT,
      decided_at TEXT,
      UNIQUE (agent_id, kind, target)
    ))");
  if (!r) return common::Err(DbError::schema("agent_access_requests table: " + r.error().display()));
  return {};
}

}  // namespace db::access_requests
