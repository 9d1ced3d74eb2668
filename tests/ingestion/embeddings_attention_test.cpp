// One head of the encoder's self-attention against softmax(Q K^T s) V worked
// out directly in double precision, with every product kernel this processor
// runs, on sequence lengths around the panel and vector widths, head widths
// on both paths, blocks of queries in the middle of a sequence, and scores
// far below zero, where a maximum taken over padding keys would wipe out
// every probability.
#include "ingestion/embeddings/attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using embeddings::gemm::Kernel;

struct Case {
  std::size_t length, width, query0, queries;
  bool far_below_zero;
};

TEST(Attention, OneHeadMatchesTheDirectFormula) {
  const Case cases[] = {
      {1, 32, 0, 1, false},     {7, 8, 0, 7, false},     {16, 32, 0, 16, false},  {17, 32, 0, 17, false},
      {17, 32, 0, 17, true},    {115, 32, 0, 115, false}, {115, 32, 40, 50, true}, {115, 12, 3, 100, false},
      {512, 32, 384, 128, false}, {30, 24, 5, 7, false},
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.5f);
  std::uniform_real_distribution<float> positive(1.0f, 2.0f);
  for (const Kernel* kernel : embeddings::gemm::available_kernels())
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel->name) + ", " + std::to_string(c.length) + " rows, width " +
                   std::to_string(c.width) + ", queries from " + std::to_string(c.query0) +
                   (c.far_below_zero ? ", scores far below zero" : ""));
      // Queries, keys and values side by side in each row, as the encoder
      // keeps them, with a gap so that the stride is not the width.
      const std::size_t w = c.width, ld = 3 * w + 5, ldc = w + 3, L = c.length;
      std::vector<float> rows(L * ld);
      for (std::size_t i = 0; i < L; ++i)
        for (std::size_t j = 0; j < w; ++j) {
          rows[i * ld + j] = c.far_below_zero ? -30.0f : normal(rng);
          rows[i * ld + w + j] = c.far_below_zero ? positive(rng) : normal(rng);
          rows[i * ld + 2 * w + j] = normal(rng);
        }
      const embeddings::attention::Head head{rows.data(), rows.data() + w, rows.data() + 2 * w, ld, L, w};
      const float scale = 1.0f / std::sqrt(static_cast<float>(w));
      constexpr float kUntouched = 7.0f;
      std::vector<float> ctx(L * ldc, kUntouched);
      embeddings::attention::Scratch scratch;
      embeddings::attention::run(*kernel, head, c.query0, c.queries, scale, ctx.data(), ldc, scratch);

      for (std::size_t i = 0; i < L; ++i) {
        const bool asked = i >= c.query0 && i < c.query0 + c.queries;
        std::vector<double> p(L);
        double max = -1e300, sum = 0;
        for (std::size_t j = 0; j < L; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < w; ++d) dot += double(rows[i * ld + d]) * rows[j * ld + w + d];
          p[j] = dot * scale;
          max = std::max(max, p[j]);
        }
        for (auto& v : p) sum += (v = std::exp(v - max));
        for (std::size_t d = 0; d < ldc; ++d) {
          const float got = ctx[i * ldc + d];
          if (!asked || d >= w) {
            ASSERT_EQ(got, kUntouched) << "row " << i << " column " << d;
            continue;
          }
          double want = 0;
          for (std::size_t j = 0; j < L; ++j) want += p[j] / sum * rows[j * ld + 2 * w + d];
          ASSERT_NEAR(got, want, 2e-5) << "row " << i << " column " << d;
        }
      }
    }
}

}  // namespace
