// The fallback embedder, the normalisation rule, embedding blobs, the model
// cache folder and the accuracy of the encoder's approximations.
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/embeddings/avx2_math.hpp"
#include "ingestion/embeddings/kernels.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using test_support::ScopedEnv;

// Checks the embedding code against references worked out here in plain arithmetic. Where the
// result is defined exactly, as for the digest vector, the normalisation and the cache path, the
// comparison is exact. Where the code approximates, as for erf, exp, gelu and softmax, the
// reference is computed in double and the worst or per-element error is held under a bound. The
// scalar checks run before the AVX2 ones, which are skipped on a machine without that support.
std::vector<unsigned char> sha256(const std::string& text) {
  std::vector<unsigned char> h(32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h.data());
  return h;
}

// The fallback vector worked out from its rule: byte k mod 32 of the digest
// over +255 or -255 by parity, then scaled by 1/sqrt of the float sum of squares.
std::vector<float> expected_fallback(const std::string& text) {
  auto h = sha256(text);
  // 384 is 12 times 32, so the digest is used twelve times in full.
  std::vector<float> v(384);
  float s = 0.0f;
  for (std::size_t k = 0; k < 384; ++k) {
    // A byte of 51 gives 0.2 at an even k and -0.2 at an odd k; a byte of 0 at an odd k gives
    // -0.0, not 0.0.
    v[k] = static_cast<float>(h[k % 32]) / (k % 2 == 0 ? 255.0f : -255.0f);
    // The sum stays in float and runs in index order: a double sum or another order could round
    // differently and spoil the bit comparison.
    s += v[k] * v[k];
  }
  float f = 1.0f / std::sqrt(s);
  for (auto& x : v) x *= f;
  return v;
}

// Compares bytes, so 0.0 and -0.0 differ here although == calls them equal. The size check comes
// first and keeps memcmp within both buffers; 4 is the size of a float.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(FallbackEmbedding, FollowsTheDigestRuleBitForBit) {
  // The last text has a NUL inside, and the explicit length 3 keeps it; a string built from the
  // bare literal would be just "a".
  for (const std::string& text : std::vector<std::string>{"hello", "Ünïcödé text — 中文", std::string(10000, 'x'), std::string("a\0b", 3)}) {
    auto v = embeddings::fallback_embedding(text, "test");
    EXPECT_TRUE(bit_equal(v, expected_fallback(text))) << text.substr(0, 20);
    // The second argument must not influence the vector.
    EXPECT_TRUE(bit_equal(v, embeddings::fallback_embedding(text, "another reason")));
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
    for (std::size_t k = 0; k < 384; ++k) {
      EXPECT_EQ(std::signbit(v[k]), k % 2 == 1) << k;  // odd positions carry the minus sign, even zero included
      // 32 is even, so k and k + 32 share both digest byte and sign. 351 is the last position with
      // a partner, 383.
      if (k < 352) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v[k]), std::bit_cast<std::uint32_t>(v[k + 32]));
      }
    }
  }
}

TEST(FallbackEmbedding, ZeroByteAtAnOddPositionGivesNegativeZero) {
  // Search for a text whose digest has a zero byte at an odd index.
  for (int i = 0; i < 100000; ++i) {
    // A digest has 16 odd positions, so about 6 in 100 texts should hit a zero byte and a match is
    // expected within a few dozen tries; the loop limit only bounds the search.
    std::string text = "zero-" + std::to_string(i);
    auto h = sha256(text);
    for (std::size_t j = 1; j < 32; j += 2) {
      if (h[j] != 0) continue;
      auto v = embeddings::fallback_embedding(text, "test");
      EXPECT_EQ(v[j], 0.0f);
      // The equality above also holds for +0.0, so the sign needs its own check.
      EXPECT_TRUE(std::signbit(v[j]));
      EXPECT_TRUE(std::signbit(v[j + 32]));
      return;
    }
  }
  // Reached only when no text matched, so the test cannot pass without having checked a negative
  // zero.
  FAIL() << "no digest with a zero byte at an odd index";
}

