/* Task deletion, in this order:
 *   1 the task's title ("Task {} not found" only when no row has the id;
 *     other failures are reported as they are)
 *   2 the scope, before anything is written (the report's counts)
 *   3 dry run: the report, nothing written
 *   4 real run, inside one BEGIN IMMEDIATE transaction, per task (the
 *     template first called, instances reached through it):
 *       future instances, each deleted by this same step (depth first),
 *       own outcomes: their relationships and entities,
 *       the task's relationships and entity,
 *       task_outcomes, outcomes, the task row,
 *       the tombstone (refreshed when one exists)
 *   5 commit; the report
 * A task id is deleted at most once per call, which ends any cycle of
 * recurrence_parent_id links.
 */
#include "db/tasks/task_delete.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "db/crypto.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

constexpr const char* kFutureInstances =
    "SELECT id, title FROM tasks WHERE recurrence_parent_id = ? AND date(COALESCE(start_at, due_date)) >= "
    "date('now')";

// Rows of text columns; a row that cannot be read as texts is skipped.
DbResult<std::vector<std::vector<std::string>>> text_rows(Connection& conn, const char* sql, const std::string& id,
                                                          int columns) {
  TRY_ASSIGN(Statement stmt, td::prepare(conn, sql));
  TRY_SQL(stmt.bind(1, id));
  std::vector<std::vector<std::string>> out;
  for (;;) {
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    std::vector<std::string> row;
    for (int col = 0; col < columns; ++col) {
      auto value = stmt.text(col);
      if (!value) break;
      row.push_back(std::move(value).value());
    }
    if (static_cast<int>(row.size()) == columns) out.push_back(std::move(row));
  }
  return out;
}

DbResult<std::vector<TaskDeleteScope::Outcome>> own_outcomes(Connection& conn, const std::string& task_id) {
  TRY_ASSIGN(auto rows, text_rows(conn, "SELECT id, outcome_type, date FROM outcomes WHERE task_id = ?", task_id, 3));
  std::vector<TaskDeleteScope::Outcome> out;
  for (auto& row : rows) out.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
  return out;
}

DbResult<std::vector<TaskDeleteScope::Instance>> future_instances(Connection& conn, const std::string& task_id) {
  TRY_ASSIGN(auto rows, text_rows(conn, kFutureInstances, task_id, 2));
  std::vector<TaskDeleteScope::Instance> out;
  for (auto& row : rows) {
    if (row[0] == task_id) continue;  // a task that is its own parent is not its own instance
    out.push_back({std::move(row[0]), std::move(row[1])});
  }
  return out;
}

DbResult<void> delete_entity(Connection& conn, const std::string& entity_id) {
  TRY(td::execute(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", entity_id));
  TRY(td::execute(conn, "DELETE FROM entities WHERE entity_id = ?", entity_id));
  return {};
}

// Deletes one task and its future instances on the caller's transaction;
// gives the outcomes read just before they went.
DbResult<std::vector<TaskDeleteScope::Outcome>> delete_one(Connection& conn, const std::string& task_id,
                                                           const std::string& title, std::set<std::string>& done) {
  done.insert(task_id);
  TRY_ASSIGN(auto instances, future_instances(conn, task_id));
  for (const auto& instance : instances) {
    if (done.count(instance.id)) continue;
    TRY(delete_one(conn, instance.id, instance.title, done));
  }
  TRY_ASSIGN(auto outcomes, own_outcomes(conn, task_id));
  for (const auto& outcome : outcomes) TRY(delete_entity(conn, outcome.id));
  TRY(delete_entity(conn, task_id));
  TRY(td::execute(conn, "DELETE FROM task_outcomes WHERE task_id = ?", task_id));
  TRY(td::execute(conn, "DELETE FROM outcomes WHERE task_id = ?", task_id));
  TRY(td::execute(conn, "DELETE FROM tasks WHERE id = ?", task_id));
  TRY(forget_held_task_versions(conn, task_id));
  TRY(td::execute(conn,
                  "INSERT INTO task_tombstones (task_id, title, deleted_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                  "ON CONFLICT(task_id) DO UPDATE SET deleted_at = CURRENT_TIMESTAMP, title = excluded.title",
                  task_id, title));
  return outcomes;
}

Json report(const std::string& task_id, const std::string& title, const TaskDeleteScope& scope,
            const std::vector<TaskDeleteScope::Outcome>& outcomes, bool dry_run) {
  Json out = Json::object();
  if (dry_run) out["dry_run"] = true;
  out["task_id"] = task_id;
  out["task_title"] = title;
  Json listed = Json::array();
  for (const auto& o : outcomes) {
    Json entry = Json::object();
    entry["id"] = o.id;
    entry["outcome_type"] = o.outcome_type;
    entry["date"] = o.date;
    listed.push_back(std::move(entry));
  }
  out["outcomes"] = std::move(listed);
  out["outcome_count"] = scope.outcome_count;
  out["relationship_count"] = scope.relationship_count;
  Json instances = Json::array();
  for (const auto& i : scope.future_instances) {
    Json entry = Json::object();
    entry["id"] = i.id;
    entry["title"] = i.title;
    instances.push_back(std::move(entry));
  }
  out["future_instances"] = std::move(instances);
  return out;
}

}  // namespace

DbResult<TaskDeleteScope> task_delete_scope(Connection& conn, const std::string& task_id) {
  TaskDeleteScope scope;
  TRY_ASSIGN(scope.future_instances, future_instances(conn, task_id));
  TRY_ASSIGN(scope.outcomes, own_outcomes(conn, task_id));
  std::vector<std::string> entity_ids{task_id};
  for (const auto& o : scope.outcomes) entity_ids.push_back(o.id);
  scope.outcome_count = static_cast<std::int64_t>(scope.outcomes.size());
  for (const auto& instance : scope.future_instances) {
    entity_ids.push_back(instance.id);
    TRY_ASSIGN(auto outcomes, own_outcomes(conn, instance.id));
    for (const auto& o : outcomes) entity_ids.push_back(o.id);
    scope.outcome_count += static_cast<std::int64_t>(outcomes.size());
  }
  std::set<std::string> triples;
  for (const auto& entity_id : entity_ids) {
    TRY_ASSIGN(auto rows, text_rows(conn, "SELECT triple_id FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1",
                                    entity_id, 1));
    for (auto& row : rows) triples.insert(std::move(row[0]));
  }
  scope.relationship_count = static_cast<std::int64_t>(triples.size());
  return scope;
}

DbResult<Json> delete_task_impl(const std::string& db_path, const std::string& task_id, bool dry_run) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // A real run holds the write lock from its first read, so what it reports
  // is what it removes.
  std::optional<Transaction> tx;
  if (!dry_run) {
    TRY_ASSIGN(Transaction begun, td::begin_write(conn));
    tx.emplace(std::move(begun));
  }
  std::string title;
  {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT title FROM tasks WHERE id = ?"));
    TRY_SQL(stmt.bind(1, task_id));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return common::Err(DbError::query(fmt::format("Task {} not found", task_id)));
    TRY_SQL_ASSIGN(title, stmt.text(0));
  }
  TRY_ASSIGN(TaskDeleteScope scope, task_delete_scope(conn, task_id));
  if (dry_run) return report(task_id, title, scope, scope.outcomes, true);
  std::set<std::string> done;
  TRY_ASSIGN(auto outcomes, delete_one(conn, task_id, title, done));
  TRY(td::commit(*tx));
  return report(task_id, title, scope, outcomes, false);
}

}  // namespace db
