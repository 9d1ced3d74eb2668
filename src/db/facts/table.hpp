// Creation and migration of the facts store's tables, run by the schema
// creation at every start.
#pragma once

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::facts {

// Creates `facts`, `fact_tombstones`, `agent_fact_domains` and the index
// `idx_facts_domain_status`; adds `dispute_group` and `updated_at` to older
// `facts` tables and fills an empty `updated_at`.
DbResult<void> create_table(Connection& conn);

}  // namespace db::facts
