#include "db/vector_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include <immintrin.h>
#include <sqlite3.h>

#include "db/embedding_blob.hpp"
#include "db/search_hit.hpp"
#include "db/search_row_cache.hpp"
#include "db/search_spread.hpp"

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
// One row of the load, by rowid: the rows a change touched.
constexpr const char* kChangedRowSql =
    "SELECT embedding, typeof(chunk_id), typeof(content), typeof(source_file), typeof(created_at) "
    "FROM embeddings WHERE rowid = ? AND embedding IS NOT NULL AND length(embedding) >= ?";
// The oldest entry kept (min() alone is one step down the key; with max()
// beside it, a scan of the whole log).
constexpr const char* kLogSpanSql = "SELECT min(seq) FROM embeddings_change_log";
constexpr const char* kChangedRowidsSql =
    "SELECT DISTINCT row_id FROM embeddings_change_log WHERE seq > ? AND seq <= ? ORDER BY row_id";
constexpr const char* kKeySql =
    "SELECT c.generation, c.counter, "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_changes_ai', 'embeddings_changes_ad', 'embeddings_changes_au')), "
    "(SELECT schema_version FROM pragma_schema_version), "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_change_log_ai', 'embeddings_change_log_ad', 'embeddings_change_log_au')), "
    "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
    "('embeddings_ai', 'embeddings_ad', 'embeddings_au')) "
    "FROM embeddings_changes c WHERE c.id = 1";
constexpr const char* kLogHeadSql = "SELECT max(seq) FROM embeddings_change_log";
// The key's values and the log's head at once, for a database whose
// triggers are known (see TriggerFacts).
constexpr const char* kQuickKeySql =
    "SELECT c.generation, c.counter, (SELECT schema_version FROM pragma_schema_version), "
    "(SELECT max(seq) FROM embeddings_change_log) FROM embeddings_changes c WHERE c.id = 1";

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
  std::int64_t rowid;  // offered in rowid order
};

// The best `limit` candidates by similarity; among equal similarities the
// one offered first ranks first (a stable sort's order).
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) { items_.reserve(limit + 1); }
  void offer(float similarity, std::int64_t rowid) {
    if (items_.size() == limit_ && !(similarity > items_.back().similarity)) return;
    auto pos = std::upper_bound(items_.begin(), items_.end(), similarity,
                                [](float s, const Candidate& c) { return s > c.similarity; });
    items_.insert(pos, Candidate{similarity, rowid});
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
  SearchHit hit = undated_search_hit(chunk_id, content, source_file, created_at, "vector_similarity", rowid);
  hit.vector_similarity = static_cast<double>(similarity);
  return hit;
}

// ---- cached vectors ----

// Bytes of a row's coarse codes: 32 per 64 dimensions or part of them.
constexpr std::size_t coarse_row_bytes(std::size_t dim) { return (dim + 63) / 64 * 32; }

// Rows per segment. A change copies no segment it only takes rows from
// (their rows are marked gone until a quarter of the segment is) and none
// that its new rows merely follow (they start a segment of their own once
// the last one holds kTailRows), so the cost of keeping the vectors current
// follows the size of the change, not of the index.
constexpr std::size_t kSegmentRows = 1024;
constexpr std::size_t kTailRows = 128;

// Consecutive rows (by rowid) of one dimension; immutable once published,
// shared by every snapshot that has not changed it.
struct Segment {
  std::size_t dim = 0;
  std::vector<std::int64_t> rowids;  // ascending
  std::vector<float> row_roots;      // sqrt of each row's squared norm
  std::vector<float> values;         // [row][dim]
  // The first pass's view of each row: [row][dim] small integers; the value
  // of one step over the row's norm; and an upper bound of
  // |row - step * codes| over the norm (infinite: always scored exactly).
  std::vector<std::int8_t> codes;
  std::vector<float> code_ratios;
  std::vector<float> code_spreads;
  // A coarser look before that one, at half its bytes: each value over a
  // step of the largest magnitude / 7, rounded, plus 8, four bits each, two
  // to a byte (coarse_row_bytes); its ratio and spread as above; and the sum
  // of the finite spreads, which tells whether the look is worth taking.
  std::vector<std::uint8_t> coarse;
  std::vector<float> coarse_ratios;
  std::vector<float> coarse_spreads;
  double coarse_spread_sum = 0.0;
  // How many more searches take the finer look at once: set when the coarse
  // look kept too many rows, since the next queries mostly fall in the same
  // region of the vectors (a hint only: either look finds the same rows).
  mutable std::atomic<std::uint8_t> coarse_skips{0};

  explicit Segment(std::size_t d) : dim(d) {}

  float* next_row() {
    const std::size_t row = rowids.size();
    if (values.size() < (row + 1) * dim) values.resize((row + 1) * dim, 0.0f);
    return values.data() + row * dim;
  }

