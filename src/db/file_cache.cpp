/*
 * Stores and looks up, in the table file_cache, the state in which a file was last processed.
 * Paths go through canonical_file_path before they are bound, so writers and readers agree on the
 * key. Single outcomes are written by record, many at once by record_file_cache_rows, which binds
 * several rows to one statement inside a transaction. The two lookups come in pairs: the form with
 * a database path takes a connection and hands over to the form that works on an open one.
 * Database failures come back as errors, while a missing row is an ordinary answer.
 */
#include "db/file_cache.hpp"

#include <algorithm>
#include <bit>

#include "db/canonical_path.hpp"
#include "db/crypto.hpp"

namespace db {
namespace {

// The presence of a reason selects the statement, not its text: an empty reason still records the
// file as skipped. The indexed form writes NULL as the reason, so a file skipped earlier and
// indexed now keeps no trace of the old one.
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

// Rows per statement for record_file_cache_rows, and the statement for a
// run of `rows`; runs are of a power-of-two length, so that the connection
// keeps a few statements prepared rather than one for every count.
constexpr std::size_t kRowsPerRecord = 64;

std::string record_rows_sql(std::size_t rows) {
  std::string sql =
      "INSERT OR REPLACE INTO file_cache (file_path, last_modified, file_size, index_status, skip_reason) VALUES ";
  // Five unnumbered parameters a row, which SQLite numbers from 1 in order of appearance; the
  // binding in record_file_cache_rows depends on this order of the columns.
  for (std::size_t r = 0; r < rows; ++r) sql += r ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
  return sql;
}

}  // namespace

DbResult<void> record_file_cache_rows(const std::string& db_path, const std::vector<FileCacheRow>& rows) {
  if (rows.empty()) return {};
  // Built once, at the first call, and shared by later ones. The text at index k has 2 to the
  // power k rows: 1, 2, 4 and so on up to 64 stand at indexes 0 to 6.
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> texts;
    for (std::size_t count = 1; count <= kRowsPerRecord; count *= 2) texts.push_back(record_rows_sql(count));
    return texts;
  }();
  TRY_ASSIGN(Connection conn, connect(db_path));
  // All or none: a transaction of its own, or a savepoint of the caller's.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_error(tx.error()));
  for (std::size_t first = 0, count = 0; first < rows.size(); first += count) {
    // The largest power of two that fits in the rows left, at most 64, so its count of trailing
    // zero bits is the index of its statement. 100 rows go as 64, 32 and 4, with the statements at
    // 6, 5 and 2.
    count = std::bit_floor(std::min(kRowsPerRecord, rows.size() - first));
    auto stmt = conn.prepare_cached(statements[static_cast<std::size_t>(std::countr_zero(count))]);
    if (!stmt) return common::Err(query_error(stmt.error()));
    SqlResult<void> bound;
    for (std::size_t i = 0; i < count && bound.ok(); ++i) {
      const FileCacheRow& row = rows[first + i];
      // Parameters count from 1 and i from 0: the row with i = 2 has at = 10 and fills parameters
      // 11 to 15.
      const int at = static_cast<int>(5 * i);
      bound = stmt->bind(at + 1, canonical_file_path(row.file_path));
      if (bound.ok()) bound = stmt->bind(at + 2, row.last_modified);
      if (bound.ok()) bound = stmt->bind(at + 3, row.size);
      if (bound.ok()) bound = stmt->bind(at + 4, row.skip_reason ? "skipped" : "indexed");
      if (bound.ok()) bound = stmt->bind(at + 5, row.skip_reason);
    }
    if (bound.ok()) bound = stmt->run();
    // Returning here leaves the transaction uncommitted, so the rows of earlier runs are not kept
    // either.
    if (!bound.ok()) return common::Err(query_error(bound.error()));
  }
  if (auto committed = tx->commit(); !committed) return common::Err(query_error(committed.error()));
  return {};
}

DbResult<void> update_file_cache(const std::string& db_path, std::string_view file_path,
                                 const std::string& last_modified, std::int64_t size) {
  return record(db_path, file_path, last_modified, size, std::nullopt);
}

DbResult<void> update_file_cache_skipped(const std::string& db_path, std::string_view file_path,
                                         const std::string& last_modified, std::int64_t size,
                                         const std::string& reason) {
  return record(db_path, file_path, last_modified, size, reason);
}

// The reads below are asked for every file a walk finds: statements
// compiled anew at each call were a twentieth of the preparing threads'
// time on short notes.
DbResult<bool> is_file_cache_valid(const std::string& db_path, std::string_view file_path,
                                   const std::string& last_modified, std::int64_t size) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return is_file_cache_valid(conn, file_path, last_modified, size);
}

DbResult<bool> is_file_cache_valid(Connection& conn, std::string_view file_path, const std::string& last_modified,
                                   std::int64_t size) {
  // Time and size are read and compared below instead of in the WHERE clause, so a stored NULL
  // shows up as an error and not as a mere mismatch.
  auto stmt = conn.prepare_cached("SELECT last_modified, file_size FROM file_cache WHERE file_path = ?");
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
  return file_cache_skip_reason(conn, file_path, last_modified, size);
}

DbResult<std::optional<std::string>> file_cache_skip_reason(Connection& conn, std::string_view file_path,
                                                            const std::string& last_modified, std::int64_t size) {
  // Here time and size are part of the query: a row recorded for another state of the file does
  // not match, so its reason is not given for a file whose time or size has changed since.
  auto stmt = conn.prepare_cached(
      "SELECT skip_reason FROM file_cache WHERE file_path = ?1 AND last_modified = ?2 AND "
      "file_size = ?3 AND index_status = 'skipped'");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind_all(canonical_file_path(file_path), last_modified, size); !b)
    return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::optional<std::string>();
  // text_opt and not text, so that a skipped row with a NULL reason gives no value instead of an
  // error.
  auto reason = stmt->text_opt(0);
  if (!reason) return common::Err(query_error(reason.error()));
  return *reason;
}

DbResult<void> remove_file_cache(const std::string& db_path, std::string_view file_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Deleting no row is a success too, so the call may be repeated. Two rows of one path that
  // differ only in their slashes go together.
  if (auto r = conn.execute_cached(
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
