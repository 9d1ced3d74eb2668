/* Rewrites every stored spelling of a file path to its canonical form, in the
 * three places a file is known by its path: embeddings.source_file,
 * file_cache.file_path, and the "file:<path>" ids of Data_Source entities.
 * Phase 1 stops at the first spelling that differs (an up-to-date database
 * costs three reads and is not written). Phase 2, with foreign keys off while
 * ids change: chunks (one UPDATE per spelling), file cache (delete + insert,
 * the last spelling handled wins), file entities (rename, or merge into the
 * canonical entity), then foreign keys on, then duplicate chunks and triples
 * removed keeping the lowest rowid. Chunks without a source file are never
 * touched. */
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "db/canonical_path.hpp"
#include "db/migrations.hpp"

namespace db {
namespace {

DbError schema_err(const SqlError& e) { return DbError::schema(e.display()); }

std::string canonical_file_id(const std::string& id) {
  return "file:" + canonical_file_path(std::string_view(id).substr(5));
}

// True when some value of the column differs from its canonical form.
DbResult<bool> column_needs_rewrite(Connection& conn, const char* table, const char* column) {
  auto stmt = conn.prepare(std::string("SELECT DISTINCT ") + column + " FROM " + table + " WHERE " +
                           column + " IS NOT NULL");
  if (!stmt) return common::Err(schema_err(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(schema_err(row.error()));
    if (!*row) return false;
    auto value = stmt->text(0);
    if (!value) return common::Err(schema_err(value.error()));
    if (canonical_file_path(*value) != *value) return true;
  }
}

constexpr const char* kFileEntities =
    "SELECT entity_id FROM entities WHERE entity_type = 'Data_Source' AND entity_id LIKE 'file:%'";

DbResult<bool> entities_need_rewrite(Connection& conn) {
  auto stmt = conn.prepare(kFileEntities);
  if (!stmt) return common::Err(schema_err(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(schema_err(row.error()));
    if (!*row) return false;
    auto id = stmt->text(0);
    if (!id) return common::Err(schema_err(id.error()));
    if (canonical_file_id(*id) != *id) return true;
  }
}

SqlResult<std::vector<std::string>> readable_texts(Connection& conn, const char* sql) {
  std::vector<std::string> out;
  TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return out;
    if (auto v = stmt.text(0)) out.push_back(std::move(v).value());
  }
}

struct CacheRow {
  std::string file_path;
  std::optional<std::string> last_modified;
  std::optional<std::int64_t> file_size;
  std::string index_status;
  std::optional<std::string> skip_reason;
};

SqlResult<void> rewrite(Connection& conn) {
  common::log_info("Migrating path spellings to the canonical file identity...");
  TRY(conn.execute("PRAGMA foreign_keys = OFF"));

  TRY_ASSIGN(auto spellings,
             readable_texts(conn, "SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL"));
  for (const auto& old : spellings) {
    std::string canonical = canonical_file_path(old);
    if (canonical != old)
      TRY(conn.execute("UPDATE embeddings SET source_file = ?1 WHERE source_file = ?2", canonical, old));
  }

  std::vector<CacheRow> stale;
  {
    TRY_ASSIGN(Statement stmt, conn.prepare("SELECT file_path, last_modified, file_size, index_status, "
                                            "skip_reason FROM file_cache"));
    for (;;) {
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      CacheRow r;
      TRY_ASSIGN(r.file_path, stmt.text(0));
      TRY_ASSIGN(r.last_modified, stmt.text_opt(1));
      TRY_ASSIGN(r.file_size, stmt.int64_opt(2));
      TRY_ASSIGN(r.index_status, stmt.text(3));
      TRY_ASSIGN(r.skip_reason, stmt.text_opt(4));
      if (canonical_file_path(r.file_path) != r.file_path) stale.push_back(std::move(r));
    }
  }
  for (const auto& r : stale) {
    TRY(conn.execute("DELETE FROM file_cache WHERE file_path = ?", r.file_path));
    TRY(conn.execute("INSERT OR REPLACE INTO file_cache (file_path, last_modified, file_size, "
                     "index_status, skip_reason) VALUES (?1, ?2, ?3, ?4, ?5)",
                     canonical_file_path(r.file_path), r.last_modified, r.file_size, r.index_status,
                     r.skip_reason));
  }

  TRY_ASSIGN(auto ids, readable_texts(conn, kFileEntities));
  for (const auto& old_id : ids) {
    std::string new_id = canonical_file_id(old_id);
    if (new_id == old_id) continue;
    bool exists = false;
    if (auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM entities WHERE entity_id = ?)")) {
      if (stmt->bind(1, new_id))
        if (auto row = stmt->step(); row && *row) exists = stmt->int64(0).value_or(0) != 0;
    }
    if (!exists) TRY(conn.execute("UPDATE entities SET entity_id = ?1 WHERE entity_id = ?2", new_id, old_id));
    TRY(conn.execute("UPDATE knowledge_graph SET subject_id = ?1 WHERE subject_id = ?2", new_id, old_id));
    TRY(conn.execute("UPDATE knowledge_graph SET object_id = ?1 WHERE object_id = ?2", new_id, old_id));
    if (exists) TRY(conn.execute("DELETE FROM entities WHERE entity_id = ?", old_id));
  }

  TRY(conn.execute("PRAGMA foreign_keys = ON"));
  TRY(conn.execute("DELETE FROM embeddings WHERE source_file IS NOT NULL AND rowid NOT IN (SELECT "
                   "MIN(rowid) FROM embeddings WHERE source_file IS NOT NULL GROUP BY source_file, content)"));
  TRY(conn.execute("DELETE FROM knowledge_graph WHERE rowid NOT IN (SELECT MIN(rowid) FROM "
                   "knowledge_graph GROUP BY subject_id, predicate, object_id)"));
  common::log_info("Path identity migration complete");
  return {};
}

}  // namespace

DbResult<void> migrate_canonicalize_source_file_identity(Connection& conn) {
  TRY_ASSIGN(bool chunks, column_needs_rewrite(conn, "embeddings", "source_file"));
  bool work = chunks;
  if (!work) {
    TRY_ASSIGN(work, column_needs_rewrite(conn, "file_cache", "file_path"));
  }
  if (!work) {
    TRY_ASSIGN(work, entities_need_rewrite(conn));
  }
  if (!work) return {};
  if (auto r = rewrite(conn); !r) return common::Err(schema_err(r.error()));
  return {};
}

}  // namespace db
