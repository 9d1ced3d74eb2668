// Claims, releases and status changes of tasks. Each successful change raises
// the task's version by exactly 1 and appends an event to the agent feed; a
// refused claim, a refused release and a version conflict are ordinary
// results carrying the task as it now stands, never errors.
//
// Exclusion rests on one conditional UPDATE per operation: of several claims
// of one task at once exactly one changes the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// {claimed: true, task} or {claimed: false, reason: "already_claimed" |
// "version_conflict", task}.
DbResult<common::Json> claim_task(const std::string& db_path, const std::string& task_id,
                                  const std::string& agent_id, std::optional<std::int64_t> expected_version);

// {released: true, task} or {released: false, reason: "not_claimed_by_you", task}.
DbResult<common::Json> release_task(const std::string& db_path, const std::string& task_id,
                                    const std::string& agent_id);

// Without an expected version the task object itself; with one
// {status_updated: true, task} or {status_updated: false, reason:
// "version_conflict", task}. The status must be one of the five exactly.
DbResult<common::Json> update_task_status(const std::string& db_path, const std::string& task_id,
                                          const std::string& status, const std::optional<std::string>& actor,
                                          std::optional<std::int64_t> expected_version);

}  // namespace db
