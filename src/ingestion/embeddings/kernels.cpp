#include "ingestion/embeddings/kernels.hpp"

#include <cmath>

namespace embeddings::kernels {

// Each loop is also built for AVX2 with FMA and picked at load time where the
// processor has them; elsewhere the SSE2 build runs.
#define RA_VECTOR_CLONES __attribute__((target_clones("arch=haswell", "default")))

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
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) sum += row[c];
    const float mean = sum * inv_n;
    float sq = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      float d = row[c] - mean;
      sq += d * d;
    }
    const float inv_std = 1.0f / std::sqrt(sq * inv_n + eps);
    for (std::size_t c = 0; c < cols; ++c) row[c] = (row[c] - mean) * inv_std * gamma[c] + beta[c];
  }
}

RA_VECTOR_CLONES void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    float max = row[0];
    for (std::size_t c = 1; c < cols; ++c) max = row[c] > max ? row[c] : max;
    for (std::size_t c = 0; c < cols; ++c) row[c] = exp_approx(row[c] - max);
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) sum += row[c];
    const float inv = 1.0f / sum;
    for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

}  // namespace embeddings::kernels
