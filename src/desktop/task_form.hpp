// The task form: the editable fields of one task as the page sends them in
// the `input` argument of create_task and update_task. Texts are taken as
// they come (no trimming, no content check); what they must look like is
// the task commands' concern.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace desktop {

struct TaskFieldsInput {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> due_date;
  std::optional<std::string> priority;
  std::optional<std::string> category;
  std::optional<std::string> start_at;
  std::optional<std::string> end_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> recurrence_rule;

  bool operator==(const TaskFieldsInput&) const = default;
};

// Decodes the value under `input`: an object whose unknown keys are skipped;
// `title` a string, the optional texts a string or null, `allDay` true or
// false (missing means false; null is refused). The error is the decoder's
// detail, which the bridge wraps into its argument error.
common::Result<TaskFieldsInput, std::string> decode_task_form(const common::Json& value);

}  // namespace desktop
