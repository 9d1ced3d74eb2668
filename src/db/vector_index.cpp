/*
 * Ranks stored embeddings against a query by cosine similarity, either straight from SQL blobs or
 * from an in-memory snapshot whose best rows then have their text read by rowid. The snapshot path
 * is split: the constructor settles the query's norm and group and may start the first pass on
 * helpers, and finish completes the scan, ranks and fetches text. Finish falls back to the SQL
 * scan when there is no usable snapshot or a ranked row cannot be read back.
 */
#include "db/vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "db/embedding_blob.hpp"
#include "db/search_hit.hpp"
#include "db/search_row_cache.hpp"
#include "db/search_spread.hpp"
#include "db/vector_coded_scan.hpp"
#include "db/vector_segments.hpp"
#include "db/vector_top_k.hpp"

namespace db {
namespace {

using vector_detail::Candidate;
using vector_detail::CodedScan;
using vector_detail::code_query;
using vector_detail::cosine_from_roots;
using vector_detail::exact_scan;
using vector_detail::Segment;
using vector_detail::SegmentView;
using vector_detail::squared_norm;
using vector_detail::TopK;
using vector_detail::VectorGroup;

// Columns are read by position, 0 to 5, in vector_similarity_search, so their order matters. There
// is no ORDER BY: equal similarities keep the order in which the table scan yields rows.
constexpr const char* kReferenceSql =
    "SELECT chunk_id, content, source_file, created_at, embedding, rowid FROM embeddings "
    "WHERE embedding IS NOT NULL AND length(embedding) >= ?";
constexpr const char* kRowSql =
    "SELECT chunk_id, content, source_file, created_at FROM embeddings WHERE rowid = ?";

SearchHit vector_hit(std::string_view chunk_id, std::string_view content,
                     const std::optional<std::string>& source_file, std::string_view created_at, float similarity,
                     std::int64_t rowid) {
  SearchHit hit = undated_search_hit(chunk_id, content, source_file, created_at, "vector_similarity", rowid);
  hit.vector_similarity = static_cast<double>(similarity);
  return hit;
}

// The rows of the best candidates, read by rowid; none when a row has gone
// (the caller then runs the reference).
// Rows kept at `rows_key` (when given) are taken from memory, and rows read
// are kept.
DbResult<std::optional<SearchHits>> fetch_hits(Connection& conn, const std::vector<Candidate>& best,
                                               const EmbeddingsChangeKey* rows_key) {
  SearchHits hits;
  // An empty list is a valid answer and differs from an empty optional, which sends the caller to
  // the reference scan.
  if (best.empty()) return std::optional<SearchHits>(std::move(hits));
  std::optional<Statement> stmt;  // prepared when a row is not kept
  std::vector<std::shared_ptr<const CachedChunkRow>> kept;
  if (rows_key) {
    std::vector<std::int64_t> rowids;
    for (const Candidate& c : best) rowids.push_back(c.rowid);
    kept = cached_chunk_rows(*rows_key, rowids);
  }
  // Going through best in order keeps the hits in rank order, and kept, filled from the same
  // order, shares its index.
  for (std::size_t at = 0; at < best.size(); ++at) {
    const Candidate& c = best[at];
    if (rows_key && kept[at]) {
      hits.push_back(cached_row_hit(*kept[at], "vector_similarity", c.rowid));
      // The similarity belongs to this query, so it comes from the candidate, never from the
      // cached row.
      hits.back().vector_similarity = static_cast<double>(c.similarity);
      continue;
    }
    if (!stmt) {
      auto prepared = conn.prepare(kRowSql);
      if (!prepared) return common::Err(query_error(prepared.error()));
      stmt = std::move(*prepared);
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the bind on each turn.
    if (auto r = stmt->reset(); !r) return common::Err(query_error(r.error()));
    if (auto b = stmt->bind(1, c.rowid); !b) return common::Err(query_error(b.error()));
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) return std::optional<SearchHits>();
    auto chunk_id = stmt->text(0);
    auto content = stmt->text(1);
    auto source_file = stmt->text_opt(2);
    auto created_at = stmt->text(3);
    // A column that cannot be read gives none, not an error, so that the reference scan reports
    // the failure itself. A null source_file is no failure: only the outer result is tested here.
    if (!chunk_id || !content || !source_file || !created_at) return std::optional<SearchHits>();
    CachedChunkRow read = cached_row_of(std::move(*chunk_id), std::move(*content), std::move(*source_file),
                                        std::move(*created_at));
    hits.push_back(cached_row_hit(read, "vector_similarity", c.rowid));
    hits.back().vector_similarity = static_cast<double>(c.similarity);
    if (rows_key) remember_chunk_row(*rows_key, c.rowid, std::move(read));
  }
  return std::optional<SearchHits>(std::move(hits));
}

}  // namespace

// For example, dot 3 with squared norms 4 and 9 gives 3 / 2 / 3 = 0.5. Sharing cosine_from_roots
// with similarity_of, which passes stored roots, keeps the two results alike.
float finish_cosine(float dot, float query_sq, float row_sq) {
  return cosine_from_roots(dot, std::sqrt(query_sq), std::sqrt(row_sq));
}

DbResult<SearchHits> vector_similarity_search(Connection& conn, std::span<const float> query) {
  struct Row {
    float similarity;
    std::string chunk_id, content;
    std::optional<std::string> source_file;
    std::string created_at;
    std::int64_t rowid;
  };
  std::vector<Row> candidates;
  auto stmt = conn.prepare(kReferenceSql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, kMinEmbeddingBlobBytes); !b) return common::Err(query_error(b.error()));
  while (true) {
    auto step = stmt->step();
    if (!step) return common::Err(query_error(step.error()));
    if (!*step) break;
    // All columns are read before the vector is judged, so a read that fails ends the search even
    // for a row that would not have ranked.
    TRY_ASSIGN(std::string chunk_id, stmt->text(0).map_err(query_error));
    TRY_ASSIGN(std::string content, stmt->text(1).map_err(query_error));
    TRY_ASSIGN(std::optional<std::string> source_file, stmt->text_opt(2).map_err(query_error));
    TRY_ASSIGN(std::string created_at, stmt->text(3).map_err(query_error));
    TRY_ASSIGN(std::vector<std::uint8_t> blob, stmt->blob(4).map_err(query_error));
    TRY_ASSIGN(std::int64_t rowid, stmt->int64(5).map_err(query_error));
    auto row = blob_to_f32_vec(blob);
    // Blobs that do not decode or differ in length from the query are passed over. An empty query
    // matches nothing, yet the rows are still read, so their errors still show.
    if (!row || query.empty() || row->size() != query.size()) continue;
    // Float addition depends on order and width; summing in double or in another order could
    // change the last bits, and with them ties or the threshold test.
    float dot = 0.0f, query_sq = 0.0f, row_sq = 0.0f;
    for (std::size_t k = 0; k < query.size(); ++k) {
      dot += query[k] * (*row)[k];
      query_sq += query[k] * query[k];
      row_sq += (*row)[k] * (*row)[k];
    }
    // Written as a negated comparison so that a NaN norm is skipped as well.
    if (!(query_sq > kZeroSquaredNorm) || !(row_sq > kZeroSquaredNorm)) continue;
    float similarity = finish_cosine(dot, query_sq, row_sq);
    if (similarity >= kMinVectorSimilarity)
      candidates.push_back(Row{similarity, std::move(chunk_id), std::move(content), std::move(source_file),
                               std::move(created_at), rowid});
  }
  // Stability decides ties: rows 7 and 9 at 0.8 and row 12 at 0.9 come out as 12, 7, 9.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Row& a, const Row& b) { return a.similarity > b.similarity; });
  if (candidates.size() > kVectorHitLimit) candidates.resize(kVectorHitLimit);
  SearchHits hits;
  for (const Row& c : candidates)
    hits.push_back(vector_hit(c.chunk_id, c.content, c.source_file, c.created_at, c.similarity, c.rowid));
  // Dating comes after the cut, so at most 40 hits are dated.
  date_search_hits(hits);
  return hits;
}

