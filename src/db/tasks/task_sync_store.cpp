/*
 * Serves device sync from the task tables: it lists tasks, outcomes and tombstones in full, and
 * writes in what a peer sends. Each entry point opens its own connection from db_path, so calls
 * share nothing but the database. Taking in a task and deleting one run several statements between
 * td::begin_write and td::commit; the other writes are one statement each. Incoming rows are
 * loosely typed JSON, read through small helpers that turn a missing or mistyped value into an
 * absence or a default. Tasks have to be stored before their outcomes, because an outcome naming a
 * task with no row here is dropped.
 */
#include "db/tasks/task_sync_store.hpp"

#include <limits>
#include <vector>

#include "common/json.hpp"
#include "db/crypto.hpp"
#include "db/tasks/graph_steps.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {

using common::Json;
namespace td = tasks_detail;

namespace {

// Only a JSON string counts: a missing key, a null and a number all give nullopt, so a caller
// cannot tell them apart. With {"title": 5} apply_synced_task therefore stores "Untitled Task". An
// empty string is still a string and is passed on as it is.
std::optional<std::string> text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> int64_value(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // is_number_integer is true for unsigned values as well, so this branch has to come first.
  // Otherwise 9223372036854775808, one past the int64 maximum, would be converted to a negative
  // number; here it gives nullopt. A float such as 15.0 passes neither test and gives nullopt too.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The fallback stands in only for a missing key or a non-object. A value that is present is dumped
// as compact JSON whatever its type, so ["a"] is stored as that very text.
std::string json_text_or(const Json& object, const char* key, const char* fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return common::dump_compact(*it);
  }
  return fallback;
}

// The current time as the task store writes it, in UTC like every other
// task time (a local wall-clock time would sort wrongly against a peer's).
DbResult<std::string> sql_now(Connection& conn) {
  // SQLite gives this as UTC "YYYY-MM-DD HH:MM:SS", the same layout as the CURRENT_TIMESTAMP that
  // update_task writes, so the two can be compared as text.
  TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT datetime('now')"));
  TRY_ASSIGN(bool row, td::as_query(stmt.step()));
  if (!row) return common::Err(DbError::query("no time from the database"));
  return td::as_query(stmt.text(0));
}

}  // namespace

// The time test sits in the upsert itself, so no separate read is needed. With "2024-05-02
// 10:00:00" stored, a call with "2024-05-02 09:00:00" changes neither time nor title and still
// succeeds. The comparison is by text and holds only while both times share one layout: a "T" in
// place of the space would sort after any spaced time of the same day.
DbResult<void> record_task_tombstone(const std::string& db_path, const std::string& task_id, const std::string& title,
                                     const std::string& deleted_at) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY(td::execute(conn,
                  "INSERT INTO task_tombstones (task_id, title, deleted_at) VALUES (?, ?, ?) ON CONFLICT(task_id) DO "
                  "UPDATE SET deleted_at = excluded.deleted_at, title = excluded.title WHERE excluded.deleted_at > "
                  "task_tombstones.deleted_at",
                  task_id, title, deleted_at));
  return {};
}

// A device with no rows gives an empty object, not an error. The upsert in set_synced_task_version
// is keyed on device and task, so a task id comes up once per device and no entry overwrites
// another.
DbResult<Json> list_synced_task_versions(const std::string& db_path, const std::string& device_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT task_id, updated_at, content_digest FROM sync_peer_tasks WHERE "
                                               "device_id = ?"));
  if (auto bound = stmt.bind(1, device_id); !bound) return common::Err(query_error(bound.error()));
  Json out = Json::object();
  while (true) {
    TRY_ASSIGN(bool row, td::as_query(stmt.step()));
    if (!row) break;
    TRY_ASSIGN(std::string id, td::as_query(stmt.text(0)));
    TRY_ASSIGN(std::string updated_at, td::as_query(stmt.text(1)));
    TRY_ASSIGN(std::optional<std::string> digest, td::as_query(stmt.text_opt(2)));
    out[id] = {{"updated_at", std::move(updated_at)}, {"digest", digest ? Json(*digest) : Json(nullptr)}};
  }
  return out;
}