  // Decodes the blob (dim little-endian floats) into the next free row. The
  // row is kept only when its squared norm, summed in index order, is above
  // zero; otherwise the next row overwrites it.
  void add(std::int64_t rowid, const std::uint8_t* blob) {
    float* out = next_row();
    float sq = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) {
      float x = decode_blob_float(blob + 4 * k);
      out[k] = x;
      sq += x * x;
    }
    if (!(sq > kZeroSquaredNorm)) return;  // never a candidate
    rowids.push_back(rowid);
    row_roots.push_back(std::sqrt(sq));
    add_codes(out);
  }

  // The row's codes for the first pass: each value over one step (the
  // largest magnitude / 127), rounded; and how far the coded row lies from
  // the row. A row with a value that is not finite gets an infinite
  // distance, so it is always scored exactly.
  void add_codes(const float* row) {
    const std::size_t at = codes.size();
    codes.resize(at + dim, 0);
    float largest = 0.0f;
    bool finite = std::isfinite(row_roots.back());
    for (std::size_t k = 0; k < dim; ++k) {
      const float x = row[k];
      if (!std::isfinite(x)) finite = false;
      largest = std::max(largest, std::fabs(x));
    }
    if (!finite || !(largest > 0.0f)) {
      code_ratios.push_back(0.0f);
      code_spreads.push_back(std::numeric_limits<float>::infinity());
      coarse.resize(coarse.size() + coarse_row_bytes(dim), 0x88);
      coarse_ratios.push_back(0.0f);
      coarse_spreads.push_back(std::numeric_limits<float>::infinity());
      coarse_spread_sum += 1.0;
      return;
    }
    add_coarse(row, largest);
    const float step = largest / 127.0f;
    double error_sq = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
      const float x = row[k];
      const long code = std::clamp(std::lrint(x / step), -127L, 127L);
      codes[at + k] = static_cast<std::int8_t>(code);
      const double diff = static_cast<double>(x) - static_cast<double>(step) * static_cast<double>(code);
      error_sq += diff * diff;
    }
    const double root = row_roots.back();
    const double spread = std::sqrt(error_sq) / root * (1.0 + 1e-6);
    const double ratio = static_cast<double>(step) / root;
    const bool usable = std::isfinite(spread) && std::isfinite(ratio);
    code_ratios.push_back(usable ? static_cast<float>(ratio) : 0.0f);
    code_spreads.push_back(usable ? static_cast<float>(spread) * (1.0f + 1e-6f)
                                  : std::numeric_limits<float>::infinity());
  }

  // The coarse codes of a row of finite values, `largest` its largest
  // magnitude (above zero). Values sit at dimension 64b + j (low four bits)
  // and 64b + 32 + j (high four bits) of byte j of block b; missing
  // dimensions at the end code 0.
  void add_coarse(const float* row, float largest) {
    const std::size_t at = coarse.size();
    coarse.resize(at + coarse_row_bytes(dim), 0x88);
    const float step = largest / 7.0f;
    double error_sq = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
      const float x = row[k];
      const long code = std::clamp(std::lrint(x / step), -7L, 7L);
      const std::size_t byte = at + k / 64 * 32 + k % 32;
      const auto nibble = static_cast<std::uint8_t>(code + 8);
      coarse[byte] = k % 64 < 32 ? static_cast<std::uint8_t>((coarse[byte] & 0xF0) | nibble)
                                 : static_cast<std::uint8_t>((coarse[byte] & 0x0F) | (nibble << 4));
      const double diff = static_cast<double>(x) - static_cast<double>(step) * static_cast<double>(code);
      error_sq += diff * diff;
    }
    const double root = row_roots.back();
    const double spread = std::sqrt(error_sq) / root * (1.0 + 1e-6);
    const double ratio = static_cast<double>(step) / root;
    const bool usable = std::isfinite(spread) && std::isfinite(ratio);
    coarse_ratios.push_back(usable ? static_cast<float>(ratio) : 0.0f);
    coarse_spreads.push_back(usable ? static_cast<float>(spread) * (1.0f + 1e-6f)
                                    : std::numeric_limits<float>::infinity());
    coarse_spread_sum += usable ? spread : 1.0;
  }

  // Row `row` of `from`, as it is (values and root are never recomputed).
  void copy_row(const Segment& from, std::size_t row) {
    float* out = next_row();
    const float* in = from.values.data() + row * dim;
    std::copy(in, in + dim, out);
    rowids.push_back(from.rowids[row]);
    row_roots.push_back(from.row_roots[row]);
    codes.insert(codes.end(), from.codes.begin() + static_cast<std::ptrdiff_t>(row * dim),
                 from.codes.begin() + static_cast<std::ptrdiff_t>((row + 1) * dim));
    code_ratios.push_back(from.code_ratios[row]);
    code_spreads.push_back(from.code_spreads[row]);
    const std::size_t width = coarse_row_bytes(dim);
    coarse.insert(coarse.end(), from.coarse.begin() + static_cast<std::ptrdiff_t>(row * width),
                  from.coarse.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    coarse_ratios.push_back(from.coarse_ratios[row]);
    coarse_spreads.push_back(from.coarse_spreads[row]);
    const float spread = from.coarse_spreads[row];
    coarse_spread_sum += std::isfinite(spread) ? static_cast<double>(spread) : 1.0;
  }

  // The row's dot product with the query, in float, in index order.
  float exact_dot(std::size_t row, const float* query) const {
    const float* in = values.data() + row * dim;
    float dot = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) dot += query[k] * in[k];
    return dot;
  }

  std::size_t size() const { return rowids.size(); }
};

using SegmentPtr = std::shared_ptr<const Segment>;

// A segment as one snapshot sees it: the rows since deleted (or rewritten)
// are marked gone, and passed over by every scan. A gone row id is never
// back in the table at the snapshot's key: a row written again in the
// segment's range rebuilds the segment.
struct SegmentView {
  SegmentPtr segment;
  std::shared_ptr<const std::vector<std::uint8_t>> gone;  // one byte per row; none: every row is live
  std::size_t gone_rows = 0;

  bool live(std::size_t row) const { return !gone || (*gone)[row] == 0; }
  std::size_t live_rows() const { return segment->size() - gone_rows; }
};

struct VectorGroup {
  std::size_t dim = 0;
  // Ascending, non-overlapping rowid ranges (over all of a segment's rows,
  // gone or not), none without a live row.
  std::vector<SegmentView> segments;

  std::size_t live_rows() const {
    std::size_t rows = 0;
    for (const SegmentView& view : segments) rows += view.live_rows();
    return rows;
  }
};

// The first pass: the integer dot product of each row's codes with the
// query's. Codes lie in [-127, 127], so a product is at most 127 * 127 and a
// row's sum fits 32 bits up to kMaxCodedDim dimensions (beyond that every
// row is scored exactly).
constexpr std::size_t kMaxCodedDim = (std::size_t{1} << 31) / (127 * 127) - 1;

// One 32-byte step of a row: |q| * (r with q's sign) = q * r per byte; each
// pair of products sums to at most 2 * 127 * 127, inside the 16 bits that
// maddubs keeps, and madd with ones widens the pairs to 32 bits.
__attribute__((target("avx2"))) inline __m256i code_step(__m256i sum, __m256i query_magnitude, __m256i query,
                                                         const std::int8_t* row) {
  const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i pairs = _mm256_maddubs_epi16(query_magnitude, _mm256_sign_epi8(r, query));
  return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

// Four rows at a time, sharing the query's loads; the rest one by one.
__attribute__((target("avx2"))) void code_dots_avx2(const std::int8_t* codes, std::size_t rows, std::size_t dim,
                                                    const std::int8_t* query, std::int32_t* out) {
  const std::size_t whole = dim / 32 * 32;
  auto tail = [&](const std::int8_t* row, std::int32_t total) {
    for (std::size_t k = whole; k < dim; ++k) total += static_cast<std::int32_t>(row[k]) * query[k];
    return total;
  };
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const std::int8_t* row = codes + r * dim;
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t k = 0; k < whole; k += 32) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + k));
      const __m256i magnitude = _mm256_abs_epi8(q);
      s0 = code_step(s0, magnitude, q, row + k);
      s1 = code_step(s1, magnitude, q, row + dim + k);
      s2 = code_step(s2, magnitude, q, row + 2 * dim + k);
      s3 = code_step(s3, magnitude, q, row + 3 * dim + k);
    }
    // Per half: [row 0, row 1, row 2, row 3] partial sums; then both halves.
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    alignas(16) std::int32_t totals[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(totals),
                    _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
    for (std::size_t j = 0; j < 4; ++j) out[r + j] = tail(row + j * dim, totals[j]);
  }
  for (; r < rows; ++r) {
    const std::int8_t* row = codes + r * dim;
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t k = 0; k < whole; k += 32) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + k));
      sum = code_step(sum, _mm256_abs_epi8(q), q, row + k);
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    out[r] = tail(row, _mm_cvtsi128_si32(half));
  }
}