// Member order matters, as destruction runs backwards: work uses scan, scan refers to query and to
// the group, and group points into snapshot. Living on the heap, the state keeps its address while
// helpers use it.
struct PendingVectorSearch::State {
  std::shared_ptr<const VectorSnapshot> snapshot;
  std::vector<float> query;
  bool scanning = false;
  const VectorGroup* group = nullptr;  // none: no hits of its own
  float query_root = 0.0f;
  std::optional<CodedScan> scan;
  std::optional<SpreadWork> work;  // the first pass, begun on the helpers
};

PendingVectorSearch::PendingVectorSearch(std::shared_ptr<const VectorSnapshot> snapshot, std::vector<float> query,
                                         bool scan)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.snapshot = std::move(snapshot);
  st.query = std::move(query);
  st.scanning = scan;
  if (!st.snapshot || st.snapshot->use_reference || st.query.empty()) return;
  const float query_sq = squared_norm(st.query);
  if (!(query_sq > kZeroSquaredNorm)) return;
  // The group is found even when no scan is wanted, because similarity_of needs it and query_root.
  st.group = st.snapshot->group(st.query.size());
  if (!st.group) return;
  st.query_root = std::sqrt(query_sq);
  if (!scan) return;
  // A query that cannot be coded leaves scan empty, and finish then scores every row exactly.
  if (auto codes = code_query(st.query, st.query_root)) {
    // The scan keeps a span over the query, so it must be given st.query, which lives as long as
    // the scan, and not the moved-from parameter.
    st.scan.emplace(*st.group, st.query, st.query_root, std::move(*codes));
    if (st.scan->worth_spreading())
      st.work.emplace(st.scan->tasks(), [scan = &*st.scan](std::size_t s) { scan->first_pass(s); }, true);
  }
}