// Unlike the tombstone upsert this one has no time test: the last call wins, even when its
// updated_at is earlier than the stored one.
DbResult<void> set_synced_task_version(const std::string& db_path, const std::string& device_id,
                                       const std::string& task_id, const std::string& updated_at,
                                       const std::string& content_digest) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY(td::execute(conn,
                  "INSERT INTO sync_peer_tasks (device_id, task_id, updated_at, content_digest) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT(device_id, task_id) DO UPDATE SET updated_at = excluded.updated_at, content_digest = "
                  "excluded.content_digest",
                  device_id, task_id, updated_at, content_digest));
  return {};
}

// The rows come in no set order, as the query has no ORDER BY. A failed step or column read fails
// the whole call, so a caller does not mistake a partial list for a full one.
DbResult<Json> list_task_tombstones(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT task_id, title, deleted_at FROM task_tombstones"));
  Json out = Json::array();
  while (true) {
    TRY_ASSIGN(bool row, td::as_query(stmt.step()));
    if (!row) break;
    TRY_ASSIGN(std::string id, td::as_query(stmt.text(0)));
    TRY_ASSIGN(std::string title, td::as_query(stmt.text(1)));
    TRY_ASSIGN(std::string deleted_at, td::as_query(stmt.text(2)));
    out.push_back(Json{{"task_id", std::move(id)}, {"title", std::move(title)}, {"deleted_at", std::move(deleted_at)}});
  }
  return out;
}

// Deletes from the outside in: the task's outcomes, the graph rows of outcomes and task, the task
// row, then its version history. A task that is not here matches nothing and still counts as
// success, so the same tombstone can be applied again.
DbResult<void> delete_task_for_incoming_tombstone(const std::string& db_path, const std::string& task_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Transaction tx, td::begin_write(conn));
  // The task's outcomes point at it: left in place they would refuse the
  // task's deletion, and every later pull would fail on the same row. They
  // go with it, as they do when the task is deleted here.
  std::vector<std::string> outcome_ids;
  {
    // The ids are collected before any delete, because the graph cleanup needs them once the
    // outcome rows are gone. The inner scope ends this statement before the deletes start on the
    // same connection.
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT id FROM outcomes WHERE task_id = ?"));
    TRY(td::as_query(stmt.bind(1, task_id)));
    while (true) {
      TRY_ASSIGN(bool row, td::as_query(stmt.step()));
      if (!row) break;
      // An id that does not read as text is passed over: its outcome row still goes by task_id
      // below, but no graph rows are looked up for it.
      if (auto id = stmt.as_text(0)) outcome_ids.push_back(*id);
    }
  }
  std::vector<std::string> entities = outcome_ids;
  entities.push_back(task_id);
  TRY(td::execute(conn, "DELETE FROM task_outcomes WHERE task_id = ?", task_id));
  TRY(td::execute(conn, "DELETE FROM outcomes WHERE task_id = ?", task_id));
  for (const auto& entity : entities) {
    // ?1 stands on both sides, so one bound value removes the triples where the entity is subject
    // and those where it is object. A task with two outcomes takes three rounds, the task last.
    TRY(td::execute(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", entity));
    TRY(td::execute(conn, "DELETE FROM entities WHERE entity_id = ?", entity));
  }
  TRY(td::execute(conn, "DELETE FROM tasks WHERE id = ?", task_id));
  // Part of the same transaction, so the history cannot outlast the row. A task that comes back
  // later starts a new one.
  TRY(forget_held_task_versions(conn, task_id));
  TRY(td::commit(tx));
  return {};
}

// kTaskSyncColumns and task_row_from_sql belong together: the reader takes the columns that list
// selects. record_held_task_version uses the same pair, which is what lets a digest of a listed
// row match the one kept in the history. A column added for one has to reach the other.
DbResult<Json> list_all_tasks_for_sync(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt,
             td::prepare(conn, std::string("SELECT ") + kTaskSyncColumns + " FROM tasks"));
  Json out = Json::array();
  while (true) {
    TRY_ASSIGN(bool row, td::as_query(stmt.step()));
    if (!row) break;
    TRY_ASSIGN(Json task, td::as_query(task_row_from_sql(stmt)));
    out.push_back(std::move(task));
  }
  return out;
}

