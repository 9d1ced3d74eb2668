#include "mcp_tools/task_args.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/text.hpp"
#include "db/search_request.hpp"
#include "db/tasks/rrule_expander.hpp"
#include "db/tasks/task_rows.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;

constexpr const char* kWhenForms = "an ISO 8601 date or date-time, e.g. 2026-03-14 or 2026-03-14T09:30:00Z";

// The value the agent means: absent keeps the stored one, null clears, a
// string (the only other form the door lets through) replaces.
OptText optional_text(const Json& args, const Json& stored, std::string_view key) {
  if (!arg(args, key)) return text_arg(stored, key);
  return text_arg(args, key);
}

// The end of a bare date is the last second of its day, so an all-day event
// may end on the day it starts.
std::optional<common::TimePoint> end_point(const std::string& text) {
  auto at = db::parse_filter_date(text);
  if (at && text.size() == 10) *at += std::chrono::seconds(24 * 3600 - 1);
  return at;
}

}  // namespace

std::optional<std::string> malformed_when(const Json& args, std::string_view key) {
  const Json* value = arg(args, key);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string() && db::parse_filter_date(value->get_ref<const std::string&>())) return std::nullopt;
  return fmt::format("'{}' must be {}; got {}", key, kWhenForms, value->dump());
}

common::Result<TaskFields, std::string> read_task_fields(const Json& args, const Json& stored) {
  // The title, category and location are lines of the task's mirror file.
  if (auto refusal = control_character(args, {"title", "category", "location"})) return common::Err(*refusal);
  for (const char* key : {"due_date", "start_at", "end_at"})
    if (auto refusal = malformed_when(args, key)) return common::Err(*refusal);

  TaskFields fields;
  fields.title = text_arg(args, "title").value_or("");
  const std::pair<const char*, OptText*> texts[] = {
      {"description", &fields.description}, {"due_date", &fields.due_date},
      {"priority", &fields.priority},       {"category", &fields.category},
      {"start_at", &fields.start_at},       {"end_at", &fields.end_at},
      {"location", &fields.location},       {"recurrence_rule", &fields.recurrence_rule}};
  for (auto [key, field] : texts) *field = optional_text(args, stored, key);
  // Given (true, false or null to clear) or kept.
  fields.all_day = flag_arg(arg(args, "all_day") ? args : stored, "all_day");

  if (arg(args, "recurrence_rule") && fields.recurrence_rule) {
    if (auto checked = db::check_rrule(*fields.recurrence_rule); !checked)
      return common::Err(fmt::format("'recurrence_rule' is not an RFC 5545 RRULE (e.g. FREQ=WEEKLY;BYDAY=MO): {}",
                                     checked.error()));
  }

  if (fields.start_at && fields.end_at && (arg(args, "start_at") || arg(args, "end_at"))) {
    const auto start = db::parse_filter_date(*fields.start_at);
    const auto end = end_point(*fields.end_at);
    if (start && end && *end < *start)
      return common::Err(fmt::format("'end_at' ({}) lies before 'start_at' ({}); give an end at or after the start",
                                     *fields.end_at, *fields.start_at));
  }
  return fields;
}

}  // namespace mcp_tools
