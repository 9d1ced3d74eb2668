#include "db/file_cache.hpp"

#include "db/canonical_path.hpp"
#include "db/crypto.hpp"

namespace db {
namespace {

DbResult<void> record(const std::string& db_path, std::string_view file_path,
                      const std::string& last_modified, std::int64_t size,
                      const std::optional<std::string>& skip_reason) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  const std::string key = canonical_file_path(file_path);
  SqlResult<int> r = skip_reason
                         ? conn.execute_cached("INSERT OR REPLACE INTO file_cache (file_path, last_modified, "
                                        "file_size, index_status, skip_reason) VALUES (?, ?, ?, "
                                        "'skipped', ?)",
                                        key, last_modified, size, *skip_reason)
                         : conn.execute_cached("INSERT OR REPLACE INTO file_cache (file_path, last_modified, "
                                        "file_size, index_status, skip_reason) VALUES (?, ?, ?, "
                                        "'indexed', NULL)",
                                        key, last_modified, size);
  if (!r) return common::Err(query_error(r.error()));
  return {};
}

}  // namespace

DbResult<void> update_file_cache(const std::string& db_path, std::string_view file_path,
                                 const std::string& last_modified, std::int64_t size) {
  return record(db_path, file_path, last_modified, size, std::nullopt);
}

DbResult<void> update_file_cache_skipped(const std::string& db_path, std::string_view file_path,
                                         const std::string& last_modified, std::int64_t size,
                                         const std::string& reason) {
  return record(db_path, file_path, last_modified, size, reason);
}

DbResult<bool> is_file_cache_valid(const std::string& db_path, std::string_view file_path,
                                   const std::string& last_modified, std::int64_t size) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT last_modified, file_size FROM file_cache WHERE file_path = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, canonical_file_path(file_path)); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return false;
  auto stored_time = stmt->text(0);
  if (!stored_time) return common::Err(query_error(stored_time.error()));
  auto stored_size = stmt->int64(1);
  if (!stored_size) return common::Err(query_error(stored_size.error()));
  return *stored_time == last_modified && *stored_size == size;
}

DbResult<std::optional<std::string>> file_cache_skip_reason(const std::string& db_path,
                                                            std::string_view file_path,
                                                            const std::string& last_modified,
                                                            std::int64_t size) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(
      "SELECT skip_reason FROM file_cache WHERE file_path = ?1 AND last_modified = ?2 AND "
      "file_size = ?3 AND index_status = 'skipped'");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind_all(canonical_file_path(file_path), last_modified, size); !b)
    return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto reason = stmt->text_opt(0);
  if (!reason) return common::Err(query_error(reason.error()));
  return *reason;
}

DbResult<void> remove_file_cache(const std::string& db_path, std::string_view file_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute(
          // The canonical ?1 has no "\": one comparison covers the stored
          // text as is and with "\" read as "/", and the index holds it.
          "DELETE FROM file_cache WHERE REPLACE(file_path, '\\', '/') = ?1",
          canonical_file_path(file_path));
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

DbResult<void> clear_file_cache(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("DELETE FROM file_cache"); !r) return common::Err(query_error(r.error()));
  return {};
}

}  // namespace db
