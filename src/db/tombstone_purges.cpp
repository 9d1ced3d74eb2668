/*
 * Runs the tombstone deletions of three tables through one helper, which connects, binds the
 * shared retention period and passes on the number of rows deleted.
 */
#include "db/tombstone_purges.hpp"

#include "db/crypto.hpp"

namespace db {

namespace {

// An SQLite date modifier: at noon UTC on 31 January, datetime('now', ?) gives noon on 1 January.
constexpr const char* kRetentionModifier = "-30 days";

// `sql` must hold exactly one placeholder, which takes the modifier.
DbResult<std::size_t> purge_older(const std::string& db_path, const char* sql) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto deleted = conn.execute(sql, kRetentionModifier);
  if (!deleted) return common::Err(query_error(deleted.error()));
  return static_cast<std::size_t>(*deleted);
}

}  // namespace

DbResult<std::size_t> purge_old_task_tombstones(const std::string& db_path) {
  return purge_older(db_path, "DELETE FROM task_tombstones WHERE deleted_at < datetime('now', ?)");
}

}  // namespace db

namespace db::facts {
DbResult<std::size_t> purge_old_fact_tombstones(const std::string& db_path) {
  return purge_older(db_path, "DELETE FROM fact_tombstones WHERE deleted_at < datetime('now', ?)");
}
}  // namespace db::facts

namespace db::postings {
DbResult<std::size_t> purge_old_posting_tombstones(const std::string& db_path) {
  return purge_older(db_path, "DELETE FROM posting_tombstones WHERE deleted_at < datetime('now', ?)");
}
}  // namespace db::postings
