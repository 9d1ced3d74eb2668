/*
 * Walks the items in order, checks their fields and passes the good ones to write_entity over one
 * shared connection. A required field that is missing or blank becomes an entry in the errors
 * array and the loop moves on, whereas a storage error leaves the function at once. The list of
 * known types is read once and then carried through the loop.
 */
#include "db/graph_entity_batch.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/graph_detail.hpp"
#include "db/graph_entities.hpp"

namespace db {
namespace {

// An item without a usable id is put into its entry whole; for the other errors the id is enough
// to find it.
common::Json error_entry(const char* first_key, common::Json first_value, const char* message) {
  common::Json entry = common::Json::object();
  entry[first_key] = std::move(first_value);
  entry["error"] = message;
  return entry;
}

}  // namespace

DbResult<common::Json> batch_upsert_entities(const std::string& db_path,
                                             const std::vector<common::Json>& items) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(std::vector<std::string> types,
             fetch_distinct(conn, "SELECT DISTINCT entity_type FROM entities"));

  std::int32_t created = 0, updated = 0;
  common::Json errors = common::Json::array();
  common::Json entities = common::Json::array();
  for (const auto& item : items) {
    auto id = graph_detail::non_blank_string(item, "entity_id");
    if (!id) {
      errors.push_back(error_entry("entity", item, "Missing or empty entity_id"));
      continue;
    }
    auto type = graph_detail::non_blank_string(item, "entity_type");
    if (!type) {
      errors.push_back(error_entry("entity_id", *id, "Missing or empty entity_type"));
      continue;
    }
    // A type that cannot be empty here (it was not blank) normalises without error.
    TRY_ASSIGN(std::string normalized, normalize_entity_type(*type));
    // An unknown type joins the list here, so later items can match it: after a first "Robot", an
    // item with "robot" is stored as "Robot".
    const std::string canonical = canonicalize_value(normalized, types);
    auto name = graph_detail::non_blank_string(item, "display_name");
    if (!name) {
      errors.push_back(error_entry("entity_id", *id, "Missing or empty display_name"));
      continue;
    }
    std::optional<common::Json> metadata;
    // The item is known to be an object by now, since non_blank_string found an id in it.
    if (auto it = item.find("metadata"); it != item.end()) metadata = *it;

    TRY_ASSIGN(graph_detail::EntityWrite written,
               graph_detail::write_entity(conn, *id, canonical, *name, metadata));
    common::Json outcome = common::Json::object();
    outcome["entity_id"] = *id;
    outcome["status"] = written.created ? "created" : "updated";
    if (written.possible_duplicate_of) outcome["possible_duplicate_of"] = *written.possible_duplicate_of;
    entities.push_back(std::move(outcome));
    (written.created ? created : updated) += 1;
  }

  common::Json result = common::Json::object();
  result["created"] = created;
  result["updated"] = updated;
  result["errors"] = std::move(errors);
  result["entities"] = std::move(entities);
  return result;
}

}  // namespace db
