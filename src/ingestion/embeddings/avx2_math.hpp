// exp and GELU on the eight lanes of an AVX2 register, for the loops that
// are written with intrinsics (the product kernel's epilogue, softmax). They
// are kernels::exp_approx, kernels::erf_approx, kernels::erf_rational and
// kernels::gelu step for step, so a value agrees to the last bits whichever
// path computed it. Only call them from code built for AVX2 with FMA.
#pragma once

#include "ingestion/embeddings/kernels.hpp"

#include <immintrin.h>

#define RA_AVX2_MATH __attribute__((target("avx2,fma")))

namespace embeddings::avx2 {

RA_AVX2_MATH inline __m256 exp(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  const __m256 shifter = _mm256_set1_ps(12582912.0f);
  __m256 n = _mm256_sub_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), shifter), shifter);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// GELU through erf_approx, which needs exp: about three times the work of
// gelu() below, kept for the lanes far below zero.
RA_AVX2_MATH inline __m256 gelu_through_exp(__m256 v) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 x = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
  const __m256 a = _mm256_andnot_ps(sign_bit, x), u = _mm256_mul_ps(a, a);
  __m256 near = _mm256_set1_ps(-5.696655716747046e-4f);
  near = _mm256_fmadd_ps(near, u, _mm256_set1_ps(4.934506956487894e-3f));
  near = _mm256_fmadd_ps(near, u, _mm256_set1_ps(-2.67269816249609e-2f));
  near = _mm256_fmadd_ps(near, u, _mm256_set1_ps(1.1280788481235504e-1f));
  near = _mm256_fmadd_ps(near, u, _mm256_set1_ps(-3.7612414360046387e-1f));
  near = _mm256_fmadd_ps(near, u, _mm256_set1_ps(1.1283791065216064f));
  near = _mm256_mul_ps(near, a);
  const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
  __m256 poly = _mm256_set1_ps(1.061405429f);
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
  poly = _mm256_mul_ps(poly, t);
  const __m256 far = _mm256_fnmadd_ps(poly, exp(_mm256_sub_ps(_mm256_setzero_ps(), u)), _mm256_set1_ps(1.0f));
  __m256 y = _mm256_blendv_ps(far, near, _mm256_cmp_ps(a, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
  y = _mm256_or_ps(y, _mm256_and_ps(x, sign_bit));
  const __m256 half_v = _mm256_mul_ps(v, _mm256_set1_ps(0.5f));
  return _mm256_fmadd_ps(half_v, y, half_v);
}

RA_AVX2_MATH inline __m256 erf_rational(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-4.0f)), _mm256_set1_ps(4.0f));
  const __m256 u = _mm256_mul_ps(x, x);
  __m256 p = _mm256_set1_ps(-2.72614225801306e-10f);
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(2.77068142495902e-08f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(-2.10102402082508e-06f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(-5.69250639462346e-05f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(-7.34990630326855e-04f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(-2.95459980854025e-03f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(-1.60960333262415e-02f));
  __m256 q = _mm256_set1_ps(-1.45660718464996e-05f);
  q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(-2.13374055278905e-04f));
  q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(-1.68282697438203e-03f));
  q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(-7.37332916720468e-03f));
  q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(-1.42647390514189e-02f));
  return _mm256_div_ps(_mm256_mul_ps(p, x), q);
}

// kernels::gelu: the rational erf, and the exp form only where a lane is
// below kernels::kGeluTail (a branch, as such lanes are rare).
RA_AVX2_MATH inline __m256 gelu(__m256 v) {
  const __m256 half_v = _mm256_mul_ps(v, _mm256_set1_ps(0.5f));
  const __m256 y = _mm256_fmadd_ps(half_v, erf_rational(_mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f))), half_v);
  const __m256 tail = _mm256_cmp_ps(v, _mm256_set1_ps(kernels::kGeluTail), _CMP_LT_OQ);
  if (_mm256_movemask_ps(tail) == 0) return y;
  return _mm256_blendv_ps(y, gelu_through_exp(v), tail);
}

// The sum and the largest of a vector's eight lanes.
RA_AVX2_MATH inline float lane_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

RA_AVX2_MATH inline float lane_max(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
}

}  // namespace embeddings::avx2