// One 32-byte block of a row: its 64 four-bit values times the query's 64
// codes, the pairs of products added (at most 4 * 15 * 127 a lane) and
// widened to 32 bits.
__attribute__((target("avx2"))) inline __m256i coarse_step(__m256i sum, __m256i q_low, __m256i q_high,
                                                           const std::uint8_t* at) {
  const __m256i low_bits = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i low = _mm256_and_si256(v, low_bits);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_bits);
  const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(low, q_low), _mm256_maddubs_epi16(high, q_high));
  return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

// The coarse pass: per row, the sum over its dimensions of the four-bit
// value (code + 8) times the query's code, `query` padded with zeros to the
// row's blocks. Each pair of products is at most 2 * 15 * 127, inside the 16
// bits maddubs keeps.
__attribute__((target("avx2"))) void coarse_dots_avx2(const std::uint8_t* coarse, std::size_t rows,
                                                      std::size_t blocks, const std::int8_t* query,
                                                      std::int32_t* out) {
  const std::size_t width = blocks * 32;
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const std::uint8_t* row = coarse + r * width;
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const __m256i q_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 64 * b));
      const __m256i q_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 64 * b + 32));
      s0 = coarse_step(s0, q_low, q_high, row + 32 * b);
      s1 = coarse_step(s1, q_low, q_high, row + width + 32 * b);
      s2 = coarse_step(s2, q_low, q_high, row + 2 * width + 32 * b);
      s3 = coarse_step(s3, q_low, q_high, row + 3 * width + 32 * b);
    }
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r),
                     _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
  }
  for (; r < rows; ++r) {
    const std::uint8_t* row = coarse + r * width;
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t b = 0; b < blocks; ++b)
      sum = coarse_step(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 64 * b)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 64 * b + 32)), row + 32 * b);
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    out[r] = _mm_cvtsi128_si32(half);
  }
}

void coarse_dots_portable(const std::uint8_t* coarse, std::size_t rows, std::size_t blocks, const std::int8_t* query,
                          std::int32_t* out) {
  const std::size_t width = blocks * 32;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = coarse + r * width;
    std::int32_t total = 0;
    for (std::size_t b = 0; b < blocks; ++b)
      for (std::size_t j = 0; j < 32; ++j) {
        const std::uint8_t byte = row[32 * b + j];
        total += static_cast<std::int32_t>(byte & 0x0F) * query[64 * b + j] +
                 static_cast<std::int32_t>(byte >> 4) * query[64 * b + 32 + j];
      }
    out[r] = total;
  }
}

void coarse_dots(const std::uint8_t* coarse, std::size_t rows, std::size_t blocks, const std::int8_t* query,
                 std::int32_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    coarse_dots_avx2(coarse, rows, blocks, query, out);
  else
    coarse_dots_portable(coarse, rows, blocks, query, out);
}

void code_dots_portable(const std::int8_t* codes, std::size_t rows, std::size_t dim, const std::int8_t* query,
                        std::int32_t* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const std::int8_t* row = codes + r * dim;
    std::int32_t total = 0;
    for (std::size_t k = 0; k < dim; ++k) total += static_cast<std::int32_t>(row[k]) * query[k];
    out[r] = total;
  }
}

void code_dots(const std::int8_t* codes, std::size_t rows, std::size_t dim, const std::int8_t* query,
               std::int32_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    code_dots_avx2(codes, rows, dim, query, out);
  else
    code_dots_portable(codes, rows, dim, query, out);
}

}  // namespace

struct VectorSnapshot {
  bool use_reference = false;  // some row would make the reference fail
  std::vector<VectorGroup> groups;
  // Where in the database's history these vectors stand.
  std::int64_t counter = 0;
  std::optional<std::int64_t> log_seq;

  const VectorGroup* group(std::size_t dim) const {
    for (const auto& g : groups)
      if (g.dim == dim) return &g;
    return nullptr;
  }
};

namespace {

// The column types the reference reads as text; false when a row would make
// the reference fail.
bool readable_row(const Statement& stmt, int first) {
  auto type_of = [&](int col) { return stmt.as_text(col).value_or(""); };
  const std::string source_type = type_of(first + 2);
  return type_of(first) == "text" && type_of(first + 1) == "text" &&
         (source_type == "text" || source_type == "null") && type_of(first + 3) == "text";
}

// Fills segments of at most kSegmentRows rows, one dimension.
class SegmentWriter {
 public:
  explicit SegmentWriter(std::size_t dim) : dim_(dim) {}
  void add(std::int64_t rowid, const std::uint8_t* blob) {
    current().add(rowid, blob);
    close_if_full();
  }
  void copy_row(const Segment& from, std::size_t row) {
    current().copy_row(from, row);
    close_if_full();
  }
  // Appends the segments written, in order.
  void finish(std::vector<SegmentView>& out) {
    for (auto& s : done_) out.push_back(SegmentView{std::move(s), nullptr, 0});
    done_.clear();
    if (open_ && open_->size() > 0) out.push_back(SegmentView{std::move(open_), nullptr, 0});
    open_.reset();
  }

 private:
  Segment& current() {
    if (!open_) open_ = std::make_shared<Segment>(dim_);
    return *open_;
  }
  void close_if_full() {
    if (open_->size() < kSegmentRows) return;
    done_.push_back(std::move(open_));
    open_.reset();
  }
  std::size_t dim_;
  std::shared_ptr<Segment> open_;
  std::vector<std::shared_ptr<Segment>> done_;
};

DbResult<std::shared_ptr<VectorSnapshot>> load_snapshot(Connection& conn) {
  auto snapshot = std::make_shared<VectorSnapshot>();
  auto stmt = conn.prepare(kLoadSql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, kMinEmbeddingBlobBytes); !b) return common::Err(query_error(b.error()));
  std::vector<std::pair<std::size_t, SegmentWriter>> writers;
  auto writer_for = [&](std::size_t dim) -> SegmentWriter& {
    for (auto& [d, w] : writers)
      if (d == dim) return w;
    writers.emplace_back(dim, SegmentWriter(dim));
    return writers.back().second;
  };
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto rowid = stmt->int64(0);
    if (!rowid || stmt->column_type(1) != SQLITE_BLOB || !readable_row(*stmt, 2)) {
      // The reference would stop at this row with an error: let it.
      snapshot->use_reference = true;
      return snapshot;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->raw(), 1));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), 1));
    if (size < 4 || size % 4 != 0) continue;  // not a whole number of floats
    writer_for(size / 4).add(*rowid, bytes);
  }
  for (auto& [dim, writer] : writers) {
    VectorGroup group;
    group.dim = dim;
    writer.finish(group.segments);
    snapshot->groups.push_back(std::move(group));
  }
  return snapshot;
}

// The current row of a changed rowid: its decoded blob's dimension and
// bytes, none when it no longer belongs to the load.
struct ChangedRow {
  std::int64_t rowid;
  std::size_t dim;
  std::vector<std::uint8_t> blob;
};

