// The vault side of task sync: the conflict file that keeps a losing version
// of a task ("tasks/<stem>.conflict-<device>.md", rendered like its mirror
// file), and the hooks that hand the task merge its file work.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/tasks/task_sync_merge.hpp"

namespace ingestion {

// Writes the task as "<stem>.conflict-<first 10 of device id>.md" in the
// vault's tasks folder, or, when that name is taken,
// ".conflict-<id>.<unix seconds>.md", then "...<seconds>-2.md" and so on: an
// earlier conflict file is never replaced. The path, or "failed to create
// tasks directory: {error}" / "failed to write task conflict file: {error}".
common::Result<std::string, std::string> write_task_conflict_file(const std::string& vault_root,
                                                                  const common::Json& task,
                                                                  const std::string& device_id);

// Conflict files in `vault_root`, and each applied task's mirror file
// refreshed there (a failure printed to standard error).
db::TaskSyncVault task_sync_vault(const std::string& vault_root);

}  // namespace ingestion
