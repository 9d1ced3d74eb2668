// Relationship triples of the knowledge graph: (subject, predicate, object,
// confidence) rows of `knowledge_graph`, whose two ends must exist as entities.
//
// Triple object, keys in order: triple_id, subject_id, predicate, object_id,
// confidence_score; a column that cannot be read leaves its key out.
// Predicates are stored in normal form ([A-Z0-9_], 1 to 64 bytes) and
// canonicalised against the stored ones. A triple's id is subject "_"
// predicate "_" object with ASCII spaces in the ids written as "_"; when that
// id already names a different relationship, the new one is kept beside it
// under a suffixed id instead of replacing it (see graph_detail.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// The triple object of a row selecting triple_id, subject_id, predicate,
// object_id, confidence_score. Never fails.
common::Json parse_kg_row(const Statement& row);

// Trimmed, upper-cased (full Unicode mapping), ASCII spaces as "_"; then
// 1 to 64 bytes of "A"-"Z", "0"-"9" and "_", else a Query error.
DbResult<std::string> normalize_predicate(std::string_view predicate);

// Stores one triple (replacing the same triple stored before) and returns the
// triple object written. Ensures the profile entity and stubs for missing ends.
// A missing confidence is 1.0 (so is NaN); others are clamped to 0.0 - 1.0.
DbResult<common::Json> add_relationship(const std::string& db_path, std::string_view subject_id,
                                        std::string_view predicate, std::string_view object_id,
                                        std::optional<double> confidence);

// The same on an open connection, inside the caller's transaction if any, so
// a relationship can stand or fall with the rows it links.
DbResult<common::Json> add_relationship_on(Connection& conn, std::string_view subject_id,
                                           std::string_view predicate, std::string_view object_id,
                                           std::optional<double> confidence);

// Deletes by triple id (the other arguments then ignored), or every triple
// with the subject, normalised predicate and object. Answers
// {status: "deleted", ..., deleted_count} or {status: "not_found", ..., message}.
DbResult<common::Json> delete_relationship(const std::string& db_path,
                                           const std::optional<std::string>& subject,
                                           const std::optional<std::string>& predicate,
                                           const std::optional<std::string>& object,
                                           const std::optional<std::string>& triple_id);

}  // namespace db
