// The element-wise parts of the encoder's forward pass, written as plain
// loops over contiguous floats without library calls so the compiler can
// vectorise them. exp and erf are polynomial approximations accurate to a few
// units in the last place of a float, far below what the model can tell.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace embeddings::kernels {

// e^x for x in about [-87, 88]; inputs outside are clamped.
inline float exp_approx(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  // x = n ln2 + r with |r| <= ln2 / 2; n rounded to nearest by the 1.5 * 2^23 trick.
  float n = x * 1.44269504088896341f;
  n = (n + 12582912.0f) - 12582912.0f;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  auto scale = std::bit_cast<float>(static_cast<std::int32_t>((static_cast<std::int32_t>(n) + 127) << 23));
  return p * scale;
}

// erf(x) with an absolute error below 3e-7: an odd polynomial (fitted on
// [0, 1]) near zero, where 1 - erfc would lose its digits, and Abramowitz and
// Stegun's 7.1.26 beyond. Both sides are computed so the loop stays branch-free.
inline float erf_approx(float x) {
  float a = x < 0.0f ? -x : x;
  float u = a * a;
  float near = ((((-5.696655716747046e-4f * u + 4.934506956487894e-3f) * u - 2.67269816249609e-2f) * u +
                 1.1280788481235504e-1f) * u - 3.7612414360046387e-1f) * u + 1.1283791065216064f;
  near *= a;
  float t = 1.0f / (1.0f + 0.3275911f * a);
  float poly = ((((1.061405429f * t - 1.453152027f) * t + 1.421413741f) * t - 0.284496736f) * t +
                0.254829592f) * t;
  float far = 1.0f - poly * exp_approx(-u);
  float y = a < 1.0f ? near : far;
  return x < 0.0f ? -y : y;
}

// erf(x) as x * P(x^2) / Q(x^2) on x clamped to [-4, 4]: a third of
// erf_approx's operations and no exp, within 2e-7 of erf, but only in
// absolute terms, which 1 + erf(x) far below zero cannot afford.
inline float erf_rational(float x) {
  x = x < -4.0f ? -4.0f : (x > 4.0f ? 4.0f : x);
  const float u = x * x;
  float p = -2.72614225801306e-10f;
  p = p * u + 2.77068142495902e-08f;
  p = p * u - 2.10102402082508e-06f;
  p = p * u - 5.69250639462346e-05f;
  p = p * u - 7.34990630326855e-04f;
  p = p * u - 2.95459980854025e-03f;
  p = p * u - 1.60960333262415e-02f;
  float q = -1.45660718464996e-05f;
  q = q * u - 2.13374055278905e-04f;
  q = q * u - 1.68282697438203e-03f;
  q = q * u - 7.37332916720468e-03f;
  q = q * u - 1.42647390514189e-02f;
  return p * x / q;
}

// Below this, GELU's value is a small difference 1 + erf(x / sqrt 2) that
// erf_rational's absolute error would swamp; there it takes erf_approx.
constexpr float kGeluTail = -3.0f;

// GELU in its exact form, x * (1 + erf(x / sqrt 2)) / 2.
inline float gelu(float x) {
  const float e = x < kGeluTail ? erf_approx(x * 0.70710678118654752f) : erf_rational(x * 0.70710678118654752f);
  return 0.5f * x * (1.0f + e);
}

void gelu_rows(float* x, std::size_t count);
void add_bias_rows(float* x, std::size_t rows, std::size_t cols, const float* bias);
// x = layer_norm(x + residual) row by row (residual may be null).
void add_layer_norm_rows(float* x, const float* residual, std::size_t rows, std::size_t cols,
                         const float* gamma, const float* beta, float eps);
// Softmax of each row of a rows x cols matrix with row stride `stride`; the
// AVX2 build where the processor has it, else softmax_rows_portable.
void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride);
void softmax_rows_portable(float* x, std::size_t rows, std::size_t cols, std::size_t stride);

}  // namespace embeddings::kernels
