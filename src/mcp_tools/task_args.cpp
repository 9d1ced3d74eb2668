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
// string replaces; anything else is refused.
common::Result<OptText, std::string> optional_text(const Json& args, const Json& stored, std::string_view key) {
  const Json* given = arg(args, key);
  if (!given) {
    const Json* kept = arg(stored, key);
    if (kept && kept->is_string()) return OptText(kept->get<std::string>());
    return OptText();
  }
  if (given->is_null()) return OptText();
  if (given->is_string()) return OptText(given->get<std::string>());
  return common::Err(fmt::format("'{}' must be a string, or null to clear it", key));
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

OptText canonical_task_status(std::string_view status) {
  const std::string folded = common::ascii_lower(common::trim(status));
  for (const char* known : db::kTaskStatuses)
    if (common::ascii_lower(known) == folded) return std::string(known);
  return std::nullopt;
}

std::string invalid_status_message(std::string_view status, bool with_all) {
  std::string allowed = with_all ? "all" : "";
  for (const char* known : db::kTaskStatuses) allowed += (allowed.empty() ? "" : ", ") + std::string(known);
  return fmt::format("Invalid status '{}'. Must be one of: {}", status, allowed);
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
  for (auto [key, field] : texts) {
    auto value = optional_text(args, stored, key);
    if (!value) return common::Err(std::move(value).error());
    *field = std::move(value).value();
  }

  const Json* all_day = arg(args, "all_day");
  if (all_day && !all_day->is_boolean() && !all_day->is_null())
    return common::Err(std::string("'all_day' must be true or false"));
  if (all_day) {
    fields.all_day = all_day->is_boolean() && all_day->get<bool>();
  } else if (const Json* kept = arg(stored, "all_day"); kept && kept->is_boolean()) {
    fields.all_day = kept->get<bool>();
  }

  if (arg(args, "priority") && fields.priority) {
    const std::string folded = common::ascii_lower(common::trim(*fields.priority));
    OptText known;
    for (const char* priority : db::kTaskPriorities)
      if (folded == priority) known = priority;
    if (!known)
      return common::Err(fmt::format("Invalid priority '{}'. Must be one of: critical, high, medium, low", *fields.priority));
    fields.priority = known;
  }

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
