// Recurring tasks. A template is a task with a recurrence rule (an RFC 5545
// RRULE body) and no parent; each further occurrence within a rolling 90-day
// window becomes a task of its own (an instance) whose recurrence_parent_id
// names the template. The instance id is "task-" + UUIDv5(template id "|"
// date), so every run and every paired device gives one date the same id.
//
// Safe to repeat: a date that already has an instance gets no second one, and
// an instance that was deleted (it has a task tombstone) is not made again.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "db/error.hpp"

namespace db {

inline constexpr const char* kRecurrenceNamespace = "5f0c7a12-9b3e-4d51-a8c2-6e1b4d7f3a90";
inline constexpr int kRecurrenceWindowDays = 90;
inline constexpr std::size_t kMaxRecurrenceOccurrences = 500;

// The instance id of a template's occurrence on `date` ("%Y-%m-%d").
std::string recurrence_instance_id(const std::string& template_id, const std::string& date);

// Inserts the missing instances of the template for [now, now + 90 days] and
// lists those inserted as {id, occurrence_date}, in occurrence order.
DbResult<std::vector<common::Json>> generate_recurrence_instances_at(const std::string& db_path,
                                                                     const std::string& template_id,
                                                                     common::TimePoint now);
DbResult<std::vector<common::Json>> generate_recurrence_instances(const std::string& db_path,
                                                                  const std::string& template_id);

// The ids of every template, in the database's order.
DbResult<std::vector<std::string>> list_recurrence_templates(const std::string& db_path);

// True for the first claim of this exact path text in the process.
bool claim_recurrence_maintenance_slot(const std::string& db_path);

}  // namespace db
