#include "db/vector_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "db/embedding_blob.hpp"
#include "db/search_hit.hpp"

namespace db {
namespace {

constexpr const char* kReferenceSql =
    "SELECT chunk_id, content, source_file, created_at, embedding, rowid FROM embeddings "
    "WHERE embedding IS NOT NULL AND length(embedding) >= ?";
// The same rows as the reference, in the order of its table scan, with the
// types of the columns the reference reads as text.
constexpr const char* kLoadSql =
    "SELECT rowid, embedding, typeof(chunk_id), typeof(content), typeof(source_file), "
    "typeof(created_at) FROM embeddings WHERE embedding IS NOT NULL AND length(embedding) >= ? "
    "ORDER BY rowid";
constexpr const char* kRowSql =
    "SELECT chunk_id, content, source_file, created_at FROM embeddings WHERE rowid = ?";
constexpr const char* kKeySql =
    "SELECT c.generation, c.counter, "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_changes_ai', 'embeddings_changes_ad', 'embeddings_changes_au')), "
    "(SELECT schema_version FROM pragma_schema_version) FROM embeddings_changes c WHERE c.id = 1";

float cosine_from_roots(float dot, float query_root, float row_root) {
  return std::clamp(dot / query_root / row_root, -1.0f, 1.0f);
}

float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

struct Candidate {
  float similarity;
  std::size_t index;  // rowid order within the scan
};

// The best `limit` candidates by similarity; among equal similarities the
// one offered first ranks first (a stable sort's order).
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) { items_.reserve(limit + 1); }
  void offer(float similarity, std::size_t index) {
    if (items_.size() == limit_ && !(similarity > items_.back().similarity)) return;
    auto pos = std::upper_bound(items_.begin(), items_.end(), similarity,
                                [](float s, const Candidate& c) { return s > c.similarity; });
    items_.insert(pos, Candidate{similarity, index});
    if (items_.size() > limit_) items_.pop_back();
  }
  const std::vector<Candidate>& items() const { return items_; }

 private:
  std::size_t limit_;
  std::vector<Candidate> items_;
};

SearchHit vector_hit(std::string_view chunk_id, std::string_view content,
                     const std::optional<std::string>& source_file, std::string_view created_at, float similarity,
                     std::int64_t rowid) {
  SearchHit hit =
      enrich_chunk_search_result(chunk_id, content, source_file, created_at, "vector_similarity", rowid);
  hit.vector_similarity = static_cast<double>(similarity);
  return hit;
}

// ---- cached vectors ----

// Rows per block. A block stores its vectors dimension-major, so one pass
// over the dimensions computes the dot products of all its rows at once, each
// row's sum still taken in index order.
constexpr std::size_t kLanes = 32;
typedef float Float4 __attribute__((vector_size(16)));
constexpr std::size_t kVectorsPerBlock = kLanes / 4;

struct VectorGroup {
  std::size_t dim = 0;
  std::vector<std::int64_t> rowids;
  std::vector<float> row_roots;  // sqrt of each row's squared norm
  std::vector<float> blocks;     // [block][dim][lane]

  // Decodes the blob (dim little-endian floats) into the next free row. The
  // row is kept only when its squared norm, summed in index order, is above
  // zero; otherwise the next row overwrites it.
  void add(std::int64_t rowid, const std::uint8_t* blob) {
    std::size_t row = rowids.size();
    std::size_t lane = row % kLanes;
    if (lane == 0 && blocks.size() < (row / kLanes + 1) * dim * kLanes)
      blocks.resize((row / kLanes + 1) * dim * kLanes, 0.0f);
    float* block = blocks.data() + (row / kLanes) * dim * kLanes;
    float sq = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) {
      float x = decode_blob_float(blob + 4 * k);
      block[k * kLanes + lane] = x;
      sq += x * x;
    }
    if (!(sq > kZeroSquaredNorm)) return;  // never a candidate
    rowids.push_back(rowid);
    row_roots.push_back(std::sqrt(sq));
  }
};

Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The dot products of the query with the kLanes rows of one block. Eight
// named accumulators (not an array) so they stay in registers.
void block_dots(const float* block, const float* query, std::size_t dim, float* out) {
  static_assert(kVectorsPerBlock == 8);
  Float4 a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
  for (std::size_t k = 0; k < dim; ++k) {
    const float x = query[k];
    const Float4 q = {x, x, x, x};
    const float* row = block + k * kLanes;
    a0 += q * load4(row);
    a1 += q * load4(row + 4);
    a2 += q * load4(row + 8);
    a3 += q * load4(row + 12);
    a4 += q * load4(row + 16);
    a5 += q * load4(row + 20);
    a6 += q * load4(row + 24);
    a7 += q * load4(row + 28);
  }
  const Float4 all[kVectorsPerBlock] = {a0, a1, a2, a3, a4, a5, a6, a7};
  std::memcpy(out, all, sizeof all);
}

}  // namespace

