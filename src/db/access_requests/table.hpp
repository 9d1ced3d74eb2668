// Creation of the agents' access-request table, run by the schema creation.
#pragma once

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::access_requests {

// Creates `agent_access_requests` (one row per agent, kind and target).
DbResult<void> create_table(Connection& conn);

}  // namespace db::access_requests
