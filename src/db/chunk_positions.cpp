#include "db/chunk_positions.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/source_matching.hpp"
#include "db/vector_index.hpp"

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

// What a page of hits found at one change key: per chunk id and source file,
// the chunk's position in that file, or none (chunk gone or in another file).
// A few databases at most; a database's answers are dropped together when
// its key moves or when they pass kKeptAnswers.
class PositionCache {
 public:
  static PositionCache& instance() {
    static PositionCache cache;
    return cache;
  }

  static std::string name_of(const SearchHit& hit) {
    std::string name;
    name.reserve(hit.chunk_id.size() + 1 + hit.source_file->size());
    name += hit.chunk_id;
    name += '\0';
    name += *hit.source_file;
    return name;
  }

  // Per hit of the page with a source file, the kept answer (none: not kept).
  std::vector<std::optional<std::optional<ChunkPosition>>> find(const EmbeddingsChangeKey& key,
                                                                std::span<const SearchHit> page) {
    std::vector<std::optional<std::optional<ChunkPosition>>> found(page.size());
    std::lock_guard lock(mu_);
    auto db = databases_.find({key.device, key.inode});
    if (db == databases_.end() || !(db->second.key == key)) return found;
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (!page[i].source_file) continue;
      auto answer = db->second.answers.find(name_of(page[i]));
      if (answer != db->second.answers.end()) found[i] = answer->second;
    }
    return found;
  }

  void add(const EmbeddingsChangeKey& key, std::vector<std::pair<std::string, std::optional<ChunkPosition>>> answers) {
    std::lock_guard lock(mu_);
    if (databases_.size() >= 4 && !databases_.count({key.device, key.inode})) databases_.clear();
    Answers& db = databases_[{key.device, key.inode}];
    if (!(db.key == key) || db.answers.size() + answers.size() > kKeptAnswers) {
      db.answers.clear();
      db.key = key;
    }
    for (auto& [name, answer] : answers) db.answers.try_emplace(std::move(name), answer);
  }


 private:
  static constexpr std::size_t kKeptAnswers = 1 << 16;
  struct Answers {
    EmbeddingsChangeKey key;
    std::unordered_map<std::string, std::optional<ChunkPosition>> answers;
  };
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Answers> databases_;  // by device and inode
};

// The positions of the hits, read in the caller's snapshot; false when a
// read failed. Hits without a source file are skipped; `answers`, when
// given, gets every located hit's answer, none for a chunk not in its file.
bool read_positions(Connection& conn, std::span<const SearchHit* const> page,
                    std::map<std::string, ChunkPosition>& positions,
                    std::vector<std::pair<std::string, std::optional<ChunkPosition>>>* answers);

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

namespace {

bool read_positions(Connection& conn, std::span<const SearchHit* const> page,
                    std::map<std::string, ChunkPosition>& positions,
                    std::vector<std::pair<std::string, std::optional<ChunkPosition>>>* answers) {
  auto answer = [&](const SearchHit& hit, std::optional<ChunkPosition> position) {
    if (position) positions[hit.chunk_id] = *position;
    if (answers) answers->emplace_back(PositionCache::name_of(hit), position);
  };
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
    for (const SearchHit* located : page) {
      const SearchHit& hit = *located;
      if (!hit.source_file) continue;
      TRY_ASSIGN(Statement * chunk, prepared(by_chunk, "SELECT rowid FROM embeddings WHERE chunk_id = ?"));
      TRY(chunk->bind(1, hit.chunk_id));
      TRY_ASSIGN(std::optional<std::int64_t> rowid, single(*chunk));
      if (!rowid) {
        answer(hit, std::nullopt);
        continue;
      }
      TRY_ASSIGN(const std::optional<std::vector<std::int64_t>>* ids, listed(*hit.source_file));
      if (!*ids) {
        TRY_ASSIGN(std::optional<ChunkPosition> position, counted(*hit.source_file, *rowid));
        answer(hit, position);
        continue;
      }
      auto at = std::lower_bound((*ids)->begin(), (*ids)->end(), *rowid);
      if (at == (*ids)->end() || *at != *rowid) {  // the chunk now belongs to another file
        answer(hit, std::nullopt);
        continue;
      }
      answer(hit, ChunkPosition{static_cast<std::uint64_t>(at - (*ids)->begin()),
                                static_cast<std::uint64_t>((*ids)->size())});
    }
    return {};
  };
  return run().ok();
}

bool any_located(std::span<const SearchHit> page) {
  return std::any_of(page.begin(), page.end(), [](const SearchHit& hit) { return hit.source_file.has_value(); });
}

std::vector<const SearchHit*> located_hits(std::span<const SearchHit> page) {
  std::vector<const SearchHit*> hits;
  for (const SearchHit& hit : page)
    if (hit.source_file) hits.push_back(&hit);
  return hits;
}

}  // namespace

std::map<std::string, ChunkPosition> chunk_positions(Connection& conn, std::span<const SearchHit> page) {
  std::map<std::string, ChunkPosition> positions;
  if (!any_located(page)) return positions;
  // One snapshot for every read, unless the caller's transaction gives it.
  const bool own = !conn.in_transaction() && conn.execute_cached("BEGIN").ok();
  const bool ok = read_positions(conn, located_hits(page), positions, nullptr);
  if (own) (void)conn.execute_cached("COMMIT");
  if (!ok) positions.clear();
  return positions;
}

std::map<std::string, ChunkPosition> chunk_positions(Connection& conn, const std::string& db_path,
                                                     std::span<const SearchHit> page) {
  if (!any_located(page) || conn.in_transaction()) return chunk_positions(conn, page);
  std::map<std::string, ChunkPosition> positions;
  if (!conn.execute_cached("BEGIN")) return chunk_positions(conn, page);
  // The key and every read share the snapshot, so kept answers are those of
  // the state they are kept under.
  const std::optional<EmbeddingsChangeKey> key = read_embeddings_change_key(conn, db_path);
  std::vector<const SearchHit*> to_read;  // the located hits no kept answer covers
  std::vector<std::optional<std::optional<ChunkPosition>>> kept;
  if (key) {
    kept = PositionCache::instance().find(*key, page);
    for (std::size_t i = 0; i < page.size(); ++i)
      if (page[i].source_file && !kept[i]) to_read.push_back(&page[i]);
  } else {
    to_read = located_hits(page);
  }
  std::vector<std::pair<std::string, std::optional<ChunkPosition>>> answers;
  const bool ok = to_read.empty() || read_positions(conn, to_read, positions, key ? &answers : nullptr);
  (void)conn.execute_cached("COMMIT");
  if (!ok) return {};
  if (!key) return positions;
  // In page order, as the reads alone would set them.
  positions.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (!page[i].source_file) continue;
    const std::optional<ChunkPosition>& position = kept[i] ? *kept[i] : answers[next++].second;
    if (position) positions[page[i].chunk_id] = *position;
  }
  if (!answers.empty()) PositionCache::instance().add(*key, std::move(answers));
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
