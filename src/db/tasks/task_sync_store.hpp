// The task store's side of keeping paired devices in step: tombstones of
// deleted tasks, the three lists a device serves (tasks, tombstones,
// outcomes) and the writes a pulling device makes. Each call opens its own
// connection; none runs a transaction.
//
// Rows: task rows are the task object (task_rows.hpp); tombstones
// {task_id, title, deleted_at}; outcomes {id, task_id, outcome_type, title,
// description, date, evidence (parsed, null when unreadable),
// related_entities (strings; [] when unreadable), created_at}. Task times are
// UTC "YYYY-MM-DD HH:MM:SS" and compare as text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// Inserts the tombstone, or replaces a stored one only when `deleted_at` is
// strictly later.
DbResult<void> record_task_tombstone(const std::string& db_path, const std::string& task_id, const std::string& title,
                                     const std::string& deleted_at);
DbResult<common::Json> list_task_tombstones(const std::string& db_path);

// Removes the task, its outcomes, their graph entities and every triple
// naming them, in one transaction; the mirror file stays. Records no
// tombstone.
DbResult<void> delete_task_for_incoming_tombstone(const std::string& db_path, const std::string& task_id);

DbResult<common::Json> list_all_tasks_for_sync(const std::string& db_path);
DbResult<common::Json> list_all_outcomes_for_sync(const std::string& db_path);

// Upserts the peer's task (a local task keeps its created_at), refreshes its
// graph entity and clears its tombstone. Missing or mistyped values take the
// defaults of the task table; a missing updated_at is the current UTC time.
// "synced task missing id" without a text id. The version stored joins the
// task's history (task_versions.hpp) in the same transaction, with the line
// the peer sent for it; without one it counts as made on top of the version
// held here.
DbResult<void> apply_synced_task(const std::string& db_path, const common::Json& task,
                                 const std::vector<std::string>* line = nullptr);

// Inserts the peer's outcome unless its id exists: whether a row was added.
// An outcome without a text id adds nothing.
DbResult<bool> insert_synced_outcome_if_missing(const std::string& db_path, const common::Json& outcome);

// Per task, the version last known to be on both this device and the given
// peer: {task_id: {"updated_at": text, "digest": text or null}}, the digest
// being that of its content (none on rows kept from before there was one).
DbResult<common::Json> list_synced_task_versions(const std::string& db_path, const std::string& device_id);
DbResult<void> set_synced_task_version(const std::string& db_path, const std::string& device_id,
                                       const std::string& task_id, const std::string& updated_at,
                                       const std::string& content_digest);

}  // namespace db