// The rows behind the log entries after `from` up to `to`; none when one
// would make the reference fail (the caller then loads everything again).
DbResult<std::optional<std::pair<std::vector<std::int64_t>, std::vector<ChangedRow>>>> read_changes(
    Connection& conn, std::int64_t from, std::int64_t to) {
  using Out = std::optional<std::pair<std::vector<std::int64_t>, std::vector<ChangedRow>>>;
  auto run = [&]() -> SqlResult<Out> {
    std::vector<std::int64_t> touched;
    {
      TRY_ASSIGN(Statement ids, conn.prepare(kChangedRowidsSql));
      TRY(ids.bind(1, from));
      TRY(ids.bind(2, to));
      while (true) {
        TRY_ASSIGN(bool row, ids.step());
        if (!row) break;
        TRY_ASSIGN(std::int64_t id, ids.int64(0));
        touched.push_back(id);
      }
    }
    std::vector<ChangedRow> present;
    TRY_ASSIGN(Statement stmt, conn.prepare(kChangedRowSql));
    for (std::int64_t id : touched) {
      TRY(stmt.reset());
      TRY(stmt.bind(1, id));
      TRY(stmt.bind(2, kMinEmbeddingBlobBytes));
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) continue;
      if (stmt.column_type(0) != SQLITE_BLOB || !readable_row(stmt, 1)) return Out();
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.raw(), 0));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0));
      if (size < 4 || size % 4 != 0) continue;
      present.push_back(ChangedRow{id, size / 4, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    return Out(std::make_pair(std::move(touched), std::move(present)));
  };
  return run().map_err(query_error);
}

// The group with the touched rows dropped and the present ones (all of this
// dimension, ascending) put in their place. A segment no change reaches is
// shared with the old group as it is; one that only loses rows is shared
// with more rows marked gone, until a quarter of it would be; rows past the
// last segment's range are added to it while it is small, else make
// segments of their own. Only a segment that gains rows inside its range
// (a row id written again) or loses too many is copied.
VectorGroup apply_to_group(const VectorGroup& old, const std::vector<std::int64_t>& touched,
                           const std::vector<const ChangedRow*>& added) {
  VectorGroup out;
  out.dim = old.dim;
  const std::size_t n = old.segments.size();
  // The rows after every segment's range.
  std::size_t tail_from = added.size();
  if (n > 0) {
    const std::int64_t last = old.segments.back().segment->rowids.back();
    tail_from = static_cast<std::size_t>(
        std::upper_bound(added.begin(), added.end(), last, [](std::int64_t id, const ChangedRow* row) {
          return id < row->rowid;
        }) - added.begin());
  }
  std::size_t next_add = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const SegmentView& view = old.segments[i];
    const Segment& seg = *view.segment;
    // Rows that sort before the next segment's first row belong here (the
    // first segment also takes everything before it), up to the tail.
    const std::size_t first_add = next_add;
    while (next_add < tail_from && (i + 1 == n || added[next_add]->rowid < old.segments[i + 1].segment->rowids.front()))
      ++next_add;
    // The segment's live rows the change removes or rewrites.
    std::vector<std::size_t> losing;
    for (auto t = std::lower_bound(touched.begin(), touched.end(), seg.rowids.front());
         t != touched.end() && *t <= seg.rowids.back(); ++t) {
      auto at = std::lower_bound(seg.rowids.begin(), seg.rowids.end(), *t);
      if (at != seg.rowids.end() && *at == *t) {
        const auto row = static_cast<std::size_t>(at - seg.rowids.begin());
        if (view.live(row)) losing.push_back(row);
      }
    }
    const bool gains = first_add != next_add;
    const bool small_tail = i + 1 == n && tail_from < added.size() && seg.size() < kTailRows;
    if (!gains && !small_tail) {
      if (losing.empty()) {
        out.segments.push_back(view);
        continue;
      }
      const std::size_t gone_rows = view.gone_rows + losing.size();
      if (gone_rows == seg.size()) continue;  // nothing left of it
      if (4 * gone_rows <= seg.size()) {
        auto gone = view.gone ? std::make_shared<std::vector<std::uint8_t>>(*view.gone)
                              : std::make_shared<std::vector<std::uint8_t>>(seg.size(), 0);
        for (std::size_t row : losing) (*gone)[row] = 1;
        out.segments.push_back(SegmentView{view.segment, std::move(gone), gone_rows});
        continue;
      }
    }
    // Copied: its live rows that stay, and the rows it gains, in order.
    SegmentWriter writer(out.dim);
    std::size_t a = first_add;
    for (std::size_t row = 0; row < seg.size(); ++row) {
      const std::int64_t id = seg.rowids[row];
      for (; a < next_add && added[a]->rowid < id; ++a) writer.add(added[a]->rowid, added[a]->blob.data());
      if (view.live(row) && !std::binary_search(touched.begin(), touched.end(), id)) writer.copy_row(seg, row);
    }
    for (; a < next_add; ++a) writer.add(added[a]->rowid, added[a]->blob.data());
    if (small_tail) {
      for (; a < added.size(); ++a) writer.add(added[a]->rowid, added[a]->blob.data());
      next_add = added.size();
    }
    writer.finish(out.segments);
  }
  if (next_add < added.size()) {
    SegmentWriter writer(out.dim);
    for (std::size_t a = next_add; a < added.size(); ++a) writer.add(added[a]->rowid, added[a]->blob.data());
    writer.finish(out.segments);
  }
  return out;
}

std::shared_ptr<VectorSnapshot> apply_changes(const VectorSnapshot& old, const std::vector<std::int64_t>& touched,
                                              const std::vector<ChangedRow>& present) {
  auto next = std::make_shared<VectorSnapshot>();
  std::vector<std::size_t> dims;
  for (const auto& g : old.groups) dims.push_back(g.dim);
  for (const auto& row : present)
    if (std::find(dims.begin(), dims.end(), row.dim) == dims.end()) dims.push_back(row.dim);
  for (std::size_t dim : dims) {
    std::vector<const ChangedRow*> added;
    for (const auto& row : present)
      if (row.dim == dim) added.push_back(&row);
    VectorGroup empty;
    empty.dim = dim;
    const VectorGroup* before = old.group(dim);
    next->groups.push_back(apply_to_group(before ? *before : empty, touched, added));
  }
  return next;
}

