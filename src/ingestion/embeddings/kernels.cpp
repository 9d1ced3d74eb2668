#include "ingestion/embeddings/kernels.hpp"

#include "ingestion/embeddings/avx2_math.hpp"

#include <cmath>

namespace embeddings::kernels {

// Each loop is also built for AVX2 with FMA and picked at load time where the
// processor has them; elsewhere the SSE2 build runs.
#define RA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))

namespace {

// Sums and maxima in eight interleaved lanes, so they vectorise; the order of
// the additions is fixed, so results do not vary from call to call.
constexpr std::size_t kLanes = 8;

inline float sum_of(const float* x, std::size_t n) {
  float lane[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) lane[j] += x[i + j];
  float s = 0.0f;
  for (std::size_t j = 0; j < kLanes; ++j) s += lane[j];
  for (; i < n; ++i) s += x[i];
  return s;
}

inline float max_of(const float* x, std::size_t n) {
  float lane[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) lane[j] = x[0];
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) lane[j] = x[i + j] > lane[j] ? x[i + j] : lane[j];
  float m = lane[0];
  for (std::size_t j = 1; j < kLanes; ++j) m = lane[j] > m ? lane[j] : m;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

}  // namespace

RA_VECTOR_CLONES void gelu_rows(float* x, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) x[i] = gelu(x[i]);
}

RA_VECTOR_CLONES void add_bias_rows(float* x, std::size_t rows, std::size_t cols, const float* bias) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    for (std::size_t c = 0; c < cols; ++c) row[c] += bias[c];
  }
}

RA_VECTOR_CLONES void add_layer_norm_rows(float* x, const float* residual, std::size_t rows, std::size_t cols,
                         const float* gamma, const float* beta, float eps) {
  const float inv_n = 1.0f / static_cast<float>(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    if (residual) {
      const float* res = residual + r * cols;
      for (std::size_t c = 0; c < cols; ++c) row[c] += res[c];
    }
    const float mean = sum_of(row, cols) * inv_n;
    float lane[kLanes] = {};
    std::size_t c = 0;
    for (; c + kLanes <= cols; c += kLanes)
      for (std::size_t j = 0; j < kLanes; ++j) {
        float d = row[c + j] - mean;
        lane[j] += d * d;
      }
    float sq = sum_of(lane, kLanes);
    for (; c < cols; ++c) sq += (row[c] - mean) * (row[c] - mean);
    const float inv_std = 1.0f / std::sqrt(sq * inv_n + eps);
    for (std::size_t c = 0; c < cols; ++c) row[c] = (row[c] - mean) * inv_std * gamma[c] + beta[c];
  }
}

namespace {

// Lanes [0, count) of eight, as a mask for the masked loads and stores.
RA_AVX2_MATH inline __m256i first_lanes(std::size_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The attention's rows are a few hundred scores at most: three passes over
// a row in the first-level cache, the ragged end by masked loads and stores
// rather than a scalar loop.
RA_AVX2_MATH void softmax_rows_avx2(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  const std::size_t whole = cols / 8 * 8, rest = cols - whole;
  const __m256i tail = first_lanes(rest);
  const __m256 lowest = _mm256_set1_ps(-3.4028235e38f);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    __m256 mx = lowest;
    for (std::size_t c = 0; c < whole; c += 8) mx = _mm256_max_ps(mx, _mm256_loadu_ps(row + c));
    if (rest) mx = _mm256_max_ps(mx, _mm256_blendv_ps(lowest, _mm256_maskload_ps(row + whole, tail),
                                                        _mm256_castsi256_ps(tail)));
    const __m256 max = _mm256_set1_ps(avx2::lane_max(mx));
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t c = 0; c < whole; c += 8) {
      const __m256 e = avx2::exp(_mm256_sub_ps(_mm256_loadu_ps(row + c), max));
      _mm256_storeu_ps(row + c, e);
      sum = _mm256_add_ps(sum, e);
    }
    if (rest) {
      const __m256 e = _mm256_and_ps(avx2::exp(_mm256_sub_ps(_mm256_maskload_ps(row + whole, tail), max)),
                                     _mm256_castsi256_ps(tail));
      _mm256_maskstore_ps(row + whole, tail, e);
      sum = _mm256_add_ps(sum, e);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / avx2::lane_sum(sum));
    for (std::size_t c = 0; c < whole; c += 8) _mm256_storeu_ps(row + c, _mm256_mul_ps(_mm256_loadu_ps(row + c), inv));
    if (rest) _mm256_maskstore_ps(row + whole, tail, _mm256_mul_ps(_mm256_maskload_ps(row + whole, tail), inv));
  }
}

}  // namespace

void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) return softmax_rows_avx2(x, rows, cols, stride);
  softmax_rows_portable(x, rows, cols, stride);
}

RA_VECTOR_CLONES void softmax_rows_portable(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    const float max = max_of(row, cols);
    for (std::size_t c = 0; c < cols; ++c) row[c] = exp_approx(row[c] - max);
    const float inv = 1.0f / sum_of(row, cols);
    for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

}  // namespace embeddings::kernels
