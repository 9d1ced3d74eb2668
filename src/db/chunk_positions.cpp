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
  if (std::none_of(page.begin(), page.end(), [](const SearchHit& hit) { return hit.source_file.has_value(); }))
    return positions;
  // Every read comes from an index: the chunk's row id from the primary
  // key's, a file's row ids (in rowid order within the file) from the
  // source-file index, so no table row is read (the rows a search just
  // found may not be in the page cache at all). A file of many chunks is
  // counted by the index instead of listed. The reads share one snapshot.
  constexpr std::size_t kListedRows = 512;
  std::optional<Statement> by_chunk, by_file, count_file, count_before, in_file;
  auto prepared = [&](std::optional<Statement>& stmt, const char* sql) -> SqlResult<Statement*> {
    if (!stmt) {
      TRY_ASSIGN(Statement made, conn.prepare_cached(sql));
      stmt = std::move(made);
    }
    TRY(stmt->reset());
    return &*stmt;
  };
  auto single = [](Statement& stmt) -> SqlResult<std::optional<std::int64_t>> {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<std::int64_t>();
    TRY_ASSIGN(std::int64_t value, stmt.int64(0));
    return std::optional<std::int64_t>(value);
  };
  // A file's row ids, ascending; none when it has more than kListedRows.
  std::map<std::string_view, std::optional<std::vector<std::int64_t>>> files;
  auto listed = [&](const std::string& file) -> SqlResult<const std::optional<std::vector<std::int64_t>>*> {
    auto [at, added] = files.try_emplace(file);
    if (!added) return &at->second;
    TRY_ASSIGN(Statement * stmt, prepared(by_file, "SELECT rowid FROM embeddings WHERE source_file = ?"));
    TRY(stmt->bind(1, file));
    std::vector<std::int64_t> ids;
    while (true) {
      TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      if (ids.size() == kListedRows) return &at->second;
      TRY_ASSIGN(std::int64_t id, stmt->int64(0));
      ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    at->second = std::move(ids);
    return &at->second;
  };
  auto counted = [&](const std::string& file, std::int64_t rowid) -> SqlResult<std::optional<ChunkPosition>> {
    TRY_ASSIGN(Statement * member,
               prepared(in_file, "SELECT 1 FROM embeddings WHERE source_file = ? AND rowid = ?"));
    TRY(member->bind(1, file));
    TRY(member->bind(2, rowid));
    TRY_ASSIGN(std::optional<std::int64_t> found, single(*member));
    if (!found) return std::optional<ChunkPosition>();
    TRY_ASSIGN(Statement * before,
               prepared(count_before, "SELECT COUNT(*) FROM embeddings WHERE source_file = ? AND rowid < ?"));
    TRY(before->bind(1, file));
    TRY(before->bind(2, rowid));
    TRY_ASSIGN(std::optional<std::int64_t> earlier, single(*before));
    TRY_ASSIGN(Statement * total, prepared(count_file, "SELECT COUNT(*) FROM embeddings WHERE source_file = ?"));
    TRY(total->bind(1, file));
    TRY_ASSIGN(std::optional<std::int64_t> all, single(*total));
    return std::optional<ChunkPosition>(ChunkPosition{static_cast<std::uint64_t>(earlier.value_or(0)),
                                                      static_cast<std::uint64_t>(all.value_or(0))});
  };
  auto run = [&]() -> SqlResult<void> {
    for (const SearchHit& hit : page) {
      if (!hit.source_file) continue;
      TRY_ASSIGN(Statement * chunk, prepared(by_chunk, "SELECT rowid FROM embeddings WHERE chunk_id = ?"));
      TRY(chunk->bind(1, hit.chunk_id));
      TRY_ASSIGN(std::optional<std::int64_t> rowid, single(*chunk));
      if (!rowid) continue;
      TRY_ASSIGN(const std::optional<std::vector<std::int64_t>>* ids, listed(*hit.source_file));
      if (!*ids) {
        TRY_ASSIGN(std::optional<ChunkPosition> position, counted(*hit.source_file, *rowid));
        if (position) positions[hit.chunk_id] = *position;
        continue;
      }
      auto at = std::lower_bound((*ids)->begin(), (*ids)->end(), *rowid);
      if (at == (*ids)->end() || *at != *rowid) continue;  // the chunk now belongs to another file
      positions[hit.chunk_id] = ChunkPosition{static_cast<std::uint64_t>(at - (*ids)->begin()),
                                              static_cast<std::uint64_t>((*ids)->size())};
    }
    return {};
  };
  // One snapshot for every read, unless the caller's transaction gives it.
  const bool own = !conn.in_transaction() && conn.execute_cached("BEGIN").ok();
  const bool ok = run().ok();
  if (own) (void)conn.execute_cached("COMMIT");
  if (!ok) positions.clear();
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