DbResult<Json> list_all_outcomes_for_sync(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, td::prepare(conn,
                                         "SELECT id, task_id, outcome_type, title, description, date, evidence, "
                                         "related_entities, created_at FROM outcomes"));
  Json out = Json::array();
  while (true) {
    TRY_ASSIGN(bool row, td::as_query(stmt.step()));
    if (!row) break;
    Json outcome = Json::object();
    TRY_ASSIGN(std::string id, td::as_query(stmt.text(0)));
    TRY_ASSIGN(std::optional<std::string> task_id, td::as_query(stmt.text_opt(1)));
    TRY_ASSIGN(std::string type, td::as_query(stmt.text(2)));
    TRY_ASSIGN(std::string title, td::as_query(stmt.text(3)));
    TRY_ASSIGN(std::optional<std::string> description, td::as_query(stmt.text_opt(4)));
    TRY_ASSIGN(std::string date, td::as_query(stmt.text(5)));
    TRY_ASSIGN(std::optional<std::string> evidence, td::as_query(stmt.text_opt(6)));
    TRY_ASSIGN(std::optional<std::string> related, td::as_query(stmt.text_opt(7)));
    TRY_ASSIGN(std::string created_at, td::as_query(stmt.text(8)));
    outcome["id"] = std::move(id);
    outcome["task_id"] = task_id ? Json(*task_id) : Json(nullptr);
    outcome["outcome_type"] = std::move(type);
    outcome["title"] = std::move(title);
    outcome["description"] = description ? Json(*description) : Json(nullptr);
    outcome["date"] = std::move(date);
    // With exceptions turned off, unreadable text gives a discarded value instead of a throw. That
    // value must not reach the output, so it is swapped for null, and one bad row does not stop
    // the list.
    Json parsed = evidence ? Json::parse(*evidence, nullptr, false) : Json();
    outcome["evidence"] = parsed.is_discarded() ? Json() : std::move(parsed);
    Json list = related ? Json::parse(*related, nullptr, false) : Json();
    // All or nothing: ["a", 1] becomes [], not ["a"]. Discarded or absent text is no array and
    // ends as [] too, while a stored [] passes, since the loop finds nothing to object to.
    bool strings = list.is_array();
    if (strings)
      for (const auto& item : list) strings = strings && item.is_string();
    outcome["related_entities"] = strings ? std::move(list) : Json::array();
    outcome["created_at"] = std::move(created_at);
    out.push_back(std::move(outcome));
  }
  return out;
}

