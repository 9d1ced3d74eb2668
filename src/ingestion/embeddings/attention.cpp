#include "ingestion/embeddings/attention.hpp"

#include "ingestion/embeddings/avx2_math.hpp"
#include "ingestion/embeddings/kernels.hpp"

#include <algorithm>

namespace embeddings::attention {
namespace {

// Queries whose scores are computed, exponentiated and multiplied by the
// values in one go: a whole number of score tiles, and few enough that their
// scores (up to 48 KB against 512 keys) stay near the first-level cache
// together with the head's packed keys and values.
constexpr std::size_t kQueriesPerStep = 24;
// Keys per panel of the packed keys; the score tile is 6 queries by one panel.
constexpr std::size_t kKeysPerPanel = 16;
constexpr std::size_t kTileQueries = 6;

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

RA_AVX2_MATH inline void transpose8(__m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Keys in panels of 16: panel p holds `width` rows of the 16 keys' values
// at one position each, zero past the last key. Blocks of 8 keys by 8
// positions are transposed in registers (width is a multiple of 8).
RA_AVX2_MATH void pack_keys(const Head& h, float* out) {
  const std::size_t panels = gemm::panels_of(h.length, kKeysPerPanel);
  for (std::size_t p = 0; p < panels; ++p)
    for (std::size_t half = 0; half < kKeysPerPanel; half += 8) {
      const std::size_t key0 = p * kKeysPerPanel + half;
      for (std::size_t d0 = 0; d0 < h.width; d0 += 8) {
        __m256 r[8];
        for (std::size_t i = 0; i < 8; ++i)
          r[i] = key0 + i < h.length ? _mm256_loadu_ps(h.k + (key0 + i) * h.ld + d0) : _mm256_setzero_ps();
        transpose8(r);
        float* dst = out + (p * h.width + d0) * kKeysPerPanel + half;
        for (std::size_t i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * kKeysPerPanel, r[i]);
      }
    }
}

// Scores of MR queries against one panel of keys, all 16 columns stored;
// mx[r] keeps the lane-wise maximum of row r over the first `cols` columns.
template <int MR>
RA_AVX2_MATH inline void score_tile(const float* q, std::size_t ldq, const float* panel, std::size_t width, float* s,
                                    std::size_t lds, std::size_t cols, __m256 (&mx)[kTileQueries]) {
  __m256 lo[MR], hi[MR];
  const float* row[MR];
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    lo[r] = hi[r] = _mm256_setzero_ps();
    row[r] = q + static_cast<std::size_t>(r) * ldq;
  }
#pragma GCC unroll 8
  for (std::size_t kk = 0; kk < width; ++kk) {
    const __m256 b0 = _mm256_loadu_ps(panel + kk * kKeysPerPanel), b1 = _mm256_loadu_ps(panel + kk * kKeysPerPanel + 8);
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
      const __m256 a = _mm256_broadcast_ss(row[r] + kk);
      lo[r] = _mm256_fmadd_ps(a, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(a, b1, hi[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    float* out = s + static_cast<std::size_t>(r) * lds;
    _mm256_storeu_ps(out, lo[r]);
    _mm256_storeu_ps(out + 8, hi[r]);
  }
  if (cols == kKeysPerPanel) {
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) mx[r] = _mm256_max_ps(mx[r], _mm256_max_ps(lo[r], hi[r]));
    return;
  }
  // The last panel: its columns past the last key are scores against zero
  // padding, which must not count towards the maximum.
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), n = _mm256_set1_epi32(static_cast<int>(cols));
  const __m256 keep_lo = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, lane));
  const __m256 keep_hi = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_add_epi32(lane, _mm256_set1_epi32(8))));
  const __m256 lowest = _mm256_set1_ps(-3.4028235e38f);
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r)
    mx[r] = _mm256_max_ps(mx[r], _mm256_max_ps(_mm256_blendv_ps(lowest, lo[r], keep_lo),
                                               _mm256_blendv_ps(lowest, hi[r], keep_hi)));
}

