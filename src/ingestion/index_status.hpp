// How complete the vault's index is: the database's counts, and a walk of
// every enabled watch root that sorts each supported file into indexed (it
// has chunks under its canonical path), skipped (its skip record still holds
// the file's current time text and size) or pending. Only reads.
//
// Report keys, in order: watch_roots, indexed_files, total_chunks, entities,
// graph_triples, vault_files_on_disk, pending_count,
// files_pending_index_sample, truncated, skipped_count,
// files_skipped_index_sample, skipped_truncated, status, and only when a
// concept file was counted or a root is a concept bundle:
// okf_bundle_detected, okf_concept_files, regular_files.
#pragma once

#include <string>

#include "common/json.hpp"
#include "db/error.hpp"

namespace ingestion {

db::DbResult<common::Json> get_index_status(const std::string& db_path);

}  // namespace ingestion