// The rows of the best candidates, read by rowid; none when a row has gone
// (the caller then runs the reference).
// Rows kept at `rows_key` (when given) are taken from memory, and rows read
// are kept.
DbResult<std::optional<SearchHits>> fetch_hits(Connection& conn, const std::vector<Candidate>& best,
                                               const EmbeddingsChangeKey* rows_key) {
  SearchHits hits;
  if (best.empty()) return std::optional<SearchHits>(std::move(hits));
  std::optional<Statement> stmt;  // prepared when a row is not kept
  std::vector<std::shared_ptr<const CachedChunkRow>> kept;
  if (rows_key) {
    std::vector<std::int64_t> rowids;
    for (const Candidate& c : best) rowids.push_back(c.rowid);
    kept = cached_chunk_rows(*rows_key, rowids);
  }
  for (std::size_t at = 0; at < best.size(); ++at) {
    const Candidate& c = best[at];
    if (rows_key && kept[at]) {
      hits.push_back(cached_row_hit(*kept[at], "vector_similarity", c.rowid));
      hits.back().vector_similarity = static_cast<double>(c.similarity);
      continue;
    }
    if (!stmt) {
      auto prepared = conn.prepare(kRowSql);
      if (!prepared) return common::Err(query_error(prepared.error()));
      stmt = std::move(*prepared);
    }
    if (auto r = stmt->reset(); !r) return common::Err(query_error(r.error()));
    if (auto b = stmt->bind(1, c.rowid); !b) return common::Err(query_error(b.error()));
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) return std::optional<SearchHits>();
    auto chunk_id = stmt->text(0);
    auto content = stmt->text(1);
    auto source_file = stmt->text_opt(2);
    auto created_at = stmt->text(3);
    if (!chunk_id || !content || !source_file || !created_at) return std::optional<SearchHits>();
    CachedChunkRow read = cached_row_of(std::move(*chunk_id), std::move(*content), std::move(*source_file),
                                        std::move(*created_at));
    hits.push_back(cached_row_hit(read, "vector_similarity", c.rowid));
    hits.back().vector_similarity = static_cast<double>(c.similarity);
    if (rows_key) remember_chunk_row(*rows_key, c.rowid, std::move(read));
  }
  return std::optional<SearchHits>(std::move(hits));
}

// ---- the process-wide cache ----

// Snapshots kept per database: a search whose read transaction began before
// the latest change still finds the vectors of the rows it sees.
constexpr std::size_t kSnapshotsPerDatabase = 4;

struct CacheEntry {
  EmbeddingsChangeKey key;  // of the newest snapshot
  // Where the full-text back-fill last found nothing to do.
  std::optional<EmbeddingsChangeKey> fts_populated;
  std::vector<std::shared_ptr<const VectorSnapshot>> snapshots;  // oldest first
  std::uint64_t last_use = 0;
};

bool same_history(const EmbeddingsChangeKey& a, const EmbeddingsChangeKey& b) {
  return a.device == b.device && a.inode == b.inode && a.generation == b.generation &&
         a.schema_version == b.schema_version;
}

// A few databases at most: the program has one; tests and tools open more.
constexpr std::size_t kCachedDatabases = 4;

class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  // Rows written since the back-fill last had nothing to do went through
  // the full-text triggers when those were in place all along: the same
  // schema version means they were neither dropped nor re-created.
  bool fts_populated(const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    const CacheEntry* e = find(key);
    if (!e || !e->fts_populated) return false;
    const EmbeddingsChangeKey& at = *e->fts_populated;
    return at == key || (same_history(at, key) && key.fts_triggers && at.fts_triggers && key.counter >= at.counter);
  }

  void note_fts_populated(const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    CacheEntry& e = entry(key);
    if (!e.fts_populated || key.counter >= e.fts_populated->counter) e.fts_populated = key;
  }

  DbResult<std::shared_ptr<const VectorSnapshot>> vectors(Connection& conn, const EmbeddingsChangeKey& key) {
    // Work under the lock keeps concurrent searches from loading twice; a
    // change costs the reading of its own rows only.
    std::lock_guard lock(mu_);
    CacheEntry& e = entry(key);
    for (const auto& snapshot : e.snapshots)
      if (snapshot->counter == key.counter) return snapshot;
    TRY_ASSIGN(std::shared_ptr<VectorSnapshot> next, follow_changes(conn, e, key));
    if (next) {
      ++stats_.followed_changes;
    } else {
      TRY_ASSIGN(next, load_snapshot(conn));
      ++stats_.full_loads;
      // A full load shares nothing with the snapshots kept so far: keeping
      // them would hold several copies of every vector.
      e.snapshots.clear();
    }
    next->counter = key.counter;
    next->log_seq = key.log_seq;
    if (key.counter > e.key.counter) e.key = key;
    // Oldest first, by position in the history; the oldest goes when full.
    e.snapshots.push_back(next);
    std::stable_sort(e.snapshots.begin(), e.snapshots.end(),
                     [](const auto& a, const auto& b) { return a->counter < b->counter; });
    if (e.snapshots.size() > kSnapshotsPerDatabase) e.snapshots.erase(e.snapshots.begin());
    return std::shared_ptr<const VectorSnapshot>(std::move(next));
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  VectorIndexStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  // The newest snapshot behind `key` brought forward through the change log;
  // none when the log cannot say what changed (no log, trimmed past the
  // snapshot, too many changes to be worth it, or a row the fast path
  // cannot hold).
  DbResult<std::shared_ptr<VectorSnapshot>> follow_changes(Connection& conn, const CacheEntry& e,
                                                           const EmbeddingsChangeKey& key) {
    if (!key.log_seq) return std::shared_ptr<VectorSnapshot>();
    const VectorSnapshot* base = nullptr;
    for (const auto& snapshot : e.snapshots)
      if (!snapshot->use_reference && snapshot->log_seq && *snapshot->log_seq <= *key.log_seq) base = snapshot.get();
    if (!base) return std::shared_ptr<VectorSnapshot>();
    auto span = conn.prepare(kLogSpanSql);
    if (!span) return common::Err(query_error(span.error()));
    auto row = span->step();
    if (!row) return common::Err(query_error(row.error()));
    auto first = span->int64(0);
    // Entries after the base must all still be there.
    if (*key.log_seq > *base->log_seq && (!first || *first > *base->log_seq + 1))
      return std::shared_ptr<VectorSnapshot>();
    std::size_t held = 0;
    for (const auto& g : base->groups) held += g.live_rows();
    if (static_cast<std::uint64_t>(*key.log_seq - *base->log_seq) > std::max<std::size_t>(held / 4, kSegmentRows))
      return std::shared_ptr<VectorSnapshot>();
    TRY_ASSIGN(auto changes, read_changes(conn, *base->log_seq, *key.log_seq));
    if (!changes) return std::shared_ptr<VectorSnapshot>();
    return apply_changes(*base, changes->first, changes->second);
  }

  CacheEntry* find(const EmbeddingsChangeKey& key) {
    for (auto& e : entries_)
      if (e.key.device == key.device && e.key.inode == key.inode) return &e;
    return nullptr;
  }

  // The entry of the key's database file, emptied when the key belongs to
  // another history (a reset, a restored file, a schema change).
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
    } else if (!same_history(e->key, key)) {
      *e = CacheEntry{};
      e->key = key;
    }
    e->last_use = ++clock_;
    return *e;
  }

  std::mutex mu_;
  std::vector<CacheEntry> entries_;
  std::uint64_t clock_ = 0;
  VectorIndexStats stats_;
};


// The query's codes for the first pass and its distances (as for a row);
// none when a value is not finite (then every row is scored exactly).
struct QueryCodes {
  std::vector<std::int8_t> codes;
  double step = 0, error = 0, coded_norm = 0;
  // The codes padded with zeros to whole coarse blocks, and their sum (the
  // coarse values carry 8 more than the codes they stand for).
  std::vector<std::int8_t> padded;
  std::int64_t sum = 0;
};

