#include "db/vector_coded_scan.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <immintrin.h>

#include "db/vector_index.hpp"

namespace db::vector_detail {
namespace {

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

}  // namespace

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

void exact_scan(const VectorGroup& group, std::span<const float> query, float query_root, TopK& best) {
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

CodedScan::CodedScan(const VectorGroup& group, std::span<const float> query, float query_root, QueryCodes codes)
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

bool CodedScan::worth_spreading() const {
  std::size_t total = 0;
  for (const SegmentView& view : group_.segments) total += view.segment->size();
  return total >= kSpreadRows;
}

void CodedScan::first_pass(std::size_t s) {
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

void CodedScan::finish(TopK& best) {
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

void CodedScan::bound(float ratio, float spread, std::int64_t dot, double& up, double& low) const {
  up = std::numeric_limits<double>::infinity();
  low = -std::numeric_limits<double>::infinity();
  if (spread == std::numeric_limits<float>::infinity()) return;
  const double approx = static_cast<double>(ratio) * dot_scale_ * static_cast<double>(dot);
  const double margin = query_margin_ + static_cast<double>(spread) * spread_scale_;
  up = approx + margin;
  low = approx - margin;
}

void CodedScan::look(std::size_t s, bool coarse) {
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

}  // namespace db::vector_detail
