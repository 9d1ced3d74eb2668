// Task rows of `tasks` and the two JSON forms in which they leave storage.
//
// Task object (every operation on one task returns it), 23 keys in table
// order: id, title, description, status, due_date, priority, category,
// related_entities, expected_outcomes, linked_outcome_ids, created_at,
// updated_at, start_at, end_at, all_day, location, recurrence_rule,
// recurrence_parent_id, reminder_offset_minutes, origin, version, claimed_by,
// claimed_at.
// Task list entry (listing and search pages), 17 keys: the object without
// the three lists, the version and the claim.
// The three JSON-text columns decode to lists of strings; text that is not
// a JSON array of strings reads as an empty list, never as an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// The column lists of the full read and of the list read, in key order.
inline constexpr const char* kTaskFullColumns =
    "id, title, description, status, due_date, priority, category, related_entities, expected_outcomes, "
    "linked_outcome_ids, created_at, updated_at, start_at, end_at, all_day, location, recurrence_rule, "
    "recurrence_parent_id, reminder_offset_minutes, origin, version, claimed_by, claimed_at";
inline constexpr const char* kTaskListColumns =
    "id, title, description, status, due_date, priority, category, created_at, updated_at, start_at, end_at, "
    "all_day, location, recurrence_rule, recurrence_parent_id, reminder_offset_minutes, origin";
// The full read as device sync lists rows, unset flags and counters filled in.
inline constexpr const char* kTaskSyncColumns =
    "id, title, description, status, due_date, priority, category, related_entities, expected_outcomes, "
    "linked_outcome_ids, created_at, updated_at, start_at, end_at, COALESCE(all_day, 0), location, recurrence_rule, "
    "recurrence_parent_id, reminder_offset_minutes, COALESCE(origin, 'local'), COALESCE(version, 0), claimed_by, "
    "claimed_at";

// The five statuses a task may have, in their fixed order.
inline constexpr const char* kTaskStatuses[] = {"Active", "Completed", "Blocked", "Deferred", "Cancelled"};
// The four priorities the table allows, exact case.
inline constexpr const char* kTaskPriorities[] = {"critical", "high", "medium", "low"};

// The task object of a row of the full read.
SqlResult<common::Json> task_row_from_sql(const Statement& row);
// The task list entry of a row of the list read.
SqlResult<common::Json> task_list_row_from_sql(const Statement& row);

// A title that is blank or "(untitled)" in any ASCII case once trimmed.
bool task_title_is_placeholder(std::string_view title);
// The refusal of such a title by creation and update.
DbError placeholder_title_error();

// A JSON-text column as a list of strings (see above).
std::vector<std::string> decode_string_list(std::string_view text);

// The task object of exactly this id; "Task {id} not found" when none.
DbResult<common::Json> get_task(const std::string& db_path, const std::string& task_id);
// The same on an open connection.
DbResult<common::Json> get_task_on(Connection& conn, const std::string& task_id);

}  // namespace db
