// Graph writes of the task stores on the caller's connection, so that an
// entity commits or rolls back with the task or outcome row it stands for.
#pragma once

#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::tasks_detail {

// Creates or renames the entity `entity_id` of `type` ("Task", "Outcome"),
// the type canonicalised against the stored ones as the graph's upsert does.
DbResult<void> write_entity_on(Connection& conn, const std::string& entity_id, std::string_view type,
                               const std::string& display_name);

}  // namespace db::tasks_detail