std::optional<QueryCodes> code_query(std::span<const float> query, float query_root) {
  if (query.size() > kMaxCodedDim) return std::nullopt;
  float largest = 0.0f;
  for (float x : query) {
    if (!std::isfinite(x)) return std::nullopt;
    largest = std::max(largest, std::fabs(x));
  }
  if (!(largest > 0.0f) || !std::isfinite(query_root)) return std::nullopt;
  const float step = largest / 127.0f;
  QueryCodes out;
  out.codes.resize(query.size());
  double error_sq = 0.0, norm_sq = 0.0;
  for (std::size_t k = 0; k < query.size(); ++k) {
    const long code = std::clamp(std::lrint(query[k] / step), -127L, 127L);
    out.codes[k] = static_cast<std::int8_t>(code);
    const double coded = static_cast<double>(step) * static_cast<double>(code);
    const double diff = static_cast<double>(query[k]) - coded;
    error_sq += diff * diff;
    norm_sq += coded * coded;
  }
  out.padded.assign((query.size() + 63) / 64 * 64, 0);
  std::copy(out.codes.begin(), out.codes.end(), out.padded.begin());
  for (std::int8_t code : out.codes) out.sum += code;
  out.step = step;
  out.error = std::sqrt(error_sq) * (1.0 + 1e-6);
  out.coded_norm = std::sqrt(norm_sq) * (1.0 + 1e-6);
  return out;
}

// Every row scored exactly (a query the first pass cannot code).
void exact_scan(const VectorGroup& group, std::span<const float> query, float query_root,
                TopK& best) {
  for (const SegmentView& view : group.segments) {
    const SegmentPtr& segment = view.segment;
    for (std::size_t row = 0; row < segment->size(); ++row) {
      if (!view.live(row)) continue;
      const std::int64_t rowid = segment->rowids[row];
      const float similarity =
          cosine_from_roots(segment->exact_dot(row, query.data()), query_root, segment->row_roots[row]);
      if (similarity >= kMinVectorSimilarity) best.offer(similarity, rowid);
    }
  }
}

// Added to every first-pass bound: far above the rounding of the exact
// float similarity (a few units in 1e-5 for 384 dimensions).
constexpr double kCodeSlack = 1e-3;

// From this many rows the first pass is worth spreading over idle helpers
// (a scan of a few segments costs less than waking one).
constexpr std::size_t kSpreadRows = 4 * kSegmentRows;

// The exact dot products of several rows with the query, each summed as
// Segment::exact_dot sums it (in float, in index order); the rows are
// independent, so their sums advance side by side.
void exact_dots(const std::vector<const float*>& rows, std::size_t dim, const float* query, std::vector<float>& out) {
  out.resize(rows.size());
  std::size_t r = 0;
  for (; r + 4 <= rows.size(); r += 4) {
    const float *a = rows[r], *b = rows[r + 1], *c = rows[r + 2], *d = rows[r + 3];
    float da = 0.0f, db = 0.0f, dc = 0.0f, dd = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) {
      da += query[k] * a[k];
      db += query[k] * b[k];
      dc += query[k] * c[k];
      dd += query[k] * d[k];
    }
    out[r] = da;
    out[r + 1] = db;
    out[r + 2] = dc;
    out[r + 3] = dd;
  }
  for (; r < rows.size(); ++r) {
    float dot = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) dot += query[k] * rows[r][k];
    out[r] = dot;
  }
}

// The average coarse spread of a segment above which its coarse look would
// keep too many rows to pay: such a segment takes the finer look at once.
constexpr double kCoarseSpread = 0.2;

// The searches of a segment that skip its coarse look after it kept too
// many rows; then it is tried again.
constexpr std::uint8_t kCoarseSkips = 32;

// Passes with the same hits as exact_scan. The first bounds every row's
// similarity from codes (|x.q - x'.q'| <= |x| |q - q'| + |x - x'| |q'|),
// coarse ones where they are close enough, and notes the rows whose upper
// bound reaches the threshold and the 40th best lower bound (any other row
// ranks below 40 rows that are surely kept); the rows
// it bounded coarsely are bounded again from the finer codes, against the
// 40th best of their lower bounds; the last pass scores exactly, in row
// order, the rows still in.
class CodedScan {
 public:
  CodedScan(const VectorGroup& group, std::span<const float> query, float query_root, QueryCodes codes)
      : group_(group),
        query_(query),
        query_root_(query_root),
        codes_(std::move(codes)),
        dim_(group.dim),
        blocks_((group.dim + 63) / 64),
        // Per row, in units of the similarity: approx = ratio * step_q * dot / |q|,
        // margin = |q - q'| / |q| + spread * |q'| / |q| + slack.
        dot_scale_(codes_.step / static_cast<double>(query_root)),
        query_margin_(codes_.error / static_cast<double>(query_root) + kCodeSlack),
        spread_scale_(codes_.coded_norm / static_cast<double>(query_root)),
        found_(group.segments.size()) {}

  std::size_t tasks() const { return found_.size(); }

  // A lone search scans on the idle cores too; small indexes stay on one.
  bool worth_spreading() const {
    std::size_t total = 0;
    for (const SegmentView& view : group_.segments) total += view.segment->size();
    return total >= kSpreadRows;
  }

  // The first pass over segment s (each once, from any thread).
  void first_pass(std::size_t s) {
    const Segment& segment = *group_.segments[s].segment;
    const std::size_t rows = segment.size();
    bool coarse = !coarse_too_rough_.load(std::memory_order_relaxed) &&
                  segment.coarse_spread_sum <= kCoarseSpread * static_cast<double>(rows);
    if (coarse) {
      std::uint8_t skips = segment.coarse_skips.load(std::memory_order_relaxed);
      if (skips > 0) {
        segment.coarse_skips.compare_exchange_strong(skips, skips - 1, std::memory_order_relaxed);
        coarse = false;
      }
    }
    look(s, coarse);
    // The coarse look kept too many of its rows: the query lies where the
    // coarse codes cannot tell the rows apart (vectors close to each other),
    // and re-bounding each kept row one by one would cost more than the
    // finer look at whole segments, which the segments after take at once.
    if (coarse && found_[s].picks.size() > rows / 8 + kVectorHitLimit) {
      segment.coarse_skips.store(kCoarseSkips, std::memory_order_relaxed);
      coarse_too_rough_.store(true, std::memory_order_relaxed);
      found_[s] = Found{};
      look(s, false);
    }
  }

