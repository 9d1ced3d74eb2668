#include "desktop/task_form.hpp"

#include <array>
#include <utility>

#include "desktop/json_decode.hpp"

namespace desktop {

namespace {

using OptionalText = std::optional<std::string> TaskFieldsInput::*;

struct OptionalTextField {
  std::string_view key;
  OptionalText member;
};

constexpr std::array<OptionalTextField, 8> kOptionalTexts{{
    {"description", &TaskFieldsInput::description},
    {"dueDate", &TaskFieldsInput::due_date},
    {"priority", &TaskFieldsInput::priority},
    {"category", &TaskFieldsInput::category},
    {"startAt", &TaskFieldsInput::start_at},
    {"endAt", &TaskFieldsInput::end_at},
    {"location", &TaskFieldsInput::location},
    {"recurrenceRule", &TaskFieldsInput::recurrence_rule},
}};

}  // namespace

common::Result<TaskFieldsInput, std::string> decode_task_form(const common::Json& value) {
  if (!value.is_object()) return common::Err(invalid_type(value, "struct TaskFieldsInput"));
  TaskFieldsInput form;
  bool saw_title = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "title") {
      if (!member.is_string()) return common::Err(invalid_type(member, "a string"));
      form.title = member.get<std::string>();
      saw_title = true;
      continue;
    }
    if (key == "allDay") {
      if (!member.is_boolean()) return common::Err(invalid_type(member, "a boolean"));
      form.all_day = member.get<bool>();
      continue;
    }
    for (const auto& field : kOptionalTexts) {
      if (key != field.key) continue;
      if (member.is_null()) {
        form.*field.member = std::nullopt;
      } else if (member.is_string()) {
        form.*field.member = member.get<std::string>();
      } else {
        return common::Err(invalid_type(member, "a string"));
      }
      break;
    }
  }
  if (!saw_title) return common::Err(missing_field("title"));
  return form;
}

}  // namespace desktop