// Scaling happens only when the float sum of squares exceeds 2^-23, about 1.192e-7. At or below
// that the vector keeps its exact bits, so an all-zero vector does not turn into NaN through
// 1/sqrt(0).
TEST(NormalizeEmbedding, ScalesOnlyAboveTheSingleEpsilon) {
  struct Case {
    std::vector<float> in;
    bool scaled;
  };
  const std::vector<Case> cases = {
      {{3.0f, 4.0f}, true},
      {{1e-3f, 0.0f}, true},              // s = 1e-6 > 2^-23
      {{2e-4f, 2e-4f}, false},            // s = 8e-8
      {{0.0f, 0.0f, 0.0f}, false},
      {{3.5e-4f}, true},                  // s = 1.225e-7, just above 2^-23
      {{3.45e-4f}, false},                // s = 1.190e-7, just below
  };
  for (const auto& c : cases) {
    auto v = c.in;
    embeddings::normalize_embedding(v);
    if (!c.scaled) {
      EXPECT_TRUE(bit_equal(v, c.in));
      continue;
    }
    float s = 0.0f;
    for (float x : c.in) s += x * x;
    float f = 1.0f / std::sqrt(s);
    // Exact equality works because the expectation repeats the same float steps: for {3, 4} the
    // sum is 25, the factor 0.2 and the result about {0.6, 0.8}.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], c.in[i] * f);
  }
}

// XDG_DATA_HOME counts only when it holds an absolute path; unset, empty or relative values lead
// to .local/share under HOME.
TEST(ModelCacheDir, FollowsTheDataHome) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data/x", "/home/u", "/data/x/VellumarkVault/models"},
      {nullptr, "/home/u", "/home/u/.local/share/VellumarkVault/models"},
      {"", "/home/u", "/home/u/.local/share/VellumarkVault/models"},
      {"relative/dir", "/home/u", "/home/u/.local/share/VellumarkVault/models"},
  };
  for (const auto& c : cases) {
    // A std::string cannot be built from nullptr, so an unset variable gets a placeholder here and
    // the pointer passed below tells unset from empty.
    std::string xdg = c.xdg ? c.xdg : "", home = c.home ? c.home : "";
    ScopedEnv e1("XDG_DATA_HOME", c.xdg ? &xdg : nullptr);
    ScopedEnv e2("HOME", c.home ? &home : nullptr);
    EXPECT_EQ(embeddings::model_cache_dir(), c.expected);
  }
}

// AVX2 and FMA are separate processor features, so both are asked for.
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// Reads and writes exactly eight floats per pointer, with no alignment needed. Call it only after
// has_avx2() returned true, since the instructions would otherwise end the process.
RA_AVX2_MATH void avx2_gelu_and_exp(const float* x, float* gelu, const float* y, float* exp) {
  _mm256_storeu_ps(gelu, embeddings::avx2::gelu(_mm256_loadu_ps(x)));
  _mm256_storeu_ps(exp, embeddings::avx2::exp(_mm256_loadu_ps(y)));
}

