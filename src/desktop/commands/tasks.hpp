// Tasks and the timeline from the desktop. A task's Markdown mirror in the
// vault follows the database: it is written or removed only after the
// store's change succeeded, and its failure is a warning on standard error,
// never the command's outcome (the database is the record; the next
// successful change brings the mirror back in step).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/commands/body_result.hpp"

namespace desktop::commands {

// The editable fields of a task as the task form sends them, unchanged.
struct TaskFields {
  std::string title;
  std::optional<std::string> description, due_date, priority, category, start_at, end_at;
  bool all_day = false;
  std::optional<std::string> location, recurrence_rule;
};

inline constexpr const char* kStatusActor = "human";
inline constexpr std::uint64_t kTaskPageDefault = 100;
inline constexpr std::uint64_t kTimelinePage = 50;

// `vault_path` is the context's watch path: the mirror's folder.
BodyResult create_task(const std::string& db_path, const std::string& vault_path, const TaskFields& input);
// A whole replacement of the ten fields: a field not given is cleared.
BodyResult update_task(const std::string& db_path, const std::string& vault_path, const std::string& task_id,
                       const TaskFields& input);
BodyResult update_task_status(const std::string& db_path, const std::string& vault_path, const std::string& task_id,
                              const std::string& status);
BodyResult delete_task(const std::string& db_path, const std::string& vault_path, const std::string& task_id);
// Limit 100 unless given, then bounded to 1..100; offset 0 unless given.
BodyResult get_tasks(const std::string& db_path, const std::optional<std::string>& status,
                     std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);
BodyResult get_task_context(const std::string& db_path, const std::string& task_id);
BodyResult append_daily_log(const std::string& db_path, const std::string& text);
BodyResult get_timeline_events(const std::string& db_path);

}  // namespace desktop::commands
