// Outcomes: results that advance a task, and the task context built from them.
//
// A link writes the outcome row, its `task_outcomes` row, the id appended to
// the task's linked_outcome_ids, the outcome's graph entity ("Outcome") and
// its OUTCOME_OF relationship to the task in one write transaction: two
// links at once both keep their ids, and a failure leaves none of it.
//
// Outcome object: {id, outcome_type, title, description, date, evidence,
// related_entities, created_at}. Task context: {task, outcomes (date order),
// progress_percentage, next_actions, timeline}. A completed or cancelled task
// gets "No further action: ..." as its next action.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// {status: "success", outcome_id, task_id, linked: true}.
DbResult<common::Json> link_outcome_to_task(const std::string& db_path, const std::string& task_id,
                                            const std::string& outcome_type, const std::string& title,
                                            const std::optional<std::string>& description, const std::string& date,
                                            const std::optional<std::vector<std::string>>& related_entities,
                                            const std::optional<common::Json>& evidence);

// Outcome rows that cannot be read as outcomes (a NULL title, say) are left
// out; a failure while reading the rows fails the call rather than cutting
// the list short.
DbResult<common::Json> get_task_context(const std::string& db_path, const std::string& task_id);

}  // namespace db