PendingVectorSearch::~PendingVectorSearch() = default;  // the work, declared last, is joined first

DbResult<SearchHits> PendingVectorSearch::finish(Connection& conn, const EmbeddingsChangeKey* rows_key) {
  State& st = *state_;
  if (!st.scanning) return SearchHits{};
  // This test must precede the group test: without a usable snapshot group is null too, and the
  // search would return no hits instead of running the reference.
  if (!st.snapshot || st.snapshot->use_reference) return vector_similarity_search(conn, st.query);
  if (!st.group) return SearchHits{};
  TopK best(kVectorHitLimit);
  if (st.scan) {
    if (st.work) {
      // The later passes need the findings of every segment, so the helpers are joined before
      // scan->finish.
      st.work->join();
    } else {
      for (std::size_t s = 0; s < st.scan->tasks(); ++s) st.scan->first_pass(s);
    }
    st.scan->finish(best);
  } else {
    exact_scan(*st.group, st.query, st.query_root, best);
  }
  TRY_ASSIGN(std::optional<SearchHits> hits, fetch_hits(conn, best.items(), rows_key));
  if (!hits) return vector_similarity_search(conn, st.query);
  return std::move(*hits);
}

DbResult<SearchHits> indexed_vector_similarity_search(Connection& conn,
                                                      std::shared_ptr<const VectorSnapshot> snapshot,
                                                      std::span<const float> query) {
  // The search takes its own copy of the query, and the null key below means that text is read
  // from the database, not from the row cache.
  PendingVectorSearch search(std::move(snapshot), std::vector<float>(query.begin(), query.end()), true);
  TRY_ASSIGN(SearchHits hits, search.finish(conn, nullptr));
  date_search_hits(hits);
  return hits;
}

std::optional<float> PendingVectorSearch::similarity_of(std::int64_t rowid) const {
  const State& st = *state_;
  if (!st.group) return std::nullopt;
  const std::vector<SegmentView>& segments = st.group->segments;
  // Finds the first segment whose last rowid is not below the one sought: with segments ending at
  // 1050 and 2100, rowid 1060 skips the first and lands in the second. This needs non-empty
  // segments in ascending rowid order.
  auto view = std::lower_bound(segments.begin(), segments.end(), rowid, [](const SegmentView& v, std::int64_t id) {
    return v.segment->rowids.back() < id;
  });
  if (view == segments.end()) return std::nullopt;
  const Segment& segment = *view->segment;
  auto at = std::lower_bound(segment.rowids.begin(), segment.rowids.end(), rowid);
  // The rowid may fall in a gap within or before the segment, so the match must be exact.
  if (at == segment.rowids.end() || *at != rowid) return std::nullopt;
  const auto row = static_cast<std::size_t>(at - segment.rowids.begin());
  // A removed row can still be listed in its segment; the view knows which rows are live.
  if (!view->live(row)) return std::nullopt;
  // No threshold is applied, so the value may be below 0.35.
  return cosine_from_roots(segment.exact_dot(row, st.query.data()), st.query_root, segment.row_roots[row]);
}

}  // namespace db
