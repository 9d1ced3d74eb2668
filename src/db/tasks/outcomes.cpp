/*
 * Records an outcome against a task and reads a task back together with its outcomes. The write
 * path takes the write lock, checks the task, then does its row, version and graph writes on one
 * connection; an early return before the commit leaves them uncommitted. The read path loads the
 * task, turns its outcome rows into JSON, and derives the progress, timeline and next action from
 * that one array, so the three agree.
 */
#include "db/tasks/outcomes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/graph_triples.hpp"
#include "db/tasks/graph_steps.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

// Columns are read by position, so their order here must match the SELECT in get_task_context. The
// first unreadable column ends the row with an error.
SqlResult<Json> outcome_from_row(const Statement& row) {
  Json out = Json::object();
  TRY_ASSIGN(std::string id, row.text(0));
  out["id"] = std::move(id);
  TRY_ASSIGN(std::string type, row.text(1));
  out["outcome_type"] = std::move(type);
  TRY_ASSIGN(std::string title, row.text(2));
  out["title"] = std::move(title);
  TRY_ASSIGN(auto description, row.text_opt(3));
  out["description"] = description ? Json(*description) : Json(nullptr);
  TRY_ASSIGN(std::string date, row.text(4));
  out["date"] = std::move(date);
  TRY_ASSIGN(auto evidence, row.text_opt(5));
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into null: bad evidence costs this field, not the row.
  Json parsed = evidence ? Json::parse(*evidence, nullptr, false) : Json(nullptr);
  out["evidence"] = parsed.is_discarded() ? Json(nullptr) : std::move(parsed);
  TRY_ASSIGN(auto related, row.text_opt(6));
  out["related_entities"] = related ? Json(decode_string_list(*related)) : Json::array();
  TRY_ASSIGN(std::string created, row.text(7));
  out["created_at"] = std::move(created);
  return out;
}

// A finished task has nothing left to advance; suggesting more work on it
// sends an agent back to something the user closed.
std::string next_action(const Json& task, bool no_outcomes) {
  // The lookup is guarded because operator[] on a const Json must not be given a missing key.
  // Without a status the choice falls to the outcomes alone.
  const Json* status = task.is_object() && task.contains("status") ? &task["status"] : nullptr;
  if (status && *status == "Completed") return "No further action: the task is completed";
  if (status && *status == "Cancelled") return "No further action: the task was cancelled";
  return no_outcomes ? "Begin working on task" : "Continue progress on task";
}

}  // namespace

DbResult<Json> link_outcome_to_task(const std::string& db_path, const std::string& task_id,
                                    const std::string& outcome_type, const std::string& title,
                                    const std::optional<std::string>& description, const std::string& date,
                                    const std::optional<std::vector<std::string>>& related_entities,
                                    const std::optional<Json>& evidence) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The lock must precede the read of linked_outcome_ids. If two links both read [a] first, one
  // would store [a, b], the other [a, c], and the later write would lose an id.
  TRY_ASSIGN(Transaction tx, td::begin_write(conn));
  {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT COUNT(*) FROM tasks WHERE id = ?"));
    TRY_SQL(stmt.bind(1, task_id));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    TRY_SQL_ASSIGN(std::int64_t count, has_row ? stmt.int64(0) : SqlResult<std::int64_t>(0));
    if (count == 0) return common::Err(DbError::query(fmt::format("Task {} not found", task_id)));
  }
  const std::string outcome_id = "outcome-" + common::uuid_v4();
  // An absent list stays nullopt, while an empty one is stored as the text [].
  std::optional<std::string> related_text, evidence_text;
  if (related_entities) related_text = common::dump_compact(Json(*related_entities));
  if (evidence) evidence_text = common::dump_compact(*evidence);
  TRY(td::execute(conn,
                  "INSERT INTO outcomes (id, task_id, outcome_type, title, description, date, evidence, "
                  "related_entities) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  outcome_id, task_id, outcome_type, title, description, date, evidence_text, related_text));
  TRY(td::execute(conn, "INSERT INTO task_outcomes (task_id, outcome_id) VALUES (?, ?)", task_id, outcome_id));

  std::vector<std::string> linked;
  {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT linked_outcome_ids FROM tasks WHERE id = ?"));
    TRY_SQL(stmt.bind(1, task_id));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (has_row) {
      if (auto text = stmt.as_text(0)) linked = decode_string_list(*text);
    }
  }
  linked.push_back(outcome_id);
  TRY(td::execute(conn, "UPDATE tasks SET linked_outcome_ids = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  common::dump_compact(Json(linked)), task_id));
  // Runs after the UPDATE and before the commit, so the task row it finds already carries the new
  // id.
  TRY(record_held_task_version(conn, task_id));
  TRY(td::write_entity_on(conn, outcome_id, "Outcome", title));
  TRY(add_relationship_on(conn, outcome_id, "OUTCOME_OF", task_id, 1.0));
  TRY(td::commit(tx));

  Json result = Json::object();
  result["status"] = "success";
  result["outcome_id"] = outcome_id;
  result["task_id"] = task_id;
  result["linked"] = true;
  return result;
}

DbResult<Json> get_task_context(const std::string& db_path, const std::string& task_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Json task, get_task_on(conn, task_id));
  Json outcomes = Json::array();
  {
    TRY_ASSIGN(Statement stmt,
               td::prepare(conn,
                           "SELECT id, outcome_type, title, description, date, evidence, related_entities, "
                           "created_at FROM outcomes WHERE task_id = ? ORDER BY date ASC"));
    TRY_SQL(stmt.bind(1, task_id));
    for (;;) {
      TRY_SQL_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      // A skipped row is also missing from the progress count and the timeline.
      if (auto outcome = outcome_from_row(stmt)) outcomes.push_back(std::move(outcome).value());
    }
  }
  const std::size_t expected = task["expected_outcomes"].size();
  int progress = 0;
  // A null or empty expected_outcomes has size 0; progress then stays 0 and the division is not
  // reached.
  if (expected > 0) {
    const double ratio = 100.0 * static_cast<double>(outcomes.size()) / static_cast<double>(expected);
    // Outcomes are counted, not matched to expected ones: 2 of 3 gives 66.67, cut to 66, and 4 of
    // 3 gives 133.3, capped at 100.
    progress = static_cast<int>(std::trunc(std::min(100.0, ratio)));
  }
  Json timeline = Json::array();
  for (const auto& outcome : outcomes) {
    Json entry = Json::object();
    entry["type"] = "outcome";
    entry["date"] = outcome["date"];
    entry["title"] = outcome["title"];
    entry["description"] = outcome["description"];
    timeline.push_back(std::move(entry));
  }
  // Dates compare as text, which follows time only when they share a form such as YYYY-MM-DD.
  // Equal dates keep the query's order. get_ref needs a string, which outcome_from_row ensures.
  std::stable_sort(timeline.begin(), timeline.end(), [](const Json& a, const Json& b) {
    return a["date"].get_ref<const std::string&>() < b["date"].get_ref<const std::string&>();
  });

  Json context = Json::object();
  context["task"] = std::move(task);
  context["outcomes"] = std::move(outcomes);
  context["progress_percentage"] = progress;
  // Reads from `context` because `task` and `outcomes` have been moved from by now.
  context["next_actions"] = Json::array({next_action(context["task"], context["outcomes"].empty())});
  context["timeline"] = std::move(timeline);
  return context;
}

}  // namespace db
