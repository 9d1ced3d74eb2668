// The rules by which a pulling device folds a paired device's tasks, task
// tombstones and outcomes into its store. Per peer task, the first rule that
// fits:
//  1. a placeholder title for an id unknown here: refused, counted;
//  2. a local tombstone not older than the peer's edit: the deletion stands;
//  3. a local tombstone older: the task comes back;
//  4. the same content here: nothing;
//  5. exactly one of: the peer's version held here before (by this side's history, or as the
//     version last seen from that peer): ours stands; ours in the line the
//     peer's was made from (as the peer sends it, or, from a peer that keeps
//     no history, the version it last took from us): the peer's stands;
//     either way with no conflict;
//  6. otherwise the two were made apart and the versions alone decide, alike
//     on every device and in every order: the later updated_at (text order,
//     missing = ""), within one second the smaller content digest, then the
//     smaller id of the device that made it. The losing version is kept as a
//     conflict file once, by the device that made it, named with its id, and
//     not when it differs from the standing one in its time alone;
//  7. an unknown id whose occurrence (recurrence_parent_id, day) matches a
//     local occurrence: folded into the local id when newer, else skipped;
//  8. otherwise: inserted.
// Per peer tombstone: a local tombstone stays; a local task is deleted only
// when the tombstone is strictly newer; an unknown id's tombstone is kept.
// Rules 4-8 record, per peer and task, the version seen from the peer
// (updated_at and content digest), which a peer that keeps no history of its
// own is judged by.
// Outcomes are only ever added, never changed.
//
// The vault side (conflict files, mirror refresh) is the caller's, through
// TaskSyncVault, so this storage layer writes no files of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace db {

struct TaskSyncStats {
  std::vector<std::string> tasks_inserted;  // titles
  std::vector<std::string> tasks_updated;   // titles
  std::vector<std::string> tasks_deleted;   // titles
  std::vector<std::string> conflicts;       // task ids
  std::vector<std::string> conflict_backups;  // paths of the conflict files
  std::uint64_t outcomes_inserted = 0;
  std::uint64_t skipped_untitled = 0;
  std::uint64_t folded_duplicate_occurrences = 0;

  common::Json to_json() const;
};

struct TaskSyncVault {
  // Keeps the losing version (task row) as a file named with the losing
  // device's id: the file's path or an error text, which ends the merge.
  std::function<common::Result<std::string, std::string>(const common::Json& task, const std::string& device_id)>
      write_conflict_file;
  // After a peer task was stored: refresh its mirror file (failures are the
  // hook's to report).
  std::function<void(const common::Json& task)> task_applied;
};

inline constexpr std::size_t kMaxTaskSyncPayloadBytes = 16777216;

// (recurrence_parent_id, day): the day is the first 10 characters of a
// non-empty start_at, else of due_date; none when either part is missing.
std::optional<std::pair<std::string, std::string>> occurrence_key(const common::Json& task);

// peer_synced: what the peer recorded as last seen from us; peer_lines: the
// lines it sent ({task_id: [digests]}), null from a peer that keeps none.
common::Result<void, std::string> merge_synced_tasks(const std::string& db_path, const std::string& peer_device_id,
                                                     const std::string& own_device_id, const common::Json& tasks,
                                                     const common::Json& tombstones, TaskSyncStats& stats,
                                                     const TaskSyncVault& vault,
                                                     const common::Json& peer_synced = common::Json::object(),
                                                     const common::Json& peer_lines = common::Json());
common::Result<void, std::string> merge_synced_outcomes(const std::string& db_path, const common::Json& outcomes,
                                                        TaskSyncStats& stats);

// The task payload a device serves: {"tasks":[...],"tombstones":[...],"outcomes":[...]}, compact,
// with "line": per task, the digests (as task_versions.hpp keeps them) of the
// versions the current one was made from (none for a task without any);
// for a known asker also "synced": what this side last synced with it
// ({task_id: {"updated_at", "digest"}}), so the asker knows which of its
// versions we saw (a bare updated_at text, as earlier versions send, is
// matched by time alone). A task whose version came from another device
// names the device that made it ("edited_by"); a row without it is the
// sender's own.
common::Result<std::string, std::string> build_task_sync_payload(
    const std::string& db_path, const std::optional<std::string>& asker = std::nullopt);
// The payload read: the object's three lists (or an array of the three),
// each required and an array, and "synced" and "line" when they are objects
// (a payload without them reads as no history); over kMaxTaskSyncPayloadBytes, not JSON, a key
// given twice, or anything after the value is refused.
common::Result<common::Json, std::string> parse_task_sync_payload(std::string_view bytes);
// Merges a payload as parse_task_sync_payload gives it: tasks and tombstones
// and, when that succeeded, outcomes, with what the peer sent of its history.
common::Result<TaskSyncStats, std::string> merge_parsed_task_sync_payload(const std::string& db_path,
                                                                          const std::string& peer_device_id,
                                                                          const std::string& own_device_id,
                                                                          const common::Json& payload,
                                                                          const TaskSyncVault& vault);
// Parses the payload whole, then merges it as above. A refused payload
// stores nothing.
common::Result<TaskSyncStats, std::string> merge_task_sync_payload(const std::string& db_path,
                                                                   const std::string& peer_device_id,
                                                                   const std::string& own_device_id,
                                                                   std::string_view bytes, const TaskSyncVault& vault);

}  // namespace db