  // Once every segment had its first pass: the later passes, on the
  // calling thread.
  void finish(TopK& best) {
    std::vector<Pick> picks;
    std::vector<double> sure;
    for (Found& f : found_) {
      picks.insert(picks.end(), f.picks.begin(), f.picks.end());
      sure.insert(sure.end(), f.sure.begin(), f.sure.end());
    }
    // The 40th best of lower bounds taken one per row.
    auto cut_of = [&](std::vector<double>& lows, double floor) {
      if (lows.size() < kVectorHitLimit) return floor;
      std::nth_element(lows.begin(), lows.begin() + (kVectorHitLimit - 1), lows.end(), std::greater<double>());
      return std::max(floor, lows[kVectorHitLimit - 1]);
    };
    double cut = cut_of(sure, kMinVectorSimilarity);
    std::erase_if(picks, [&](const Pick& p) { return !(p.upper >= cut); });
    if (std::any_of(picks.begin(), picks.end(), [](const Pick& p) { return !p.fine; })) {
      sure.clear();
      for (Pick& p : picks) {
        if (!p.fine) {
          std::int32_t dot = 0;
          code_dots(p.segment->codes.data() + p.row * dim_, 1, dim_, codes_.codes.data(), &dot);
          double up, low;
          bound(p.segment->code_ratios[p.row], p.segment->code_spreads[p.row], dot, up, low);
          p.upper = std::min(p.upper, up);
          p.lower = std::max(p.lower, low);
          p.fine = true;
        }
        if (p.lower >= kMinVectorSimilarity) sure.push_back(p.lower);
      }
      cut = cut_of(sure, cut);
      std::erase_if(picks, [&](const Pick& p) { return !(p.upper >= cut); });
    }
    std::vector<const float*> rows;
    rows.reserve(picks.size());
    for (const Pick& p : picks) rows.push_back(p.segment->values.data() + p.row * dim_);
    std::vector<float> exact;
    exact_dots(rows, dim_, query_.data(), exact);
    for (std::size_t i = 0; i < picks.size(); ++i) {
      const Pick& p = picks[i];
      const std::int64_t rowid = p.segment->rowids[p.row];
      const float similarity = cosine_from_roots(exact[i], query_root_, p.segment->row_roots[p.row]);
      if (similarity >= kMinVectorSimilarity) best.offer(similarity, rowid);
    }
  }

 private:
  struct Pick {
    const Segment* segment;
    std::size_t row;
    double upper, lower;
    bool fine;  // bounded from the finer codes
  };
  // What the first pass finds in one segment.
  struct Found {
    std::vector<Pick> picks;
    // The segment's best 40 lower bounds at or above the threshold (a heap,
    // least first): the best 40 of all segments are among them.
    std::vector<double> sure;
  };

  void bound(float ratio, float spread, std::int64_t dot, double& up, double& low) const {
    up = std::numeric_limits<double>::infinity();
    low = -std::numeric_limits<double>::infinity();
    if (spread == std::numeric_limits<float>::infinity()) return;
    const double approx = static_cast<double>(ratio) * dot_scale_ * static_cast<double>(dot);
    const double margin = query_margin_ + static_cast<double>(spread) * spread_scale_;
    up = approx + margin;
    low = approx - margin;
  }

  // One look at segment s, coarse or finer.
  void look(std::size_t s, bool coarse) {
    const SegmentView& view = group_.segments[s];
    const Segment& segment = *view.segment;
    const std::size_t rows = segment.size();
    std::vector<std::int32_t> dots(rows);
    if (coarse)
      coarse_dots(segment.coarse.data(), rows, blocks_, codes_.padded.data(), dots.data());
    else
      code_dots(segment.codes.data(), rows, dim_, codes_.codes.data(), dots.data());
    const std::vector<float>& ratios = coarse ? segment.coarse_ratios : segment.code_ratios;
    const std::vector<float>& spreads = coarse ? segment.coarse_spreads : segment.code_spreads;
    const std::int64_t offset = coarse ? 8 * codes_.sum : 0;
    Found& out = found_[s];
    // Rows far from the threshold are passed over on a float test with
    // room to spare (kCodeSlack is far above its rounding); the bounds of
    // the others are worked out in full.
    const auto quick_scale = static_cast<float>(dot_scale_);
    const auto quick_margin = static_cast<float>(query_margin_) + 1e-4f;
    const auto quick_spread = static_cast<float>(spread_scale_);
    const auto quick_offset = static_cast<float>(offset);
    // A row whose upper bound is below the 40th best lower bound seen so
    // far, in this segment or another, ranks below 40 rows (strictly, so no
    // tie is lost) and below the cut of all segments, which is at least
    // that: it is passed over here rather than kept until the cut. Most rows
    // are, when many lie above the threshold; the coarse look is then also
    // tight enough to keep.
    double cut = std::max<double>(kMinVectorSimilarity, shared_cut_.load(std::memory_order_relaxed));
    auto quick_cut = static_cast<float>(cut);
    const std::uint8_t* gone = view.gone ? view.gone->data() : nullptr;
    for (std::size_t row = 0; row < rows; ++row) {
      if (row % 128 == 127) {
        const double elsewhere = shared_cut_.load(std::memory_order_relaxed);
        if (elsewhere > cut) {
          cut = elsewhere;
          quick_cut = static_cast<float>(cut);
        }
      }
      if (gone && gone[row]) continue;
      const float approx = ratios[row] * quick_scale * (static_cast<float>(dots[row]) - quick_offset);
      if (approx + quick_margin + spreads[row] * quick_spread < quick_cut) continue;
      double up, low;
      bound(ratios[row], spreads[row], static_cast<std::int64_t>(dots[row]) - offset, up, low);
      if (up >= cut) out.picks.push_back(Pick{&segment, row, up, low, !coarse});
      if (low >= kMinVectorSimilarity && (out.sure.size() < kVectorHitLimit || low > out.sure.front())) {
        out.sure.push_back(low);
        std::push_heap(out.sure.begin(), out.sure.end(), std::greater<double>());
        if (out.sure.size() > kVectorHitLimit) {
          std::pop_heap(out.sure.begin(), out.sure.end(), std::greater<double>());
          out.sure.pop_back();
        }
        if (out.sure.size() == kVectorHitLimit && out.sure.front() > cut) {
          cut = out.sure.front();
          quick_cut = static_cast<float>(cut);
          double seen = shared_cut_.load(std::memory_order_relaxed);
          while (seen < cut && !shared_cut_.compare_exchange_weak(seen, cut, std::memory_order_relaxed)) {
          }
        }
      }
    }
  }

  const VectorGroup& group_;
  std::span<const float> query_;
  float query_root_;
  QueryCodes codes_;
  std::size_t dim_, blocks_;
  double dot_scale_, query_margin_, spread_scale_;
  std::vector<Found> found_;
  // The best 40th lower bound any segment has found so far.
  std::atomic<double> shared_cut_{kMinVectorSimilarity};
  // Set once a segment's coarse look kept too many of its rows.
  std::atomic<bool> coarse_too_rough_{false};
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
  date_search_hits(hits);
  return hits;
}

