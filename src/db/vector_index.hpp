// The vector step of the search: cosine similarity of the query's embedding
// with every stored chunk embedding, the best 40 at or above 0.35.
//
// Two implementations give the same hits:
//  - `vector_similarity_search` reads every chunk row (text and blob) and
//    sorts all candidates; it is the reference and the path used when the
//    database keeps no change counter, or while the vectors are loaded.
//  - `indexed_vector_similarity_search` scans vectors held in memory (ids,
//    vectors and a coded copy of each: one signed byte per value). A first
//    pass over the codes bounds every row's similarity; only the rows whose
//    bound could reach the threshold and the best 40 are scored exactly,
//    into a bounded top-k with the same tie order (equal similarities in row
//    order); text is read only for the kept rows.
//
// Invariants the fast path keeps so its hits are those of the reference:
//  1. Rows are taken in rowid order, the order of the reference's table scan.
//  2. Every similarity that is kept or reported is computed exactly as the
//     reference does: dot product and squared norms accumulated in float in
//     index order, then dot / sqrt(|q|^2) / sqrt(|r|^2), clamped to [-1, 1].
//     A row is skipped only when its bound from the codes (with a margin far
//     above float rounding) shows it below the threshold or below 40 rows
//     that are surely kept.
//  3. The vectors are current whenever the change key is: the
//     `embeddings_changes` row (bumped by triggers on every write to
//     `embeddings`), the schema version and the database file's identity. A
//     database without the counter or its triggers is never cached. When
//     only the counter moved, the rows named by `embeddings_change_log`
//     since the vectors were taken are read again (inside the search's read
//     transaction, so the rows of one committed write all show or none do):
//     rows that went are marked gone in the segments (of 1,024 rows) that
//     hold them, which are shared, not copied, until a quarter of one has
//     gone; new rows past the last are added to a small last segment or
//     start one; only a segment a row is written back into is rebuilt. A new
//     file, a reset or restore, a schema change or a log trimmed past the
//     vectors loads all, on the background worker: no search waits for
//     that, the searches meanwhile take the reference.
//     Rows go in rowid order whichever way the vectors were built, so
//     results do not depend on it.
//  4. When any row would make the reference fail (a column of the wrong
//     type), the reference itself is run, so the error is the same; so it is
//     when a kept row cannot be read back.
//
// Memory: the vectors as floats and bytes, 1.9 KiB per chunk of 384 dimensions.
//
// The cache is process-wide and thread-safe; loaded vectors are immutable and
// shared by concurrent searches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/search_request.hpp"
#include "db/sqlite.hpp"

namespace db {

inline constexpr std::int64_t kMinEmbeddingBlobBytes = 1536;
inline constexpr float kMinVectorSimilarity = 0.35f;
inline constexpr std::size_t kVectorHitLimit = 40;
// Squared norms at or below this count as zero (the float epsilon).
inline constexpr float kZeroSquaredNorm = 1.1920929e-7f;


// dot / sqrt(query_sq) / sqrt(row_sq), clamped to [-1, 1], all in float.
float finish_cosine(float dot, float query_sq, float row_sq);

DbResult<SearchHits> vector_similarity_search(Connection& conn, std::span<const float> query);

// What must stay the same for cached vectors to stay valid, and where the
// change log stands (which rows changed since is read from it).
struct EmbeddingsChangeKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string generation;
  std::int64_t counter = 0;
  std::int64_t schema_version = 0;
  // The last change-log entry; none when the database keeps no log.
  std::optional<std::int64_t> log_seq;
  // Whether the three triggers that keep the full-text index are in place.
  bool fts_triggers = false;
  // The log position is not part of the identity: the counter moves with it.
  bool operator==(const EmbeddingsChangeKey& o) const {
    return device == o.device && inode == o.inode && generation == o.generation && counter == o.counter &&
           schema_version == o.schema_version;
  }
};

// The key of the database behind `conn`; none when it keeps no change counter
// or lacks one of its triggers (then nothing may be cached for it).
std::optional<EmbeddingsChangeKey> read_embeddings_change_key(Connection& conn,
                                                              const std::string& db_path);

// The rows written after `from` up to `to` (two keys of one database and
// history), ascending and distinct, read from the change log on the caller's
// read transaction at `to`; none when the log cannot say (no log, one
// trimmed past `from`, keys of another history or out of order).
DbResult<std::optional<std::vector<std::int64_t>>> embeddings_rows_changed_between(Connection& conn,
                                                                                  const EmbeddingsChangeKey& from,
                                                                                  const EmbeddingsChangeKey& to);

// Whether the full-text back-fill already found nothing to do at this key,
// or at an earlier key of the same history with the full-text triggers in
// place (so every row written since went into the index as well); and the
// note that it did.
bool embeddings_fts_known_populated(const EmbeddingsChangeKey& key);
void note_embeddings_fts_populated(const EmbeddingsChangeKey& key);

// The decoded vectors of one database at one key (immutable; shared by
// concurrent searches): kept ones, or kept ones brought forward by the rows
// the change log names since, read on `conn` (the caller's read transaction
// at `key`). Null when nothing kept is reached by the log: the whole load is
// then made by the background worker (search_catch_up.hpp) of `db_path`, and
// the searches meanwhile take the reference scan.
struct VectorSnapshot;
DbResult<std::shared_ptr<const VectorSnapshot>> cached_vectors(Connection& conn, const EmbeddingsChangeKey& key,
                                                               const std::string& db_path);

// The vector step over cached vectors (the reference without any);
// `conn` reads the text of the kept rows.
DbResult<SearchHits> indexed_vector_similarity_search(Connection& conn,
                                                      std::shared_ptr<const VectorSnapshot> snapshot,
                                                      std::span<const float> query);

// The vector step of one search, its scan (when `scan`) begun on the idle
// helpers while the caller goes on with the text steps on its connection.
// `finish` takes the rest of the scan on the caller and gives the hits of
// indexed_vector_similarity_search, undated (the search dates those it
// keeps; none without a scan); with `rows_key` (the key of the caller's
// read transaction, read as committed) the kept rows' text is taken from
// and kept in the search's row cache (search_row_cache.hpp).
// `similarity_of` is a row's similarity as the scan computes it (the value
// the ranking's enrichment would compute), read from the snapshot with or
// without a scan: none when the snapshot does not hold the row. Destroyed
// unfinished, it waits for the helpers' part.
class PendingVectorSearch {
 public:
  PendingVectorSearch(std::shared_ptr<const VectorSnapshot> snapshot, std::vector<float> query, bool scan);
  ~PendingVectorSearch();
  PendingVectorSearch(const PendingVectorSearch&) = delete;
  PendingVectorSearch& operator=(const PendingVectorSearch&) = delete;
  DbResult<SearchHits> finish(Connection& conn, const EmbeddingsChangeKey* rows_key);
  std::optional<float> similarity_of(std::int64_t rowid) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Forgets every cached database (tests and the benchmark measure cold loads).
void clear_vector_index_cache();

// How the cached vectors were brought up to date since the process started:
// loads of every row, and changes followed by reading only their rows (and
// how many rows those were); of them, what the background worker did.
struct VectorIndexStats {
  std::uint64_t full_loads = 0;
  std::uint64_t followed_changes = 0;
  std::uint64_t followed_rows = 0;
  std::uint64_t background_loads = 0;
  std::uint64_t background_follows = 0;
};
VectorIndexStats vector_index_stats();
// The same for the searches of the calling thread alone (never a full load).
VectorIndexStats vector_index_stats_of_this_thread();

}  // namespace db
