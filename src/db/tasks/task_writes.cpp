/*
 * Turns a request to create or edit a task into one committed row write with its history entry,
 * then runs the follow-up steps. create_task manages its own transaction, while update_task leaves
 * that to update_task_row. The follow-ups take db_path instead of the open connection, so they
 * come after the commit, and a (void) cast drops their result.
 */
#include "db/tasks/task_writes.hpp"

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_triples.hpp"
#include "db/tasks/graph_steps.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/recurrence.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

// An absent list stays absent, while an empty one becomes the text "[]".
OptText list_text(const OptTextList& list) {
  if (!list) return std::nullopt;
  return common::dump_compact(Json(*list));
}

}  // namespace

DbResult<Json> create_task(const std::string& db_path, const std::string& title, const OptText& description,
                           const OptText& due_date, const OptText& priority, const OptText& category,
                           const OptTextList& related_entities, const OptTextList& expected_outcomes,
                           const OptText& start_at, const OptText& end_at, bool all_day, const OptText& location,
                           const OptText& recurrence_rule) {
  if (task_title_is_placeholder(title)) return common::Err(placeholder_title_error());
  TRY_ASSIGN(Connection conn, connect(db_path));
  const std::string id = "task-" + common::uuid_v4();

  Json task;
  {
    // The block ends the transaction before the follow-ups below, which would otherwise meet
    // SQLite's write lock still held here.
    TRY_ASSIGN(Transaction tx, td::begin_write(conn));
    TRY(td::execute(conn,
                    "INSERT INTO tasks (id, title, description, status, due_date, priority, category, "
                    "related_entities, expected_outcomes, linked_outcome_ids, start_at, end_at, all_day, location, "
                    "recurrence_rule, origin) VALUES (?, ?, ?, 'Active', ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, 'local')",
                    id, title, description, due_date, priority, category, list_text(related_entities),
                    list_text(expected_outcomes), start_at, end_at, all_day, location, recurrence_rule));
    // A failure here fails the creation, unlike in apply_synced_task, where the same call's result
    // is dropped.
    TRY(td::write_entity_on(conn, id, "Task", title));
    // The id is new, so this is the first entry of the history, with nothing in its line.
    TRY(record_held_task_version(conn, id));
    // Read before the commit, so that a failed read returns while nothing is stored yet. It also
    // picks up the values the table fills in.
    TRY_ASSIGN(task, get_task_on(conn, id));
    TRY(td::commit(tx));
  }

  if (related_entities) {
    for (const auto& entity : *related_entities) (void)add_relationship(db_path, id, "RELATED_TO", entity, 1.0);
  }
  if (recurrence_rule) (void)generate_recurrence_instances(db_path, id);
  return task;
}

DbResult<Json> update_task(const std::string& db_path, const std::string& task_id, const std::string& title,
                           const OptText& description, const OptText& due_date, const OptText& priority,
                           const OptText& category, const OptText& start_at, const OptText& end_at, bool all_day,
                           const OptText& location, const OptText& recurrence_rule) {
  if (task_title_is_placeholder(title)) return common::Err(placeholder_title_error());
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(int changed,
             update_task_row(conn, task_id,
                         "UPDATE tasks SET title = ?, description = ?, due_date = ?, priority = ?, category = ?, "
                         "start_at = ?, end_at = ?, all_day = ?, location = ?, recurrence_rule = ?, "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                         title, description, due_date, priority, category, start_at, end_at, all_day, location,
                         recurrence_rule, task_id));
  // SQLite counts the rows an UPDATE matches, even when the values stay the same, so 0 means that
  // no task has this id.
  if (changed == 0) return common::Err(DbError::query(fmt::format("Task {} not found", task_id)));
  (void)upsert_entity(db_path, task_id, "Task", title, std::nullopt);
  if (recurrence_rule) (void)generate_recurrence_instances(db_path, task_id);
  // The edit is already committed at this point: an error from this read does not mean that it was
  // undone.
  return get_task_on(conn, task_id);
}

}  // namespace db
