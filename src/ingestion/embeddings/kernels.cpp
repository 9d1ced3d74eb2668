#include "ingestion/embeddings/kernels.hpp"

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

RA_VECTOR_CLONES void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    const float max = max_of(row, cols);
    for (std::size_t c = 0; c < cols; ++c) row[c] = exp_approx(row[c] - max);
    const float inv = 1.0f / sum_of(row, cols);
    for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

}  // namespace embeddings::kernels
