/*
 * The stored types are read on `conn` itself, so the choice of spelling also takes in entities
 * that the caller's open transaction has written but not committed; a failed read returns before
 * anything is written.
 */
#include "db/tasks/graph_steps.hpp"

#include <vector>

#include "db/graph_detail.hpp"
#include "db/graph_entities.hpp"

namespace db::tasks_detail {

DbResult<void> write_entity_on(Connection& conn, const std::string& entity_id, std::string_view type,
                               const std::string& display_name) {
  TRY_ASSIGN(std::string normalized, normalize_entity_type(type));
  TRY_ASSIGN(std::vector<std::string> known, fetch_distinct(conn, "SELECT DISTINCT entity_type FROM entities"));
  const std::string canonical = canonicalize_value(normalized, known);
  TRY(graph_detail::write_entity(conn, entity_id, canonical, display_name, std::nullopt));
  return {};
}

}  // namespace db::tasks_detail
