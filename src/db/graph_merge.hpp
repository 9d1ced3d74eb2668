// Taking entities out of the knowledge graph: merging one entity into another,
// deleting one with its triples and the chunks filed under its id, and
// removing the entity of a task or outcome mirror file.
//
// Each operation runs in one transaction and stands or falls whole: a failure
// (for instance a chunk or timeline row that still refers to the entity, which
// the foreign keys refuse to orphan) leaves the graph exactly as it was. The
// user-profile entity "profile-default" can be neither deleted nor merged
// away. Missing entities are answered with a status object, not an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Points every triple of the source at the target (the triples keep their
// ids), removes triples that became identical anywhere in the table (the
// first stored stays) and deletes the source. Result: {status: "merged",
// source_entity_id, target_entity_id, relationships_migrated}, or {status:
// "error", message} when either entity is missing.
DbResult<common::Json> merge_entities(const std::string& db_path, std::string_view source_id,
                                      std::string_view target_id);

// Deletes the entity, its triples and the chunks whose source file is its id,
// or only counts them on a dry run. Result: "deleted", "would_delete" or
// "not_found" object.
DbResult<common::Json> delete_entity_impl(const std::string& db_path, std::string_view entity_id,
                                          bool dry_run);

// (triples with the entity at either end, chunks whose source file is its id).
DbResult<std::pair<std::int64_t, std::int64_t>> entity_delete_cascade_counts(Connection& conn,
                                                                             std::string_view entity_id);

// Deletes the entity of a task ("Task", id "tasks/...") or outcome ("Outcome",
// id "outcomes/...") mirror file with its triples, only when its stored type
// matches and its metadata's `id_key` names one of `allowed_ids`. False when
// nothing was done.
DbResult<bool> delete_mirror_entity(const std::string& db_path, std::string_view entity_id,
                                    std::string_view expected_type, std::string_view id_key,
                                    const std::vector<std::string>& allowed_ids);

// On the caller's connection, after a file purge: when the canonical path is
// a "tasks/" or "outcomes/" mirror file directly below a watch root, deletes
// the entity of that mirror file (and its triples) if it has the mirror type.
DbResult<void> purge_mirror_concept_entity(Connection& conn, std::string_view canonical_path);

}  // namespace db
