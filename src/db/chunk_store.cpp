#include "db/chunk_store.hpp"

#include "common/log.hpp"

namespace db {
namespace {
SqlResult<std::int64_t> count(Connection& conn, std::string_view sql) {
  TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::int64_t{0};
  return stmt.int64(0);
}
}  // namespace

DbResult<void> ensure_embeddings_fts_populated(Connection& conn) {
  auto total = count(conn, "SELECT COUNT(*) FROM embeddings");
  if (!total) return common::Err(query_error(total.error()));
  if (*total == 0) return {};
  auto indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts_docsize");
  if (!indexed) {
    indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts");
    if (!indexed) return common::Err(query_error(indexed.error()));
  }
  if (*indexed >= *total) return {};
  auto inserted = conn.execute(
      "INSERT INTO embeddings_fts(rowid, content) SELECT e.rowid, e.content FROM embeddings e "
      "WHERE e.rowid NOT IN (SELECT id FROM embeddings_fts_docsize)");
  if (!inserted) {
    inserted = conn.execute(
        "INSERT INTO embeddings_fts(rowid, content) SELECT e.rowid, e.content FROM embeddings e "
        "WHERE e.rowid NOT IN (SELECT rowid FROM embeddings_fts)");
    if (!inserted)
      return common::Err(DbError::query("embeddings FTS backfill: " + inserted.error().display()));
  }
  common::log_info("Backfilled embeddings_fts index ({} chunks)", *total);
  return {};
}

}  // namespace db