TEST(EncoderKernels, ApproximationsStayWithinFloatAccuracy) {
  double worst_erf = 0, worst_exp = 0, worst_gelu = 0;
  for (int i = -200000; i <= 200000; ++i) {
    float x = static_cast<float>(i) * 5e-5f;  // [-10, 10]
    worst_erf = std::max(worst_erf, std::abs(double(embeddings::kernels::erf_approx(x)) - std::erf(double(x))));
    double g = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    // Gelu falls towards 0 for negative x, where a relative error would say little. The divisor
    // makes the error absolute while |g| is below 1 and relative above it.
    worst_gelu = std::max(worst_gelu, std::abs(double(embeddings::kernels::gelu(x)) - g) / std::max(1.0, std::abs(g)));
    // Within this range exp runs from about 4.5e-38 to 2.2e35, which a normal float can hold, and
    // the relative error never divides by zero.
    float y = static_cast<float>(i) * 4.3e-4f;  // about [-86, 86]
    double e = std::exp(double(y));
    worst_exp = std::max(worst_exp, std::abs(double(embeddings::kernels::exp_approx(y)) - e) / e);
  }
  EXPECT_LT(worst_erf, 3e-7);
  EXPECT_LT(worst_gelu, 5e-7);
  EXPECT_LT(worst_exp, 3e-7);
  EXPECT_EQ(embeddings::kernels::exp_approx(-1000.0f) < 1e-37f, true);
  // Far outside the sampled range the result must settle on exactly 1 or -1.
  EXPECT_EQ(embeddings::kernels::erf_approx(30.0f), 1.0f);
  EXPECT_EQ(embeddings::kernels::erf_approx(-30.0f), -1.0f);

  // The eight-lane forms the product kernel and softmax use, over the same ranges.
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 here";
  double worst_vector_gelu = 0, worst_vector_exp = 0;
  // The last block starts at 200000 and so reaches slightly past the scalar range, to x =
  // 10.00035.
  for (int i = -200000; i <= 200000; i += 8) {
    float x[8], y[8], g[8], e[8];
    for (int j = 0; j < 8; ++j) {
      x[j] = static_cast<float>(i + j) * 5e-5f;
      y[j] = static_cast<float>(i + j) * 4.3e-4f;
    }
    avx2_gelu_and_exp(x, g, y, e);
    for (int j = 0; j < 8; ++j) {
      double want_g = 0.5 * x[j] * (1.0 + std::erf(x[j] / std::sqrt(2.0)));
      worst_vector_gelu = std::max(worst_vector_gelu, std::abs(g[j] - want_g) / std::max(1.0, std::abs(want_g)));
      double want_e = std::exp(double(y[j]));
      worst_vector_exp = std::max(worst_vector_exp, std::abs(e[j] - want_e) / want_e);
    }
  }
  EXPECT_LT(worst_vector_gelu, 5e-7);
  EXPECT_LT(worst_vector_exp, 3e-7);
}

// Softmax rows of every length around the vector width and a typical
// sequence, inside a wider stride whose padding must stay untouched.
TEST(EncoderKernels, SoftmaxMatchesTheDirectFormulaOnRaggedRows) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  for (std::size_t cols : {1, 2, 7, 8, 9, 15, 16, 17, 115, 512}) {
    // Five spare floats end each row, and with three rows a kernel that mixed up cols and stride
    // would go wrong from the second row on.
    const std::size_t rows = 3, stride = cols + 5;
    std::vector<float> x(rows * stride);
    for (auto& v : x) v = normal(rng);
    for (int portable = 0; portable < 2; ++portable) {
      SCOPED_TRACE((portable ? "portable, " : "") + std::to_string(cols) + " columns");
      // The kernels work in place, so each form gets its own copy and x stays as the reference.
      auto got = x;
      if (portable)
        embeddings::kernels::softmax_rows_portable(got.data(), rows, cols, stride);
      else
        embeddings::kernels::softmax_rows(got.data(), rows, cols, stride);
      for (std::size_t r = 0; r < rows; ++r) {
        const float* in = x.data() + r * stride;
        // With the maximum subtracted no exponent is above 0 and one term is exactly 1, so the sum
        // cannot overflow or be zero. A single column gives 1.
        double max = *std::max_element(in, in + cols), sum = 0;
        for (std::size_t c = 0; c < cols; ++c) sum += std::exp(double(in[c]) - max);
        for (std::size_t c = 0; c < cols; ++c)
          ASSERT_NEAR(got[r * stride + c], std::exp(double(in[c]) - max) / sum, 1e-6) << "row " << r << " column " << c;
        for (std::size_t c = cols; c < stride; ++c) ASSERT_EQ(got[r * stride + c], x[r * stride + c]);
      }
    }
  }
}

}  // namespace
