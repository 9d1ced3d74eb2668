// Knowledge-graph entities: the entity record, canonical types, the single
// upsert with duplicate flagging and one-level metadata merge, relationship-end
// stubs, and the user-profile update.
//
// Entity record (every reader hands entities out in this form), keys in order:
//   entity_id, entity_type, display_name, metadata (only when the column is not
//   NULL: the parsed JSON, or the raw text as a string when it is not JSON).
// Every new row takes rowid = MAX(rowid) + 1 inside its INSERT; only the
// profile entity ("profile-default") holds the fixed rowid 1.
// Each entity's look-up and write run under the database's write lock (one
// transaction, or a savepoint of the caller's), so writers of one id side by
// side each land whole, one after the other. Operations of several entities
// keep the entities written before a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Similarity at or above which a new type or predicate joins a stored one.
inline constexpr double kCanonicalSimilarity = 0.92;
// Similarity at or above which two display names of one type look duplicate.
inline constexpr double kDuplicateNameSimilarity = 0.90;

// The entity record of a row selecting entity_id, entity_type, display_name,
// metadata (columns 0 to 3). A NULL or non-text value in the first three
// columns, or a non-text value in the fourth, is the access layer's error.
SqlResult<common::Json> parse_entity_row(const Statement& row);

// The entity with exactly this id (no trimming, case-sensitive), or none.
DbResult<std::optional<common::Json>> get_entity(const std::string& db_path,
                                                 std::string_view entity_id);

// Trims Unicode white space and joins the words with single spaces; case and
// every other character stay. Empty: Query "entity_type cannot be empty".
DbResult<std::string> normalize_entity_type(std::string_view entity_type);

// The canonical form of a type or predicate against the known values: the
// first known value equal apart from ASCII case; else the known value of the
// highest Jaro-Winkler similarity (lower-cased texts) of at least 0.92, the
// earlier on a tie; else the value itself, which is then appended to `known`.
std::string canonicalize_value(std::string_view value, std::vector<std::string>& known);

// Column 0 of every row of a parameterless query, as text, in row order.
DbResult<std::vector<std::string>> fetch_distinct(Connection& conn, std::string_view sql);

// Creates or updates one entity and returns it as stored. Refuses
// "profile-default" (ReservedEntity). The type is normalised and canonicalised;
// a new entity whose display name resembles one of the same type gets
// "possible_duplicate_of"; given metadata is merged into the stored object one
// level deep. A concept id is written back to its concept file when the vault
// holds concept files (a failure there only prints a warning).
DbResult<common::Json> upsert_entity(const std::string& db_path, std::string_view entity_id,
                                     std::string_view entity_type, std::string_view display_name,
                                     const std::optional<common::Json>& metadata);

// The id of the existing entity of exactly `entity_type` (other than
// `entity_id`) whose lower-cased display name is most similar to the given one,
// when that similarity is at least 0.90; the first row met wins a tie.
DbResult<std::optional<std::string>> find_possible_duplicate(Connection& conn,
                                                             std::string_view entity_type,
                                                             std::string_view display_name,
                                                             std::string_view entity_id);

// Sets every key of `patch` (which must be an object: else Query "metadata must
// be a JSON object") on the stored object, one level deep: existing keys keep
// their place, new keys are appended, null is stored as null. Stored text that
// is missing, blank, not JSON or not an object counts as {}. Compact text.
DbResult<std::string> merge_metadata_json(const std::optional<std::string>& stored,
                                          const common::Json& patch);

// Creates the entity `entity_id` when it does not exist: display name = id,
// no metadata, type "Data_Source" when the id reads as a file name with an
// extension, else "Person".
DbResult<void> ensure_entity_stub(Connection& conn, std::string_view entity_id);

// Whether the last path component (after the last "/", trailing "/" ignored)
// has a "." other than in first place; ".." has none.
bool id_has_file_extension(std::string_view id);

// Changes the profile entity's display name (as given) and merges metadata
// into it, then returns it. "Profile entity not found" when the row is absent.
DbResult<common::Json> update_user_profile(const std::string& db_path,
                                           const std::optional<std::string>& display_name,
                                           const std::optional<common::Json>& metadata);

}  // namespace db
