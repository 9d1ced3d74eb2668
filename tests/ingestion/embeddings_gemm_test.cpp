// The encoder's matrix-product kernels against a double-precision product
// worked out directly, for every kernel this processor runs, on shapes that
// leave partial tiles and partial panels, with each epilogue.
#include "ingestion/embeddings/gemm.hpp"
#include "ingestion/embeddings/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using embeddings::gemm::Epilogue;
using embeddings::gemm::Kernel;

std::vector<float> random_values(std::size_t count, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(count);
  for (auto& x : v) x = normal(rng);
  return v;
}

struct Shape {
  std::size_t m, k, n;
};

struct EpilogueCase {
  const char* name;
  float scale;
  bool bias, residual, gelu;
};

TEST(Gemm, EveryKernelMatchesTheDirectProductOnPartialTilesAndPanels) {
  const std::vector<Shape> shapes = {
      {1, 1, 1},  {1, 32, 384}, {3, 7, 5},   {8, 32, 32},  {9, 33, 17}, {13, 64, 31},
      {6, 5, 16}, {7, 96, 100}, {40, 8, 112}, {112, 32, 8}, {17, 384, 48},
      // Full tiles whose k is shorter than one pass of four steps, and one
      // that ends two steps past the last whole pass.
      {12, 3, 20}, {18, 38, 40},
  };
  const std::vector<EpilogueCase> epilogues = {
      {"plain", 1.0f, false, false, false},
      {"scaled", 0.17677669f, false, false, false},
      {"bias and GELU", 1.0f, true, false, true},
      {"bias and residual", 1.0f, true, true, false},
  };
  std::mt19937 rng(5);
  for (const Kernel* kernel : embeddings::gemm::available_kernels()) {
    for (const auto& s : shapes) {
      // A with a row stride wider than k, as the attention reads its queries.
      const std::size_t lda = s.k + 3, ldc = s.n + 2;
      auto a = random_values(s.m * lda, rng);
      auto w = random_values(s.n * s.k, rng);  // n rows of k: a weight matrix
      auto bias = random_values(s.n, rng);
      auto residual = random_values(s.m * ldc, rng);
      std::vector<float> packed_w(embeddings::gemm::packed_floats(s.k, s.n, kernel->nr));
      embeddings::gemm::pack_transposed(w.data(), s.k, s.n, s.k, kernel->nr, packed_w.data());
      // The same B given as k rows of n: packing it by rows must give the same panels.
      std::vector<float> wt(s.k * s.n), packed_rows(packed_w.size());
      for (std::size_t i = 0; i < s.n; ++i)
        for (std::size_t j = 0; j < s.k; ++j) wt[j * s.n + i] = w[i * s.k + j];
      embeddings::gemm::pack_rows(wt.data(), s.n, s.k, s.n, kernel->nr, packed_rows.data());
      ASSERT_EQ(packed_rows, packed_w) << kernel->name;

      for (const auto& e : epilogues) {
        SCOPED_TRACE(std::string(kernel->name) + " " + e.name + " m=" + std::to_string(s.m) +
                     " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n));
        Epilogue ep;
        ep.scale = e.scale;
        ep.bias = e.bias ? bias.data() : nullptr;
        ep.residual = e.residual ? residual.data() : nullptr;
        ep.ld_residual = ldc;
        ep.gelu = e.gelu;
        // Columns past n and the padding of each row must stay untouched.
        const float sentinel = 12345.0f;
        std::vector<float> c(s.m * ldc, sentinel);
        embeddings::gemm::multiply(*kernel, a.data(), lda, s.m, packed_w.data(), s.k, s.n, 0,
                                   embeddings::gemm::panels_of(s.n, kernel->nr), c.data(), ldc, ep);
        for (std::size_t r = 0; r < s.m; ++r) {
          for (std::size_t col = 0; col < s.n; ++col) {
            double sum = 0, magnitude = 0;
            for (std::size_t kk = 0; kk < s.k; ++kk) {
              sum += double(a[r * lda + kk]) * w[col * s.k + kk];
              magnitude += std::abs(double(a[r * lda + kk]) * w[col * s.k + kk]);
            }
            double want = sum * e.scale + (e.bias ? bias[col] : 0.0) + (e.residual ? residual[r * ldc + col] : 0.0);
            if (e.gelu) want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
            ASSERT_NEAR(c[r * ldc + col], want, 1e-5 * (magnitude + 1.0)) << "row " << r << " column " << col;
          }
          for (std::size_t col = s.n; col < ldc; ++col) ASSERT_EQ(c[r * ldc + col], sentinel);
        }
      }
    }
  }
}

// A long k is packed in slices whose parts are added in turn: the sum must be
// the whole product, with the bias and residual counted once and GELU
// applied to the total, not to each part.
TEST(Gemm, SlicesOfALongKAddUpToTheWholeProduct) {
  std::mt19937 rng(13);
  for (const Kernel* kernel : embeddings::gemm::available_kernels()) {
    const std::size_t m = 19, k = 2 * embeddings::gemm::kSliceK + 100, n = kernel->nr + 3, ldc = n + 1;
    auto a = random_values(m * k, rng), w = random_values(n * k, rng), bias = random_values(n, rng);
    auto residual = random_values(m * ldc, rng);
    auto packed = embeddings::gemm::PackedMatrix::from_weights(*kernel, w.data(), n, k);
    ASSERT_EQ(packed.slices(), 3u);
    for (bool gelu : {false, true}) {
      SCOPED_TRACE(std::string(kernel->name) + (gelu ? " with GELU" : ""));
      Epilogue ep;
      ep.scale = 0.5f;
      ep.bias = bias.data();
      ep.residual = residual.data();
      ep.ld_residual = ldc;
      ep.gelu = gelu;
      std::vector<float> c(m * ldc, 12345.0f);
      for (std::size_t s = 0; s < packed.slices(); ++s)
        embeddings::gemm::multiply_slice(*kernel, a.data(), k, m, packed, s, 0, packed.panels(), c.data(), ldc, ep);
      for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t col = 0; col < n; ++col) {
          double sum = 0, magnitude = 0;
          for (std::size_t kk = 0; kk < k; ++kk) {
            sum += double(a[r * k + kk]) * w[col * k + kk];
            magnitude += std::abs(double(a[r * k + kk]) * w[col * k + kk]);
          }
          double want = sum * 0.5 + bias[col] + residual[r * ldc + col];
          if (gelu) want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
          ASSERT_NEAR(c[r * ldc + col], want, 1e-5 * (magnitude + 1.0)) << "row " << r << " column " << col;
        }
        ASSERT_EQ(c[r * ldc + n], 12345.0f);
      }
    }
  }
}

TEST(Gemm, TasksOfPanelsAndRowsTogetherGiveTheWholeProductBitForBit) {
  std::mt19937 rng(9);
  const Kernel& kernel = embeddings::gemm::best_kernel();
  const std::size_t m = 37, k = 48, n = 3 * kernel.nr + 5, panels = embeddings::gemm::panels_of(n, kernel.nr);
  auto a = random_values(m * k, rng), w = random_values(n * k, rng);
  auto packed = embeddings::gemm::PackedMatrix::from_weights(kernel, w.data(), n, k);
  std::vector<float> whole(m * n), pieces(m * n);
  embeddings::gemm::multiply(kernel, a.data(), k, m, packed.data(), k, n, 0, panels, whole.data(), n, {});
  // Rows split where no tile boundary falls, one panel at a time.
  for (std::size_t row0 : {std::size_t{0}, std::size_t{11}})
    for (std::size_t p = 0; p < panels; ++p) {
      const std::size_t rows = row0 == 0 ? 11 : m - 11;
      embeddings::gemm::multiply(kernel, a.data() + row0 * k, k, rows, packed.data(), k, n, p, p + 1,
                                 pieces.data() + row0 * n, n, {});
    }
  EXPECT_EQ(pieces, whole);
}

}  // namespace
