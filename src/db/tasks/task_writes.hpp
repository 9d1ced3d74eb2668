// Creating and updating tasks. Both refuse placeholder titles before the
// database is opened, keep the task's knowledge-graph entity ("Task", the
// title as display name) in step with the title, extend a recurring task's
// instances when a rule is given, and return the task object.
//
// Creation writes the row, its entity and reads it back in one transaction:
// a creation that reports a failure has stored nothing, so a retry cannot
// leave a second task behind. Related-entity links and instance generation
// follow the commit and their failures are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

using OptText = std::optional<std::string>;
using OptTextList = std::optional<std::vector<std::string>>;

DbResult<common::Json> create_task(const std::string& db_path, const std::string& title, const OptText& description,
                                   const OptText& due_date, const OptText& priority, const OptText& category,
                                   const OptTextList& related_entities, const OptTextList& expected_outcomes,
                                   const OptText& start_at, const OptText& end_at, bool all_day,
                                   const OptText& location, const OptText& recurrence_rule);

// Replaces the ten editable fields (an absent one becomes NULL) and
// refreshes updated_at; status, lists, claim and version stay.
DbResult<common::Json> update_task(const std::string& db_path, const std::string& task_id, const std::string& title,
                                   const OptText& description, const OptText& due_date, const OptText& priority,
                                   const OptText& category, const OptText& start_at, const OptText& end_at,
                                   bool all_day, const OptText& location, const OptText& recurrence_rule);

}  // namespace db
