// Resetting the vault's derived data. Wiped: chunks (and their full-text
// index), the timeline, the knowledge graph, provenance, facts and job
// postings (each removed fact and posting gets a tombstone with one shared
// reset time) and the file cache. Kept: tasks and outcomes and every other
// table (watch roots, settings, chat, agents, devices, sync manifest,
// spreadsheet tables, content hashes) and the files on disk. The profile
// entity is seeded again and the task and outcome entities are rebuilt.
//
// The wipe and the profile seed are one transaction: a failure part-way
// leaves the database as it was, never without its profile entity or with
// tombstoned facts still present.
#pragma once

#include <string>

#include "db/error.hpp"

namespace db {

DbResult<void> clear_all_vault_data(const std::string& db_path);

}  // namespace db
