#include "db/chunk_store.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/chunk_terms.hpp"
#include "db/vocabulary_index.hpp"
#include "db/crypto.hpp"
#include "db/provenance.hpp"
#include "db/source_matching.hpp"

namespace db {
namespace {

// The stored path, as is or with its "\" read as "/", equals the canonical
// path ?1. The canonical form has no "\", so the one comparison below
// covers both, and it is the expression the path index holds.
constexpr const char* kSourceFileIs = "REPLACE(source_file, '\\', '/') = ?1";

SqlResult<std::int64_t> count(Connection& conn, std::string_view sql) {
  TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::int64_t{0};
  return stmt.int64(0);
}

// Binds `texts` to parameters 1..n.
SqlResult<void> bind_texts(Statement& stmt, const std::vector<std::string>& texts) {
  int index = 0;
  for (const auto& text : texts) TRY(stmt.bind(++index, text));
  return {};
}

// Rows of (source_file, COUNT(*), MAX(created_at)) into ingested-file
// objects, then annotated with their provenance.
DbResult<std::vector<common::Json>> read_listing(Connection& conn, Statement& stmt) {
  std::vector<common::Json> files;
  for (;;) {
    auto row = stmt.step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto path = stmt.text(0);
    if (!path) return common::Err(query_error(path.error()));
    auto chunks = stmt.int64(1);
    if (!chunks) return common::Err(query_error(chunks.error()));
    auto added_at = stmt.text(2);
    if (!added_at) return common::Err(query_error(added_at.error()));
    common::Json file = common::Json::object();
    file["path"] = *path;
    file["chunks_count"] = *chunks;
    file["added_at"] = *added_at;
    files.push_back(std::move(file));
  }
  TRY(annotate_file_provenance(conn, files));
  return files;
}

}  // namespace

std::string sql_placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

DbResult<DocumentChunks> get_document_chunks(const std::string& db_path, std::string_view name,
                                             std::int64_t offset, std::int64_t limit) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(SourceFileGroups groups, group_source_file_matches(conn, name));
  DocumentChunks result;
  if (groups.empty()) return result;
  TRY_ASSIGN(auto chosen, narrow_source_file_groups(groups, name));
  const std::vector<std::string>& variants = chosen.second;
  const std::string in_list = sql_placeholders(variants.size());

  auto total = conn.prepare("SELECT COUNT(*) FROM embeddings WHERE source_file IN (" + in_list + ")");
  if (!total) return common::Err(query_error(total.error()));
  if (auto b = bind_texts(*total, variants); !b) return common::Err(query_error(b.error()));
  auto total_row = total->step();
  if (!total_row) return common::Err(query_error(total_row.error()));
  if (*total_row) {
    auto n = total->int64(0);
    if (!n) return common::Err(query_error(n.error()));
    result.total = *n;
  }

  auto page = conn.prepare(
      "SELECT chunk_id, content, source_file, created_at FROM embeddings WHERE source_file IN (" +
      in_list + ") ORDER BY rowid ASC LIMIT ? OFFSET ?");
  if (!page) return common::Err(query_error(page.error()));
  if (auto b = bind_texts(*page, variants); !b) return common::Err(query_error(b.error()));
  const int next = static_cast<int>(variants.size());
  if (auto b = page->bind(next + 1, limit); !b) return common::Err(query_error(b.error()));
  if (auto b = page->bind(next + 2, offset); !b) return common::Err(query_error(b.error()));
  for (;;) {
    auto row = page->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    common::Json chunk = common::Json::object();
    static constexpr const char* kKeys[] = {"chunk_id", "content", "source_file", "created_at"};
    for (int col = 0; col < 4; ++col) {
      auto value = page->text(col);
      if (!value) return common::Err(query_error(value.error()));
      chunk[kKeys[col]] = std::move(*value);
    }
    result.chunks.push_back(std::move(chunk));
  }
  return result;
}

DbResult<bool> file_has_embeddings(const std::string& db_path, std::string_view file_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return file_has_embeddings(conn, file_path);
}

DbResult<bool> file_has_embeddings(Connection& conn, std::string_view file_path) {
  static const std::string sql = std::string("SELECT COUNT(*) FROM embeddings WHERE ") + kSourceFileIs;
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, canonical_file_path(file_path)); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return false;
  auto n = stmt->int64(0);
  if (!n) return common::Err(query_error(n.error()));
  return *n > 0;
}

DbResult<std::vector<common::Json>> list_ingested_files(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(
      "SELECT source_file, COUNT(*), MAX(created_at) FROM embeddings WHERE source_file IS NOT NULL "
      "GROUP BY source_file ORDER BY MAX(created_at) DESC, source_file");
  if (!stmt) return common::Err(query_error(stmt.error()));
  return read_listing(conn, *stmt);
}

DbResult<std::vector<common::Json>> search_ingested_files(const std::string& db_path,
                                                          std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view raw : common::split_white_space(common::trim(query))) {
    std::string word = common::to_lower(raw);
    for (char& c : word)
      if (c == '\\') c = '/';
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.empty()) return list_ingested_files(db_path);

  TRY_ASSIGN(Connection conn, connect(db_path));
  std::string conditions;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) conditions += " AND ";
    conditions += "LOWER(REPLACE(source_file, '\\', '/')) LIKE ?";
  }
  auto stmt = conn.prepare(
      "SELECT source_file, COUNT(*), MAX(created_at) FROM embeddings WHERE source_file IS NOT NULL "
      "AND " +
      conditions + " GROUP BY source_file ORDER BY MAX(created_at) DESC, source_file");
  if (!stmt) return common::Err(query_error(stmt.error()));
  int index = 0;
  for (const auto& word : words)
    if (auto b = stmt->bind(++index, "%" + word + "%"); !b) return common::Err(query_error(b.error()));
  return read_listing(conn, *stmt);
}

DbResult<void> delete_file_embeddings(const std::string& db_path, std::string_view file_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  static const std::string sql = std::string("DELETE FROM embeddings WHERE ") + kSourceFileIs;
  if (auto r = conn.execute_cached(sql, canonical_file_path(file_path));
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

// The index writes what it gathered as a segment each time it passes the
// buffer (1 MB unless set), and merges the segments into larger ones later.
// A batch of files joins the index in one statement with several megabytes
// of text: at 1 MB it was written out a segment at a time, five to twenty
// per batch, each merged again later, and a tenth of the writer went to
// that. The setting is a row of the index's config table; searches never
// read it, and the segments it makes are those of a larger transaction.
DbResult<void> ensure_full_text_write_buffer(Connection& conn) {
  {
    auto set = conn.prepare("SELECT v FROM embeddings_fts_config WHERE k = 'hashsize'");
    if (!set) return common::Err(query_error(set.error()));
    auto found = set->step();
    if (!found) return common::Err(query_error(found.error()));
    if (*found && set->int64(0).value_or(0) == kFullTextWriteBuffer) return {};
  }
  auto written = conn.execute("INSERT INTO embeddings_fts(embeddings_fts, rank) VALUES ('hashsize', ?)",
                              kFullTextWriteBuffer);
  if (!written) return common::Err(DbError::query("full-text index settings: " + written.error().display()));
  return {};
}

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
  // The rows filled in came without their terms (a database from before the
  // vocabulary fills it whole when it first opens).
  (void)fill_vocabulary_from_index(conn);
  clear_vocabulary_index();
  common::log_info("Backfilled embeddings_fts index ({} chunks)", *total);
  return {};
}

}  // namespace db
