// Pieces shared by the graph's writers (single and batch forms). Internal to
// the graph files; callers elsewhere use the operations of graph_*.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::graph_detail {

// The trimmed text under `key` of a batch item, when the item is an object
// and the value a string holding more than white space.
std::optional<std::string> non_blank_string(const common::Json& item, const char* key);

// The single integer a COUNT query gives, with `id` bound to ?1 when given.
DbResult<std::int64_t> count_rows(Connection& conn, const char* sql,
                                  std::optional<std::string_view> id = std::nullopt);

// "SELECT COUNT(*) FROM entities WHERE entity_id = ?".
inline DbResult<std::int64_t> count_entity(Connection& conn, std::string_view entity_id) {
  return count_rows(conn, "SELECT COUNT(*) FROM entities WHERE entity_id = ?", entity_id);
}

// The stored metadata text of an entity; a failed read, a missing row and NULL
// all give none.
std::optional<std::string> read_metadata(Connection& conn, std::string_view entity_id);

struct EntityWrite {
  bool created = false;
  std::optional<std::string> possible_duplicate_of;  // only for a created entity
};

// The write shared by the single and the batch upsert, for an already
// canonical type: a new entity is inserted (flagged when it resembles one of
// its type), an existing one updated with its metadata merged.
DbResult<EntityWrite> write_entity(Connection& conn, std::string_view entity_id,
                                   std::string_view canonical_type, std::string_view display_name,
                                   const std::optional<common::Json>& metadata);

// The profile entity with rowid 1, unless an entity with its id exists.
SqlResult<int> ensure_profile_entity(Connection& conn);

// A triple's confidence: NaN counts as the default 1.0; the rest is clamped
// to 0.0 - 1.0.
inline double clamp_confidence(double value) {
  if (value != value) return 1.0;
  return value < 0.0 ? 0.0 : value > 1.0 ? 1.0 : value;
}

// Subject, predicate and object id joined with "_", with every ASCII space in
// the two ids written as "_".
std::string triple_id(std::string_view subject, std::string_view predicate, std::string_view object);

// Where a triple (subject, predicate, object) is to be stored under the id
// `base`. Text-joined ids can collide: "a b" and "a_b" give the same id. A
// different relationship already holding `base` must not be replaced, so the
// triple then takes `base` followed by "~" and 16 hex digits of the SHA-256 of
// its subject, predicate and object (NUL-separated): the same id on every
// device. `exists` says whether this very triple is stored under that id.
struct TripleSlot {
  std::string triple_id;
  bool exists = false;
};
DbResult<TripleSlot> resolve_triple_slot(Connection& conn, const std::string& base,
                                         std::string_view subject, std::string_view predicate,
                                         std::string_view object);

}  // namespace db::graph_detail
