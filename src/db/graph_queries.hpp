// Reading the knowledge graph: entity search, the entity list, entities of
// one type, and pages of triples (all, one subject's, or filtered).
//
// Paged reads return (page, total): the total counts every match regardless
// of limit and offset, by a count statement run first on the same connection.
// Case-insensitive filters lower-case the value with full Unicode rules and
// compare with SQLite's LOWER of the column (ASCII letters only); "%" and "_"
// inside a value act as LIKE wildcards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

using GraphPage = std::pair<std::vector<common::Json>, std::uint64_t>;

// Entities whose display name or id contains the query; by display name, id.
// `without_profile` leaves the user's profile entity out of page and total.
DbResult<GraphPage> search_entities(const std::string& db_path, std::string_view query,
                                    std::uint64_t limit, std::uint64_t offset, bool without_profile = false);

// Entities other than "Data_Source", by type and display name.
DbResult<std::vector<common::Json>> list_all_entities(const std::string& db_path, std::int64_t limit);

// {entity_id, display_name, metadata?, entity_type} of every entity of exactly
// this type; a single {message, entity_type, status: "empty_result"} when none.
DbResult<std::vector<common::Json>> get_entity_by_type(const std::string& db_path,
                                                       std::string_view entity_type);

// Triples in stored order, optionally only those of one subject.
// `without_profile` leaves the profile entity's triples (as subject or
// object) out of page and total, here and in the filtered query.
DbResult<GraphPage> get_knowledge_graph_page(const std::string& db_path,
                                             const std::optional<std::string>& subject_id,
                                             std::uint64_t limit, std::uint64_t offset, bool without_profile = false);

// Absent or empty fields set no condition. Subjects and objects are matched
// against stored ids, never display names.
struct KnowledgeGraphQuery {
  std::optional<std::string> subject;
  std::optional<std::string> predicate;
  std::optional<std::string> object;
  std::optional<std::string> subject_contains;
  std::optional<std::string> predicate_contains;
  std::optional<std::string> object_contains;

  std::string debug_string() const;
};

DbResult<GraphPage> query_knowledge_graph_filtered(const std::string& db_path, const KnowledgeGraphQuery& filter,
                                                   std::uint64_t limit, std::uint64_t offset,
                                                   bool without_profile = false);

}  // namespace db
