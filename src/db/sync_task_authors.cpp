/*
 * Keeps one row per task in sync_task_authors, read whole into a map and written by upsert, each
 * call on a connection of its own.
 */
#include "db/sync_task_authors.hpp"

#include "db/crypto.hpp"

namespace db {

DbResult<std::map<std::string, TaskAuthor>> list_task_authors(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT task_id, updated_at, content_digest, device_id FROM sync_task_authors");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::map<std::string, TaskAuthor> out;
  // A step has three outcomes: an error ends the call without a partial map, false ends the rows,
  // true is a row to read.
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    out[stmt->as_text(0).value_or("")] =
        TaskAuthor{stmt->as_text(1).value_or(""), stmt->as_text(2).value_or(""), stmt->as_text(3).value_or("")};
  }
  return out;
}

DbResult<void> record_task_author(const std::string& db_path, const std::string& task_id, const TaskAuthor& author) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // task_id is the conflict key, so a later author replaces all three values in one statement and
  // they never mix two versions.
  auto changed = conn.execute(
      "INSERT INTO sync_task_authors (task_id, updated_at, content_digest, device_id) VALUES (?, ?, ?, ?) ON "
      "CONFLICT(task_id) DO UPDATE SET updated_at = excluded.updated_at, content_digest = excluded.content_digest, "
      "device_id = excluded.device_id",
      task_id, author.updated_at, author.content_digest, author.device_id);
  if (!changed) return common::Err(query_error(changed.error()));
  return {};
}

}  // namespace db