struct VectorSnapshot {
  bool use_reference = false;  // some row would make the reference fail
  std::vector<VectorGroup> groups;

  const VectorGroup* group(std::size_t dim) const {
    for (const auto& g : groups)
      if (g.dim == dim) return &g;
    return nullptr;
  }
  VectorGroup& group_for(std::size_t dim) {
    for (auto& g : groups)
      if (g.dim == dim) return g;
    groups.push_back(VectorGroup{});
    groups.back().dim = dim;
    return groups.back();
  }
};

namespace {

DbResult<std::shared_ptr<const VectorSnapshot>> load_snapshot(Connection& conn) {
  auto snapshot = std::make_shared<VectorSnapshot>();
  auto stmt = conn.prepare(kLoadSql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, kMinEmbeddingBlobBytes); !b) return common::Err(query_error(b.error()));
  std::vector<float> values;
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto type_of = [&](int col) { return stmt->as_text(col).value_or(""); };
    std::string source_type = type_of(4);
    auto rowid = stmt->int64(0);
    if (!rowid || stmt->column_type(1) != SQLITE_BLOB || type_of(2) != "text" || type_of(3) != "text" ||
        (source_type != "text" && source_type != "null") || type_of(5) != "text") {
      // The reference would stop at this row with an error: let it.
      snapshot->use_reference = true;
      snapshot->groups.clear();
      break;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->raw(), 1));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), 1));
    if (size < 4 || size % 4 != 0) continue;  // not a whole number of floats
    snapshot->group_for(size / 4).add(*rowid, bytes);
  }
  return std::shared_ptr<const VectorSnapshot>(std::move(snapshot));
}

// The rows of the best candidates, read by rowid; none when a row has gone
// (the caller then runs the reference).
DbResult<std::optional<SearchHits>> fetch_hits(Connection& conn, const VectorGroup& group,
                                               const std::vector<Candidate>& best) {
  SearchHits hits;
  if (best.empty()) return std::optional<SearchHits>(std::move(hits));
  auto stmt = conn.prepare(kRowSql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  for (const Candidate& c : best) {
    if (auto r = stmt->reset(); !r) return common::Err(query_error(r.error()));
    if (auto b = stmt->bind(1, group.rowids[c.index]); !b) return common::Err(query_error(b.error()));
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) return std::optional<SearchHits>();
    auto chunk_id = stmt->text(0);
    auto content = stmt->text(1);
    auto source_file = stmt->text_opt(2);
    auto created_at = stmt->text(3);
    if (!chunk_id || !content || !source_file || !created_at) return std::optional<SearchHits>();
    hits.push_back(vector_hit(*chunk_id, *content, *source_file, *created_at, c.similarity, group.rowids[c.index]));
  }
  return std::optional<SearchHits>(std::move(hits));
}

// ---- the process-wide cache ----

struct CacheEntry {
  EmbeddingsChangeKey key;
  bool fts_populated = false;
  std::shared_ptr<const VectorSnapshot> vectors;
  std::uint64_t last_use = 0;
};

// A few databases at most: the program has one; tests and tools open more.
constexpr std::size_t kCachedDatabases = 4;

class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  bool fts_populated(const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    const CacheEntry* e = find(key);
    return e && e->key == key && e->fts_populated;
  }

  void note_fts_populated(const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    entry(key).fts_populated = true;
  }

  DbResult<std::shared_ptr<const VectorSnapshot>> vectors(Connection& conn, const EmbeddingsChangeKey& key) {
    // Loading under the lock keeps concurrent searches from loading twice.
    std::lock_guard lock(mu_);
    CacheEntry& e = entry(key);
    if (!e.vectors) {
      TRY_ASSIGN(e.vectors, load_snapshot(conn));
    }
    return e.vectors;
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  CacheEntry* find(const EmbeddingsChangeKey& key) {
    for (auto& e : entries_)
      if (e.key.device == key.device && e.key.inode == key.inode) return &e;
    return nullptr;
  }

  // The entry of the key's database file, emptied when the key has moved.
  CacheEntry& entry(const EmbeddingsChangeKey& key) {
    CacheEntry* e = find(key);
    if (!e) {
      if (entries_.size() >= kCachedDatabases) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
        entries_.erase(oldest);
      }
      entries_.emplace_back();
      e = &entries_.back();
      e->key = key;
    } else if (!(e->key == key)) {
      *e = CacheEntry{};
      e->key = key;
    }
    e->last_use = ++clock_;
    return *e;
  }

  std::mutex mu_;
  std::vector<CacheEntry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace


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
    TRY_ASSIGN(std::string chunk_id, stmt->text(0).map_err(query_error));
    TRY_ASSIGN(std::string content, stmt->text(1).map_err(query_error));
    TRY_ASSIGN(std::optional<std::string> source_file, stmt->text_opt(2).map_err(query_error));
    TRY_ASSIGN(std::string created_at, stmt->text(3).map_err(query_error));
    TRY_ASSIGN(std::vector<std::uint8_t> blob, stmt->blob(4).map_err(query_error));
    TRY_ASSIGN(std::int64_t rowid, stmt->int64(5).map_err(query_error));
    auto row = blob_to_f32_vec(blob);
    if (!row || query.empty() || row->size() != query.size()) continue;
    float dot = 0.0f, query_sq = 0.0f, row_sq = 0.0f;
    for (std::size_t k = 0; k < query.size(); ++k) {
      dot += query[k] * (*row)[k];
      query_sq += query[k] * query[k];
      row_sq += (*row)[k] * (*row)[k];
    }
    if (!(query_sq > kZeroSquaredNorm) || !(row_sq > kZeroSquaredNorm)) continue;
    float similarity = finish_cosine(dot, query_sq, row_sq);
    if (similarity >= kMinVectorSimilarity)
      candidates.push_back(Row{similarity, std::move(chunk_id), std::move(content), std::move(source_file),
                               std::move(created_at), rowid});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Row& a, const Row& b) { return a.similarity > b.similarity; });
  if (candidates.size() > kVectorHitLimit) candidates.resize(kVectorHitLimit);
  SearchHits hits;
  for (const Row& c : candidates)
    hits.push_back(vector_hit(c.chunk_id, c.content, c.source_file, c.created_at, c.similarity, c.rowid));
  return hits;
}

