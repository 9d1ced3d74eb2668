#include "db/chunk_positions.hpp"

#include <algorithm>
#include <limits>

#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/source_matching.hpp"

namespace db {
namespace {

// Runs a single-value statement with the variants bound first, then `extra`.
template <class Extra>
SqlResult<std::optional<std::int64_t>> single_value(Connection& conn, const std::string& sql,
                                                    const std::vector<std::string>& variants,
                                                    const Extra& extra, bool bind_extra) {
  TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  int index = 0;
  for (const auto& variant : variants) TRY(stmt.bind(++index, variant));
  if (bind_extra) TRY(stmt.bind(++index, extra));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>();
  TRY_ASSIGN(std::int64_t value, stmt.int64(0));
  return std::optional<std::int64_t>(value);
}

SqlResult<std::optional<std::string>> source_of(Connection& conn, std::string_view chunk_id) {
  TRY_ASSIGN(Statement stmt, conn.prepare("SELECT source_file FROM embeddings WHERE chunk_id = ?"));
  TRY(stmt.bind(1, chunk_id));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return stmt.text_opt(0);
}

}  // namespace

DbResult<std::optional<ChunkPosition>> chunk_position_in(Connection& conn,
                                                         const std::vector<std::string>& variants,
                                                         std::string_view chunk_id) {
  if (variants.empty()) return std::optional<ChunkPosition>();
  const std::string in_list = sql_placeholders(variants.size());
  auto anchor = single_value(conn, "SELECT rowid FROM embeddings WHERE source_file IN (" + in_list +
                                       ") AND chunk_id = ?",
                             variants, chunk_id, true);
  if (!anchor) return common::Err(query_error(anchor.error()));
  if (!*anchor) return std::optional<ChunkPosition>();
  auto total = single_value(conn, "SELECT COUNT(*) FROM embeddings WHERE source_file IN (" + in_list + ")",
                            variants, 0, false);
  if (!total) return common::Err(query_error(total.error()));
  auto before = single_value(conn, "SELECT COUNT(*) FROM embeddings WHERE source_file IN (" + in_list +
                                       ") AND rowid < ?",
                             variants, **anchor, true);
  if (!before) return common::Err(query_error(before.error()));
  return std::optional<ChunkPosition>(ChunkPosition{static_cast<std::uint64_t>(before->value_or(0)),
                                                    static_cast<std::uint64_t>(total->value_or(0))});
}

std::map<std::string, ChunkPosition> chunk_positions(const std::string& db_path, std::span<const SearchHit> page) {
  const bool any = std::any_of(page.begin(), page.end(), [](const SearchHit& hit) { return hit.source_file.has_value(); });
  if (!any) return {};
  auto conn = crypto::open_encrypted(db_path);
  if (!conn) return {};
  return chunk_positions(*conn, page);
}

std::map<std::string, ChunkPosition> chunk_positions(Connection& conn, std::span<const SearchHit> page) {
  std::map<std::string, ChunkPosition> positions;
  std::vector<const SearchHit*> located;
  for (const SearchHit& hit : page)
    if (hit.source_file) located.push_back(&hit);
  if (located.empty()) return positions;
  // Both counts are ranges of the source-file index, whose entries are in
  // rowid order within a file; the chunk is found by its primary key, and
  // that it is in the file by the file's entries of the same index (the "+"
  // keeps the test off the table), so no table row is read: the rows a
  // search just found may not be in the page cache at all.
  std::string values;
  for (std::size_t i = 0; i < located.size(); ++i) values += i ? ", (?, ?)" : "(?, ?)";
  const std::string sql =
      "WITH page(chunk_id, file) AS (VALUES " + values +
      ") SELECT page.chunk_id, "
      "(SELECT COUNT(*) FROM embeddings b WHERE b.source_file = page.file AND b.rowid < e.rowid), "
      "(SELECT COUNT(*) FROM embeddings t WHERE t.source_file = page.file) "
      "FROM page JOIN embeddings e ON e.chunk_id = page.chunk_id "
      "WHERE EXISTS (SELECT 1 FROM embeddings s WHERE s.source_file = page.file AND +s.rowid = e.rowid)";
  auto run = [&]() -> SqlResult<void> {
    TRY_ASSIGN(Statement stmt, conn.prepare(sql));
    int index = 0;
    for (const SearchHit* hit : located) {
      TRY(stmt.bind(++index, hit->chunk_id));
      TRY(stmt.bind(++index, *hit->source_file));
    }
    while (true) {
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      TRY_ASSIGN(std::string chunk_id, stmt.text(0));
      TRY_ASSIGN(std::int64_t before, stmt.int64(1));
      TRY_ASSIGN(std::int64_t total, stmt.int64(2));
      positions[chunk_id] = ChunkPosition{static_cast<std::uint64_t>(before), static_cast<std::uint64_t>(total)};
    }
    return {};
  };
  if (!run()) positions.clear();
  return positions;
}

DbResult<std::optional<std::string>> chunk_source_file(const std::string& db_path, std::string_view chunk_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto source = source_of(conn, chunk_id);
  if (!source) return common::Err(query_error(source.error()));
  return *source;
}

DbResult<ChunkWindow> get_chunks_around(const std::string& db_path, std::string_view source,
                                        std::string_view chunk_id, std::uint64_t before,
                                        std::uint64_t after) {
  ChunkWindow window;
  {
    TRY_ASSIGN(Connection conn, connect(db_path));
    TRY_ASSIGN(std::vector<std::string> variants, source_file_variants(conn, source));
    if (variants.empty()) return window;
    TRY_ASSIGN(std::optional<ChunkPosition> position, chunk_position_in(conn, variants, chunk_id));
    if (!position)
      return common::Err(DbError::query("chunk '" + std::string(chunk_id) + "' is not part of '" +
                                        std::string(source) +
                                        "'; use the chunk_id and source from the same search result"));
    window.position = position->position;
    window.start = window.position > before ? window.position - before : 0;
  }
  // (position - start) + 1 + after, saturating: a huge `after` means "to the
  // end of the file", never a count that wraps round to a few chunks.
  constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t count = window.position - window.start + 1;
  count = after > kMaxLimit - count ? kMaxLimit : count + after;
  const std::uint64_t offset = std::min(window.start, kMaxLimit);
  TRY_ASSIGN(DocumentChunks page, get_document_chunks(db_path, source, static_cast<std::int64_t>(offset),
                                                      static_cast<std::int64_t>(count)));
  window.chunks = std::move(page.chunks);
  window.total = page.total;
  return window;
}

}  // namespace db
