#include "db/tasks/task_claims.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/crypto.hpp"
#include "db/tasks/agent_feed.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

Json task_payload(const std::string& task_id) { return Json{{"task_id", task_id}}; }

// The feed is a convenience for agents catching up; a lost event must not
// undo or fail the change it reports.
void append_event(Connection& conn, const std::string& type, const std::optional<std::string>& agent,
                  const std::string& task_id, const Json& payload) {
  (void)emit_agent_event_on(conn, type, agent, task_id, payload);
}

Json refusal(const char* flag, const char* reason, Json task) {
  Json out = Json::object();
  out[flag] = false;
  out["reason"] = reason;
  out["task"] = std::move(task);
  return out;
}

Json success(const char* flag, Json task) {
  Json out = Json::object();
  out[flag] = true;
  out["task"] = std::move(task);
  return out;
}

}  // namespace

DbResult<Json> claim_task(const std::string& db_path, const std::string& task_id, const std::string& agent_id,
                          std::optional<std::int64_t> expected_version) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  int changed = 0;
  if (expected_version) {
    TRY_ASSIGN(changed, update_task_row(conn, task_id,
                                    "UPDATE tasks SET claimed_by = ?, claimed_at = CURRENT_TIMESTAMP, "
                                    "version = version + 1 WHERE id = ? AND claimed_by IS NULL "
                                    "AND COALESCE(version, 0) = ?",
                                    agent_id, task_id, *expected_version));
  } else {
    TRY_ASSIGN(changed, update_task_row(conn, task_id,
                                    "UPDATE tasks SET claimed_by = ?, claimed_at = CURRENT_TIMESTAMP, "
                                    "version = version + 1 WHERE id = ? AND claimed_by IS NULL",
                                    agent_id, task_id));
  }
  if (changed == 1) {
    append_event(conn, "task_claimed", agent_id, task_id, task_payload(task_id));
    TRY_ASSIGN(Json task, get_task_on(conn, task_id));
    return success("claimed", std::move(task));
  }
  TRY_ASSIGN(Json task, get_task_on(conn, task_id));
  const char* reason = task["claimed_by"].is_string() ? "already_claimed" : "version_conflict";
  return refusal("claimed", reason, std::move(task));
}

DbResult<Json> release_task(const std::string& db_path, const std::string& task_id, const std::string& agent_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(int changed, update_task_row(conn, task_id,
                                      "UPDATE tasks SET claimed_by = NULL, claimed_at = NULL, version = version + 1 "
                                      "WHERE id = ? AND claimed_by = ?",
                                      task_id, agent_id));
  if (changed == 1) {
    append_event(conn, "task_released", agent_id, task_id, task_payload(task_id));
    TRY_ASSIGN(Json task, get_task_on(conn, task_id));
    return success("released", std::move(task));
  }
  TRY_ASSIGN(Json task, get_task_on(conn, task_id));
  return refusal("released", "not_claimed_by_you", std::move(task));
}

DbResult<Json> update_task_status(const std::string& db_path, const std::string& task_id, const std::string& status,
                                  const std::optional<std::string>& actor,
                                  std::optional<std::int64_t> expected_version) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  const bool known = std::find(std::begin(kTaskStatuses), std::end(kTaskStatuses), status) != std::end(kTaskStatuses);
  if (!known)
    return common::Err(DbError::query(fmt::format("Invalid status '{}'. Must be one of: {}", status,
                                                  fmt::join(kTaskStatuses, ", "))));
  int changed = 0;
  if (expected_version) {
    TRY_ASSIGN(changed, update_task_row(conn, task_id,
                                    "UPDATE tasks SET status = ?, version = version + 1, "
                                    "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND COALESCE(version, 0) = ?",
                                    status, task_id, *expected_version));
    if (changed == 0) {
      TRY_ASSIGN(Json task, get_task_on(conn, task_id));
      return refusal("status_updated", "version_conflict", std::move(task));
    }
  } else {
    TRY_ASSIGN(changed, update_task_row(conn, task_id,
                                    "UPDATE tasks SET status = ?, version = version + 1, "
                                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                                    status, task_id));
  }
  // No row changed means no such task: the feed must not announce a change
  // of a task that does not exist (the read-back below reports the miss).
  if (changed > 0) {
    Json payload = Json::object();
    payload["task_id"] = task_id;
    payload["status"] = status;
    append_event(conn, "task_status_changed", actor, task_id, payload);
  }
  TRY_ASSIGN(Json task, get_task_on(conn, task_id));
  if (expected_version) return success("status_updated", std::move(task));
  return task;
}

}  // namespace db
