// Tasks and the timeline from the desktop. A task's Markdown mirror in the
// vault follows the database: it is written or removed only after the
// store's change succeeded, and its failure is a warning on standard error,
// never the command's outcome (the database is the record; the next
// successful change brings the mirror back in step).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/commands/frame.hpp"
#include "desktop/task_form.hpp"

namespace desktop::commands {

inline constexpr const char* kStatusActor = "human";
inline constexpr std::uint64_t kTaskPageDefault = 100;
inline constexpr std::uint64_t kTimelinePage = 50;

// `vault_path` is the context's watch path: the mirror's folder.
Reply create_task(const std::string& db_path, const std::string& vault_path, const TaskFieldsInput& input);
// A whole replacement of the ten fields: a field not given is cleared.
Reply update_task(const std::string& db_path, const std::string& vault_path, const std::string& task_id,
                       const TaskFieldsInput& input);
Reply update_task_status(const std::string& db_path, const std::string& vault_path, const std::string& task_id,
                              const std::string& status);
Reply delete_task(const std::string& db_path, const std::string& vault_path, const std::string& task_id);
// Limit 100 unless given, then bounded to 1..100; offset 0 unless given.
Reply get_tasks(const std::string& db_path, const std::optional<std::string>& status,
                     std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);
Reply get_task_context(const std::string& db_path, const std::string& task_id);
Reply append_daily_log(const std::string& db_path, const std::string& text);
Reply get_timeline_events(const std::string& db_path);

// The rows of the command table: the frame, then the body above.
Reply create_task(const Args& args, const CallEnv& env);
Reply update_task(const Args& args, const CallEnv& env);
Reply update_task_status(const Args& args, const CallEnv& env);
Reply delete_task(const Args& args, const CallEnv& env);
Reply get_tasks(const Args& args, const CallEnv& env);
Reply get_task_context(const Args& args, const CallEnv& env);
Reply append_daily_log(const Args& args, const CallEnv& env);
Reply get_timeline_events(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