// Scores of `m` queries (rows of q, stride ldq) against every panel of keys
// into s (stride lds, a whole number of panels), and each row's maximum over
// the real keys (`length` of them).
template <int MR>
RA_AVX2_MATH void score_rows(const float* q, std::size_t ldq, const float* keys, std::size_t width,
                             std::size_t length, float* s, std::size_t lds, float* row_max) {
  __m256 mx[kTileQueries];
  for (auto& v : mx) v = _mm256_set1_ps(-3.4028235e38f);
  const std::size_t panels = gemm::panels_of(length, kKeysPerPanel);
  for (std::size_t p = 0; p < panels; ++p)
    score_tile<MR>(q, ldq, keys + p * width * kKeysPerPanel, width, s + p * kKeysPerPanel, lds,
                   std::min(kKeysPerPanel, length - p * kKeysPerPanel), mx);
  for (int r = 0; r < MR; ++r) row_max[r] = avx2::lane_max(mx[r]);
}

RA_AVX2_MATH void scores(const float* q, std::size_t ldq, std::size_t m, const float* keys, std::size_t width,
                         std::size_t length, float* s, std::size_t lds, float* row_max) {
  std::size_t r = 0;
  for (; r + kTileQueries <= m; r += kTileQueries)
    score_rows<6>(q + r * ldq, ldq, keys, width, length, s + r * lds, lds, row_max + r);
  const float* qr = q + r * ldq;
  float *sr = s + r * lds, *mr = row_max + r;
  switch (m - r) {
    case 0: return;
    case 1: return score_rows<1>(qr, ldq, keys, width, length, sr, lds, mr);
    case 2: return score_rows<2>(qr, ldq, keys, width, length, sr, lds, mr);
    case 3: return score_rows<3>(qr, ldq, keys, width, length, sr, lds, mr);
    case 4: return score_rows<4>(qr, ldq, keys, width, length, sr, lds, mr);
    default: return score_rows<5>(qr, ldq, keys, width, length, sr, lds, mr);
  }
}

// 2^t for t <= about 0 (below -125 it gives 2^-125): 2^round(t) from the
// exponent bits, 2^f on f in [-1/2, 1/2] by a degree-6 polynomial (relative
// error below 1e-7 from -125 to 0, as good as kernels::exp_approx).
RA_AVX2_MATH inline __m256 exp2_of(__m256 t) {
  t = _mm256_max_ps(t, _mm256_set1_ps(-125.0f));
  const __m256 n = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_sub_ps(t, n);
  __m256 p = _mm256_set1_ps(1.535336188319500e-4f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.339887440266574e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.618437357674640e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550332471162809e-2f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.402264791363012e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931472028550421e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  return _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(_mm256_cvtps_epi32(n), 23)));
}

// s = e^((s - row max) * scale) over the first `cols` columns of each row,
// and 1 / the row's sum, in one pass (scale * log2 e folded into the one
// multiply-add before 2^t).
RA_AVX2_MATH void exponentials(float* s, std::size_t rows, std::size_t cols, std::size_t stride, const float* row_max,
                               float scale, float* inv_sum) {
  const std::size_t whole = cols / 8 * 8, rest = cols - whole;
  const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const float to_log2 = scale * 1.44269504088896341f;
  const __m256 mul = _mm256_set1_ps(to_log2);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * stride;
    const __m256 off = _mm256_set1_ps(-row_max[r] * to_log2);
    __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
    std::size_t c = 0;
    for (; c + 16 <= whole; c += 16) {
      const __m256 e0 = exp2_of(_mm256_fmadd_ps(_mm256_loadu_ps(row + c), mul, off));
      const __m256 e1 = exp2_of(_mm256_fmadd_ps(_mm256_loadu_ps(row + c + 8), mul, off));
      _mm256_storeu_ps(row + c, e0);
      _mm256_storeu_ps(row + c + 8, e1);
      sum0 = _mm256_add_ps(sum0, e0);
      sum1 = _mm256_add_ps(sum1, e1);
    }
    if (c < whole) {
      const __m256 e = exp2_of(_mm256_fmadd_ps(_mm256_loadu_ps(row + c), mul, off));
      _mm256_storeu_ps(row + c, e);
      sum0 = _mm256_add_ps(sum0, e);
    }
    if (rest) {
      const __m256 e = _mm256_and_ps(exp2_of(_mm256_fmadd_ps(_mm256_maskload_ps(row + whole, tail), mul, off)),
                                     _mm256_castsi256_ps(tail));
      _mm256_maskstore_ps(row + whole, tail, e);
      sum1 = _mm256_add_ps(sum1, e);
    }
    inv_sum[r] = 1.0f / avx2::lane_sum(_mm256_add_ps(sum0, sum1));
  }
}