namespace {

// What the key's statement learns of a database's triggers, which only a
// schema change (a new schema version) or another history (a new
// generation) can alter.
struct TriggerFacts {
  std::uint64_t device = 0, inode = 0;
  std::string generation;
  std::int64_t schema_version = 0;
  bool counted = false;  // the three counter triggers
  bool logged = false;   // the three change-log triggers
  bool fts = false;      // the three full-text triggers
};

class TriggerFactsCache {
 public:
  static TriggerFactsCache& instance() {
    static TriggerFactsCache cache;
    return cache;
  }
  std::optional<TriggerFacts> find(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(mu_);
    for (const TriggerFacts& f : facts_)
      if (f.device == device && f.inode == inode) return f;
    return std::nullopt;
  }
  void note(TriggerFacts facts) {
    std::lock_guard lock(mu_);
    std::erase_if(facts_, [&](const TriggerFacts& f) { return f.device == facts.device && f.inode == facts.inode; });
    if (facts_.size() >= kCachedDatabases) facts_.erase(facts_.begin());
    facts_.push_back(std::move(facts));
  }
  void clear() {
    std::lock_guard lock(mu_);
    facts_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<TriggerFacts> facts_;  // oldest first
};

// The key from one short statement, when the triggers are known for the
// schema version and generation it reads (and the change log is kept).
std::optional<EmbeddingsChangeKey> quick_change_key(Connection& conn, const struct stat& st) {
  const auto facts = TriggerFactsCache::instance().find(static_cast<std::uint64_t>(st.st_dev),
                                                        static_cast<std::uint64_t>(st.st_ino));
  if (!facts || !facts->counted || !facts->logged) return std::nullopt;
  auto stmt = conn.prepare_cached(kQuickKeySql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto generation = stmt->text(0);
  auto counter = stmt->int64(1);
  auto schema_version = stmt->int64(2);
  if (!generation || !counter || !schema_version || *generation != facts->generation ||
      *schema_version != facts->schema_version)
    return std::nullopt;
  auto head = stmt->int64(3);
  return EmbeddingsChangeKey{facts->device, facts->inode, *generation, *counter, *schema_version,
                             head.ok() ? *head : std::int64_t{0}, facts->fts};
}

}  // namespace

std::optional<EmbeddingsChangeKey> read_embeddings_change_key(Connection& conn, const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return std::nullopt;
  if (auto quick = quick_change_key(conn, st)) return quick;
  auto stmt = conn.prepare(kKeySql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto generation = stmt->text(0);
  auto counter = stmt->int64(1);
  auto triggers = stmt->int64(2);
  auto schema_version = stmt->int64(3);
  auto log_triggers = stmt->int64(4);
  auto fts_triggers = stmt->int64(5);
  if (!generation || !counter || !triggers || !schema_version) return std::nullopt;
  TriggerFacts facts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), *generation,
                     *schema_version, *triggers == 3, log_triggers && *log_triggers == 3,
                     fts_triggers && *fts_triggers == 3};
  TriggerFactsCache::instance().note(facts);
  if (!facts.counted) return std::nullopt;
  EmbeddingsChangeKey key{facts.device, facts.inode, *generation, *counter, *schema_version, std::nullopt, facts.fts};
  if (facts.logged) {
    if (auto head = conn.prepare(kLogHeadSql); head && head->step().value_or(false))
      key.log_seq = head->int64(0).ok() ? std::optional(*head->int64(0)) : std::optional<std::int64_t>(0);
  }
  return key;
}

DbResult<std::optional<std::vector<std::int64_t>>> embeddings_rows_changed_between(Connection& conn,
                                                                                  const EmbeddingsChangeKey& from,
                                                                                  const EmbeddingsChangeKey& to) {
  using Out = std::optional<std::vector<std::int64_t>>;
  if (from.device != to.device || from.inode != to.inode || from.generation != to.generation ||
      from.schema_version != to.schema_version || !from.log_seq || !to.log_seq || *from.log_seq > *to.log_seq ||
      from.counter > to.counter)
    return Out();
  if (*from.log_seq == *to.log_seq) return from.counter == to.counter ? Out(std::vector<std::int64_t>()) : Out();
  auto run = [&]() -> SqlResult<Out> {
    TRY_ASSIGN(Statement span, conn.prepare_cached(kLogSpanSql));
    TRY_ASSIGN(bool row, span.step());
    if (!row) return Out();
    auto first = span.int64(0);
    if (!first || *first > *from.log_seq + 1) return Out();
    std::vector<std::int64_t> rows;
    TRY_ASSIGN(Statement ids, conn.prepare_cached(kChangedRowidsSql));
    TRY(ids.bind(1, *from.log_seq));
    TRY(ids.bind(2, *to.log_seq));
    while (true) {
      TRY_ASSIGN(bool next, ids.step());
      if (!next) break;
      TRY_ASSIGN(std::int64_t id, ids.int64(0));
      rows.push_back(id);
    }
    return Out(std::move(rows));
  };
  return run().map_err(query_error);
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
  if (st.snapshot->use_reference || st.query.empty()) return;
  const float query_sq = squared_norm(st.query);
  if (!(query_sq > kZeroSquaredNorm)) return;
  st.group = st.snapshot->group(st.query.size());
  if (!st.group) return;
  st.query_root = std::sqrt(query_sq);
  if (!scan) return;
  if (auto codes = code_query(st.query, st.query_root)) {
    st.scan.emplace(*st.group, st.query, st.query_root, std::move(*codes));
    if (st.scan->worth_spreading())
      st.work.emplace(st.scan->tasks(), [scan = &*st.scan](std::size_t s) { scan->first_pass(s); }, true);
  }
}

PendingVectorSearch::~PendingVectorSearch() = default;  // the work, declared last, is joined first

DbResult<SearchHits> PendingVectorSearch::finish(Connection& conn, const EmbeddingsChangeKey* rows_key) {
  State& st = *state_;
  if (!st.scanning) return SearchHits{};
  if (st.snapshot->use_reference) return vector_similarity_search(conn, st.query);
  if (!st.group) return SearchHits{};
  TopK best(kVectorHitLimit);
  if (st.scan) {
    if (st.work) {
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
  PendingVectorSearch search(std::move(snapshot), std::vector<float>(query.begin(), query.end()), true);
  TRY_ASSIGN(SearchHits hits, search.finish(conn, nullptr));
  date_search_hits(hits);
  return hits;
}

std::optional<float> PendingVectorSearch::similarity_of(std::int64_t rowid) const {
  const State& st = *state_;
  if (!st.group) return std::nullopt;
  const std::vector<SegmentView>& segments = st.group->segments;
  auto view = std::lower_bound(segments.begin(), segments.end(), rowid, [](const SegmentView& v, std::int64_t id) {
    return v.segment->rowids.back() < id;
  });
  if (view == segments.end()) return std::nullopt;
  const Segment& segment = *view->segment;
  auto at = std::lower_bound(segment.rowids.begin(), segment.rowids.end(), rowid);
  if (at == segment.rowids.end() || *at != rowid) return std::nullopt;
  const auto row = static_cast<std::size_t>(at - segment.rowids.begin());
  if (!view->live(row)) return std::nullopt;
  return cosine_from_roots(segment.exact_dot(row, st.query.data()), st.query_root, segment.row_roots[row]);
}

void clear_vector_index_cache() {
  Registry::instance().clear();
  TriggerFactsCache::instance().clear();
}

VectorIndexStats vector_index_stats() { return Registry::instance().stats(); }

}  // namespace db