std::optional<EmbeddingsChangeKey> read_embeddings_change_key(Connection& conn, const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return std::nullopt;
  auto stmt = conn.prepare(kKeySql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto generation = stmt->text(0);
  auto counter = stmt->int64(1);
  auto triggers = stmt->int64(2);
  auto schema_version = stmt->int64(3);
  if (!generation || !counter || !triggers || !schema_version || *triggers != 3) return std::nullopt;
  return EmbeddingsChangeKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             *generation, *counter, *schema_version};
}

bool embeddings_fts_known_populated(const EmbeddingsChangeKey& key) {
  return Registry::instance().fts_populated(key);
}

void note_embeddings_fts_populated(const EmbeddingsChangeKey& key) {
  Registry::instance().note_fts_populated(key);
}

DbResult<std::shared_ptr<const VectorSnapshot>> cached_vectors(Connection& conn, const EmbeddingsChangeKey& key) {
  return Registry::instance().vectors(conn, key);
}

DbResult<SearchHits> indexed_vector_similarity_search(Connection& conn, const VectorSnapshot& snapshot,
                                                      std::span<const float> query) {
  if (snapshot.use_reference) return vector_similarity_search(conn, query);
  const VectorGroup* group = query.empty() ? nullptr : snapshot.group(query.size());
  float query_sq = squared_norm(query);
  if (!group || !(query_sq > kZeroSquaredNorm)) return SearchHits{};

  const float query_root = std::sqrt(query_sq);
  const std::size_t dim = group->dim;
  const std::size_t rows = group->rowids.size();
  TopK best(kVectorHitLimit);
  float dots[kLanes];
  for (std::size_t first = 0; first < rows; first += kLanes) {
    block_dots(group->blocks.data() + (first / kLanes) * dim * kLanes, query.data(), dim, dots);
    std::size_t lanes = std::min(kLanes, rows - first);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      float similarity = cosine_from_roots(dots[lane], query_root, group->row_roots[first + lane]);
      if (similarity >= kMinVectorSimilarity) best.offer(similarity, first + lane);
    }
  }
  TRY_ASSIGN(std::optional<SearchHits> hits, fetch_hits(conn, *group, best.items()));
  if (!hits) return vector_similarity_search(conn, query);
  return std::move(*hits);
}

std::optional<float> cached_row_similarity(const VectorSnapshot& snapshot, std::int64_t rowid,
                                           std::span<const float> query) {
  const VectorGroup* group = query.empty() ? nullptr : snapshot.group(query.size());
  if (!group) return std::nullopt;
  auto it = std::lower_bound(group->rowids.begin(), group->rowids.end(), rowid);
  if (it == group->rowids.end() || *it != rowid) return std::nullopt;
  std::size_t row = static_cast<std::size_t>(it - group->rowids.begin());
  const float* block = group->blocks.data() + (row / kLanes) * group->dim * kLanes;
  const std::size_t lane = row % kLanes;
  float dot = 0.0f;
  for (std::size_t k = 0; k < group->dim; ++k) dot += query[k] * block[k * kLanes + lane];
  float query_sq = squared_norm(query);
  // The row's own norm is above zero, or it would not be held.
  if (!(query_sq > kZeroSquaredNorm)) return 0.0f;
  return cosine_from_roots(dot, std::sqrt(query_sq), group->row_roots[row]);
}

void clear_vector_index_cache() { Registry::instance().clear(); }

}  // namespace db