RA_AVX2_MATH void scale_rows(float* x, std::size_t rows, std::size_t cols, std::size_t ld, const float* by) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    const __m256 f = _mm256_set1_ps(by[r]);
    for (std::size_t c = 0; c < cols; c += 8) _mm256_storeu_ps(row + c, _mm256_mul_ps(_mm256_loadu_ps(row + c), f));
  }
}

void run_avx2(const gemm::Kernel& kernel, const Head& h, std::size_t query0, std::size_t queries, float scale,
              float* ctx, std::size_t ldc, Scratch& scratch) {
  const std::size_t L = h.length, lds = gemm::panels_of(L, kKeysPerPanel) * kKeysPerPanel;
  const std::size_t step_max = std::min(kQueriesPerStep, queries);
  float* keys = scratch.keys.ensure(lds * h.width);
  float* values = scratch.values.ensure(gemm::packed_floats(L, h.width, kernel.nr));
  float* s = scratch.scores.ensure(step_max * lds);
  float* row_max = scratch.row_max.ensure(step_max);
  float* inv_sum = scratch.inv_sum.ensure(step_max);
  pack_keys(h, keys);
  gemm::pack_rows(h.v, h.ld, L, h.width, kernel.nr, values);
  for (std::size_t q0 = query0; q0 < query0 + queries; q0 += step_max) {
    const std::size_t step = std::min(step_max, query0 + queries - q0);
    scores(h.q + q0 * h.ld, h.ld, step, keys, h.width, L, s, lds, row_max);
    exponentials(s, step, L, lds, row_max, scale, inv_sum);
    float* out = ctx + q0 * ldc;
    gemm::multiply(kernel, s, lds, step, values, L, h.width, 0, gemm::panels_of(h.width, kernel.nr), out, ldc,
                   gemm::Epilogue{});
    scale_rows(out, step, h.width, ldc, inv_sum);
  }
}

// Any width and processor: the products on the gemm kernels, softmax by rows.
void run_portable(const gemm::Kernel& kernel, const Head& h, std::size_t query0, std::size_t queries, float scale,
                  float* ctx, std::size_t ldc, Scratch& scratch) {
  const std::size_t L = h.length, nr = kernel.nr, step_max = std::min(kQueriesPerStep, queries);
  float* keys = scratch.keys.ensure(gemm::packed_floats(h.width, L, nr));
  float* values = scratch.values.ensure(gemm::packed_floats(L, h.width, nr));
  float* s = scratch.scores.ensure(step_max * L);
  gemm::pack_transposed(h.k, h.ld, L, h.width, nr, keys);
  gemm::pack_rows(h.v, h.ld, L, h.width, nr, values);
  gemm::Epilogue score_e;
  score_e.scale = scale;
  for (std::size_t q0 = query0; q0 < query0 + queries; q0 += step_max) {
    const std::size_t step = std::min(step_max, query0 + queries - q0);
    gemm::multiply(kernel, h.q + q0 * h.ld, h.ld, step, keys, h.width, L, 0, gemm::panels_of(L, nr), s, L, score_e);
    kernels::softmax_rows(s, step, L, L);
    gemm::multiply(kernel, s, L, step, values, L, h.width, 0, gemm::panels_of(h.width, nr), ctx + q0 * ldc, ldc,
                   gemm::Epilogue{});
  }
}

}  // namespace

void run(const gemm::Kernel& kernel, const Head& head, std::size_t query0, std::size_t queries, float scale,
         float* ctx, std::size_t ldc, Scratch& scratch) {
  if (queries == 0) return;
  if (has_avx2() && head.width % 8 == 0)
    run_avx2(kernel, head, query0, queries, scale, ctx, ldc, scratch);
  else
    run_portable(kernel, head, query0, queries, scale, ctx, ldc, scratch);
}

}  // namespace embeddings::attention
