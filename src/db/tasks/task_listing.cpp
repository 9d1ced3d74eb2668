#include "db/tasks/task_listing.hpp"

#include <limits>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/unicode_lower.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

// SQLite takes signed 64-bit values; a larger page size means "all of them".
std::int64_t clamp_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

template <class... Args>
DbResult<std::int64_t> count(Connection& conn, const std::string& sql, const Args&... args) {
  TRY_ASSIGN(Statement stmt, td::prepare(conn, sql));
  TRY_SQL(stmt.bind_all(args...));
  TRY_SQL_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::int64_t{0};
  return td::as_query(stmt.int64(0));
}

template <class... Args>
DbResult<Json> page_rows(Connection& conn, const std::string& sql, const Args&... args) {
  TRY_ASSIGN(Statement stmt, td::prepare(conn, sql));
  TRY_SQL(stmt.bind_all(args...));
  Json tasks = Json::array();
  for (;;) {
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    TRY_SQL_ASSIGN(Json entry, task_list_row_from_sql(stmt));
    tasks.push_back(std::move(entry));
  }
  return tasks;
}

Json page_object(Json tasks, std::int64_t total, std::uint64_t limit, std::uint64_t offset) {
  Json page = Json::object();
  page["tasks"] = std::move(tasks);
  page["total"] = total;
  page["limit"] = limit;
  page["offset"] = offset;
  return page;
}

}  // namespace

DbResult<Json> list_tasks_page(const std::string& db_path, const std::optional<std::string>& status,
                               std::uint64_t limit, std::uint64_t offset) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  const std::string select = std::string("SELECT ") + kTaskListColumns + " FROM tasks ";
  const std::string order = " ORDER BY due_date ASC, created_at DESC, id ASC LIMIT ? OFFSET ?";
  std::int64_t total = 0;
  Json tasks;
  if (status) {
    TRY_ASSIGN(total, count(conn, "SELECT COUNT(*) FROM tasks WHERE status = ?", *status));
    TRY_ASSIGN(tasks, page_rows(conn, select + "WHERE status = ?" + order, *status, clamp_i64(limit),
                                clamp_i64(offset)));
  } else {
    TRY_ASSIGN(total, count(conn, "SELECT COUNT(*) FROM tasks"));
    TRY_ASSIGN(tasks, page_rows(conn, select + order, clamp_i64(limit), clamp_i64(offset)));
  }
  return page_object(std::move(tasks), total, limit, offset);
}

DbResult<Json> search_tasks_page(const std::string& db_path, const std::string& query, std::uint64_t limit,
                                 std::uint64_t offset) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_SQL(register_unicode_lower(conn));
  const std::string pattern = "%" + common::to_lower(query) + "%";
  const std::string filter = "WHERE unicode_lower(title) LIKE ?1 OR unicode_lower(description) LIKE ?1";
  TRY_ASSIGN(std::int64_t total, count(conn, "SELECT COUNT(*) FROM tasks " + filter, pattern));
  TRY_ASSIGN(Json tasks,
             page_rows(conn,
                       std::string("SELECT ") + kTaskListColumns + " FROM tasks " + filter +
                           " ORDER BY created_at DESC, id ASC LIMIT ?2 OFFSET ?3",
                       pattern, clamp_i64(limit), clamp_i64(offset)));
  return page_object(std::move(tasks), total, limit, offset);
}

}  // namespace db
