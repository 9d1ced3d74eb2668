// The editable fields of a task as an agent sends them to create_task and
// update_task, checked before anything is stored.
//
// An optional text the agent leaves out keeps the stored value (creation has
// none); JSON null clears it. Sizes, types and choices are the catalogue's
// (checked at the door, which hands the priority on in its declared
// spelling), names may hold no control character, dates
// and times must be ISO 8601, an end may not lie before its start, and a
// recurrence rule must be one libical reads. A refusal says what to fix.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mcp_tools {

using OptText = std::optional<std::string>;

struct TaskFields {
  std::string title;
  OptText description, due_date, priority, category, start_at, end_at, location, recurrence_rule;
  bool all_day = false;
};

// The fields of `args` over those of `stored` (a task object, or null for a
// new task); the refusal text when an argument is not acceptable.
common::Result<TaskFields, std::string> read_task_fields(const common::Json& args, const common::Json& stored);

// The refusal of a date or date-time that is not ISO 8601, or nothing.
std::optional<std::string> malformed_when(const common::Json& args, std::string_view key);

}  // namespace mcp_tools