// Stores the peer's row without comparing it with the one here, so an older version would replace
// a newer one: the choice between them has to be made before the call. A missing id is refused
// before the transaction begins.
DbResult<void> apply_synced_task(const std::string& db_path, const Json& task,
                                 const std::vector<std::string>* line) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  const std::optional<std::string> id = text(task, "id");
  if (!id) return common::Err(DbError::query("synced task missing id"));
  const std::string title = text(task, "title").value_or("Untitled Task");
  std::string updated_at;
  if (auto given = text(task, "updated_at")) {
    updated_at = *given;
  } else {
    TRY_ASSIGN(updated_at, sql_now(conn));
  }
  // Matters only when the row is new, as the conflict branch below leaves created_at out.
  const std::string created_at = text(task, "created_at").value_or(updated_at);
  // The contains check has to come before the index: on a const object, operator[] with a missing
  // key is undefined. Anything but a JSON true is stored as 0, a number 1 or the text "true"
  // included.
  const Json* all_day = task.is_object() && task.contains("all_day") ? &task["all_day"] : nullptr;
  TRY_ASSIGN(Transaction tx, td::begin_write(conn));
  TRY(td::execute(
      conn,
      "INSERT INTO tasks (id, title, description, status, due_date, priority, category, related_entities, "
      "expected_outcomes, linked_outcome_ids, created_at, updated_at, start_at, end_at, all_day, location, "
      "recurrence_rule, recurrence_parent_id, reminder_offset_minutes, origin, version, claimed_by, claimed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23) ON CONFLICT(id) DO UPDATE SET title = excluded.title, description = excluded.description, status = "
      "excluded.status, due_date = excluded.due_date, priority = excluded.priority, category = excluded.category, "
      "related_entities = excluded.related_entities, expected_outcomes = excluded.expected_outcomes, "
      "linked_outcome_ids = excluded.linked_outcome_ids, updated_at = excluded.updated_at, start_at = "
      "excluded.start_at, end_at = excluded.end_at, all_day = excluded.all_day, location = excluded.location, "
      "recurrence_rule = excluded.recurrence_rule, recurrence_parent_id = excluded.recurrence_parent_id, "
      "reminder_offset_minutes = excluded.reminder_offset_minutes, origin = excluded.origin, version = "
      "excluded.version, claimed_by = excluded.claimed_by, claimed_at = excluded.claimed_at",
      *id, title, text(task, "description"), text(task, "status").value_or("Active"), text(task, "due_date"),
      text(task, "priority"), text(task, "category"), json_text_or(task, "related_entities", "[]"),
      json_text_or(task, "expected_outcomes", "[]"), json_text_or(task, "linked_outcome_ids", "[]"), created_at,
      updated_at, text(task, "start_at"), text(task, "end_at"),
      static_cast<std::int64_t>(all_day && all_day->is_boolean() && all_day->get<bool>() ? 1 : 0),
      text(task, "location"), text(task, "recurrence_rule"), text(task, "recurrence_parent_id"),
      int64_value(task, "reminder_offset_minutes"), text(task, "origin").value_or("local"),
      int64_value(task, "version").value_or(0), text(task, "claimed_by"), text(task, "claimed_at")));
  (void)td::write_entity_on(conn, *id, "Task", title);  // the graph copy is a convenience; the task stands without it
  // A task that is stored again must not also be listed as deleted, or this device would serve
  // both the row and its tombstone.
  TRY(td::execute(conn, "DELETE FROM task_tombstones WHERE task_id = ?", *id));
  // Has to follow the upsert, because it reads the row back and digests what was stored, defaults
  // included, not the JSON that came in.
  TRY(record_held_task_version(conn, *id, line));
  TRY(td::commit(tx));
  return {};
}

// False covers three cases alike: no text id, a task that is not here, and an outcome already
// present. None of them is an error, so a pull can go on to the next row.
DbResult<bool> insert_synced_outcome_if_missing(const std::string& db_path, const Json& outcome) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  const std::optional<std::string> id = text(outcome, "id");
  if (!id) return false;
  // An outcome of a task this device does not hold (deleted here, say) would
  // break the outcome's link to its task and fail every later pull: it is
  // left out, as an outcome already present is.
  const std::optional<std::string> task_id = text(outcome, "task_id");
  // An outcome with no task_id, or one that is not a string, skips this check and is stored
  // without a task. The check cannot be left to the insert: OR IGNORE does not cover foreign key
  // failures in SQLite.
  if (task_id) {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT 1 FROM tasks WHERE id = ?"));
    TRY(td::as_query(stmt.bind(1, *task_id)));
    TRY_ASSIGN(bool held, td::as_query(stmt.step()));
    if (!held) return false;
  }
  const Json* evidence = outcome.is_object() && outcome.contains("evidence") ? &outcome["evidence"] : nullptr;
  // A JSON null is treated like a missing key, so the column stays empty instead of holding the
  // text "null".
  const std::optional<std::string> evidence_text =
      evidence && !evidence->is_null() ? std::optional(common::dump_compact(*evidence)) : std::nullopt;
  std::string created_at;
  if (auto given = text(outcome, "created_at")) {
    created_at = *given;
  } else {
    TRY_ASSIGN(created_at, sql_now(conn));
  }
  // An outcome whose id exists is left exactly as it is, even when the peer's copy differs. The
  // ignored insert changes 0 rows, which gives false.
  TRY_ASSIGN(int added, td::execute(conn,
                                    "INSERT OR IGNORE INTO outcomes (id, task_id, outcome_type, title, description, "
                                    "date, evidence, related_entities, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                    *id, task_id, text(outcome, "outcome_type").value_or("unknown"),
                                    text(outcome, "title").value_or("Untitled Outcome"), text(outcome, "description"),
                                    text(outcome, "date").value_or("unknown"), evidence_text,
                                    json_text_or(outcome, "related_entities", "[]"), created_at));
  return added > 0;
}

}  // namespace db
