#include "ingestion/embeddings/gemm.hpp"

#include "ingestion/embeddings/avx2_math.hpp"
#include "ingestion/embeddings/kernels.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace embeddings::gemm {
namespace {

// Each kernel keeps an mr x nr tile of C in registers for the whole
// reduction: per step of k it loads one row of the panel and multiplies it
// by one value of each of the mr rows of A. mr and nr fill the register file
// (AVX-512: 12 x 2 zmm accumulators of 32; AVX2: 6 x 2 ymm of 16) while
// leaving room for the panel row and the broadcast.

#define RA_AVX512 __attribute__((target("avx512f,avx2,fma")))
#define RA_AVX2 __attribute__((target("avx2,fma")))

template <int MR, bool Ahead>
RA_AVX512 void tile_avx512_rows(const float* a, std::size_t lda, const float* b, std::size_t k, float* c,
                                std::size_t ldc, std::size_t cols, const TileEpilogue& e, const float* ahead) {
  __m512 lo[MR], hi[MR];
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
  for (std::size_t kk = 0; kk < k; ++kk, b += 32) {
    if constexpr (Ahead) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + kk * 32), _MM_HINT_T1);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + kk * 32 + 16), _MM_HINT_T1);
    }
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
      const __m512 av = _mm512_set1_ps(a[static_cast<std::size_t>(r) * lda + kk]);
      lo[r] = _mm512_fmadd_ps(av, b0, lo[r]);
      hi[r] = _mm512_fmadd_ps(av, b1, hi[r]);
    }
  }
  const __m512 scale = _mm512_set1_ps(e.scale);
  // Masked loads and stores keep a partial panel from touching memory past
  // the last column.
  const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : (cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : 0);
  __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
  if (e.bias) {
    bias0 = _mm512_maskz_loadu_ps(m0, e.bias);
    bias1 = _mm512_maskz_loadu_ps(m1, e.bias + 16);
  }
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
    __m512 v0 = _mm512_fmadd_ps(lo[r], scale, bias0), v1 = _mm512_fmadd_ps(hi[r], scale, bias1);
    if (e.residual) {
      const float* res = e.residual + static_cast<std::size_t>(r) * e.ld_residual;
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, res));
      v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, res + 16));
    }
    float* out = c + static_cast<std::size_t>(r) * ldc;
    _mm512_mask_storeu_ps(out, m0, v0);
    _mm512_mask_storeu_ps(out + 16, m1, v1);
  }
}

// The reduction of a full 6 x 16 tile, written out in assembly: four steps
// of k per pass of the loop and rows addressed from two base pointers, so
// that a step is its 12 multiply-adds, 2 panel loads and 6 broadcasts and
// about one instruction more (the compiler's loop took 27 instructions a
// step, recomputing row addresses, and unrolled it spilled accumulators).
// Rows 0-2 are at a0 + {0, 1, 2} * lda_bytes, rows 3-5 at a3 + the same.
// The sums start from zero. With `ahead`, one line of the panel there is
// fetched per step.
#define RA_ROW6(ADDR, LO, HI)                    \
  "vbroadcastss " ADDR ", %%ymm15\n\t"          \
  "vfmadd231ps %%ymm13, %%ymm15, %[" LO "]\n\t" \
  "vfmadd231ps %%ymm14, %%ymm15, %[" HI "]\n\t"
#define RA_STEP6(PF, B_OFF, A_OFF)                                    \
  PF(B_OFF)                                                           \
  "vmovups " B_OFF "(%[b]), %%ymm13\n\t"                              \
  "vmovups " B_OFF "+32(%[b]), %%ymm14\n\t"                           \
  RA_ROW6(A_OFF "(%[a0])", "l0", "h0") RA_ROW6(A_OFF "(%[a0],%[lda],1)", "l1", "h1") \
  RA_ROW6(A_OFF "(%[a0],%[lda],2)", "l2", "h2") RA_ROW6(A_OFF "(%[a3])", "l3", "h3") \
  RA_ROW6(A_OFF "(%[a3],%[lda],1)", "l4", "h4") RA_ROW6(A_OFF "(%[a3],%[lda],2)", "l5", "h5")
#define RA_ZERO6(LO, HI) "vxorps %[" LO "], %[" LO "], %[" LO "]\n\t" "vxorps %[" HI "], %[" HI "], %[" HI "]\n\t"
#define RA_NO_FETCH(B_OFF) ""
#define RA_FETCH(B_OFF) "prefetcht1 " B_OFF "(%[ahead])\n\t"
#define RA_KLOOP6(PF, AHEAD4, AHEAD1)                                                                 \
  RA_ZERO6("l0", "h0") RA_ZERO6("l1", "h1") RA_ZERO6("l2", "h2") RA_ZERO6("l3", "h3") RA_ZERO6("l4", "h4")     \
  RA_ZERO6("l5", "h5")                                                                                \
  "cmp $4, %[k]\n\t"                                                                                  \
  "jb 2f\n\t"                                                                                         \
  "1:\n\t" RA_STEP6(PF, "0", "0") RA_STEP6(PF, "64", "4") RA_STEP6(PF, "128", "8") RA_STEP6(PF, "192", "12") \
  "add $256, %[b]\n\t" AHEAD4 "add $16, %[a0]\n\t"                                                   \
  "add $16, %[a3]\n\t"                                                                                \
  "sub $4, %[k]\n\t"                                                                                  \
  "cmp $4, %[k]\n\t"                                                                                  \
  "jae 1b\n\t"                                                                                        \
  "2:\n\t"                                                                                            \
  "test %[k], %[k]\n\t"                                                                               \
  "jz 4f\n\t"                                                                                         \
  "3:\n\t" RA_STEP6(PF, "0", "0") "add $64, %[b]\n\t" AHEAD1 "add $4, %[a0]\n\t"                  \
  "add $4, %[a3]\n\t"                                                                                 \
  "dec %[k]\n\t"                                                                                      \
  "jnz 3b\n\t"                                                                                        \
  "4:\n\t"
#define RA_ACCUMULATORS                                                                                 \
  [l0] "=&x"(lo[0]), [h0] "=&x"(hi[0]), [l1] "=&x"(lo[1]), [h1] "=&x"(hi[1]), [l2] "=&x"(lo[2]),         \
      [h2] "=&x"(hi[2]), [l3] "=&x"(lo[3]), [h3] "=&x"(hi[3]), [l4] "=&x"(lo[4]), [h4] "=&x"(hi[4]),      \
      [l5] "=&x"(lo[5]), [h5] "=&x"(hi[5])

RA_AVX2 inline void multiply_6x16(const float* row0, const float* row3, std::size_t lda_bytes, const float* b,
                                  std::size_t k, const float* ahead, __m256 (&lo)[6], __m256 (&hi)[6]) {
  const char* a0 = reinterpret_cast<const char*>(row0);
  const char* a3 = reinterpret_cast<const char*>(row3);
  if (ahead) {
    asm volatile(RA_KLOOP6(RA_FETCH, "add $256, %[ahead]\n\t", "add $64, %[ahead]\n\t")
                 : [a0] "+r"(a0), [a3] "+r"(a3), [b] "+r"(b), [k] "+r"(k), [ahead] "+r"(ahead), RA_ACCUMULATORS
                 : [lda] "r"(lda_bytes)
                 : "xmm13", "xmm14", "xmm15", "cc", "memory");
  } else {
    asm volatile(RA_KLOOP6(RA_NO_FETCH, "", "")
                 : [a0] "+r"(a0), [a3] "+r"(a3), [b] "+r"(b), [k] "+r"(k), RA_ACCUMULATORS
                 : [lda] "r"(lda_bytes)
                 : "xmm13", "xmm14", "xmm15", "cc", "memory");
  }
}

#undef RA_ACCUMULATORS
#undef RA_KLOOP6
#undef RA_FETCH
#undef RA_NO_FETCH
#undef RA_ZERO6
#undef RA_STEP6
#undef RA_ROW6

template <int MR, bool Ahead>
RA_AVX2 void tile_avx2_rows(const float* a, std::size_t lda, const float* b, std::size_t k, float* c,
                            std::size_t ldc, std::size_t cols, const TileEpilogue& e, const float* ahead) {
  __m256 lo[MR], hi[MR];
  const float* row[MR];
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    lo[r] = hi[r] = _mm256_setzero_ps();
    row[r] = a + static_cast<std::size_t>(r) * lda;
  }
  if constexpr (MR == 6) {
    multiply_6x16(row[0], row[3], lda * sizeof(float), b, k, Ahead ? ahead : nullptr, lo, hi);
  } else {
    for (std::size_t kk = 0; kk < k; ++kk, b += 16) {
      // One 64-byte line of the panel ahead per step.
      if constexpr (Ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + kk * 16), _MM_HINT_T1);
      const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
      for (int r = 0; r < MR; ++r) {
        const __m256 av = _mm256_broadcast_ss(row[r] + kk);
        lo[r] = _mm256_fmadd_ps(av, b0, lo[r]);
        hi[r] = _mm256_fmadd_ps(av, b1, hi[r]);
      }
    }
  }
  const __m256 scale = _mm256_set1_ps(e.scale);
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    float* out = c + static_cast<std::size_t>(r) * ldc;
    const float* res = e.residual ? e.residual + static_cast<std::size_t>(r) * e.ld_residual : nullptr;
    __m256 v0 = _mm256_mul_ps(lo[r], scale), v1 = _mm256_mul_ps(hi[r], scale);
    if (cols == 16) {
      if (e.bias) {
        v0 = _mm256_add_ps(v0, _mm256_loadu_ps(e.bias));
        v1 = _mm256_add_ps(v1, _mm256_loadu_ps(e.bias + 8));
      }
      if (res) {
        v0 = _mm256_add_ps(v0, _mm256_loadu_ps(res));
        v1 = _mm256_add_ps(v1, _mm256_loadu_ps(res + 8));
      }
      if (e.gelu) {
        v0 = avx2::gelu(v0);
        v1 = avx2::gelu(v1);
      }
      _mm256_storeu_ps(out, v0);
      _mm256_storeu_ps(out + 8, v1);
    } else {
      alignas(32) float row[16];
      _mm256_store_ps(row, v0);
      _mm256_store_ps(row + 8, v1);
      for (std::size_t j = 0; j < cols; ++j) {
        const float v = row[j] + (e.bias ? e.bias[j] : 0.0f) + (res ? res[j] : 0.0f);
        out[j] = e.gelu ? kernels::gelu(v) : v;
      }
    }
  }
}

constexpr std::size_t kPlainNr = 16;

template <int MR>
void tile_plain_rows(const float* a, std::size_t lda, const float* b, std::size_t k, float* c, std::size_t ldc,
                     std::size_t cols, const TileEpilogue& e, const float*) {
  float acc[MR][kPlainNr] = {};
  for (std::size_t kk = 0; kk < k; ++kk, b += kPlainNr)
    for (int r = 0; r < MR; ++r) {
      const float av = a[static_cast<std::size_t>(r) * lda + kk];
      for (std::size_t j = 0; j < kPlainNr; ++j) acc[r][j] += av * b[j];
    }
  for (int r = 0; r < MR; ++r) {
    float* out = c + static_cast<std::size_t>(r) * ldc;
    const float* res = e.residual ? e.residual + static_cast<std::size_t>(r) * e.ld_residual : nullptr;
    for (std::size_t j = 0; j < cols; ++j)
      out[j] = acc[r][j] * e.scale + (e.bias ? e.bias[j] : 0.0f) + (res ? res[j] : 0.0f);
  }
}

// Tiles of fewer rows than mr (the last rows of A) get their own unrolled
// copy, so the full tiles keep every accumulator in a register.
#define RA_TILE_ARGS a, lda, b, k, c, ldc, cols, e, ahead
#define RA_TILE_ARGS_M a, lda, m, b, k, c, ldc, cols, e, ahead
#define RA_TILE_PARAMS                                                                                   \
  const float *a, std::size_t lda, std::size_t m, const float *b, std::size_t k, float *c, std::size_t ldc, \
      std::size_t cols, const TileEpilogue &e, const float *ahead

template <bool Ahead>
RA_AVX512 void tile_avx512_of(RA_TILE_PARAMS) {
  switch (m) {
    case 1: return tile_avx512_rows<1, Ahead>(RA_TILE_ARGS);
    case 2: return tile_avx512_rows<2, Ahead>(RA_TILE_ARGS);
    case 3: return tile_avx512_rows<3, Ahead>(RA_TILE_ARGS);
    case 4: return tile_avx512_rows<4, Ahead>(RA_TILE_ARGS);
    case 5: return tile_avx512_rows<5, Ahead>(RA_TILE_ARGS);
    case 6: return tile_avx512_rows<6, Ahead>(RA_TILE_ARGS);
    case 7: return tile_avx512_rows<7, Ahead>(RA_TILE_ARGS);
    case 8: return tile_avx512_rows<8, Ahead>(RA_TILE_ARGS);
    case 9: return tile_avx512_rows<9, Ahead>(RA_TILE_ARGS);
    case 10: return tile_avx512_rows<10, Ahead>(RA_TILE_ARGS);
    case 11: return tile_avx512_rows<11, Ahead>(RA_TILE_ARGS);
    default: return tile_avx512_rows<12, Ahead>(RA_TILE_ARGS);
  }
}

RA_AVX512 void tile_avx512(RA_TILE_PARAMS) {
  return ahead ? tile_avx512_of<true>(RA_TILE_ARGS_M) : tile_avx512_of<false>(RA_TILE_ARGS_M);
}

template <bool Ahead>
RA_AVX2 void tile_avx2_of(RA_TILE_PARAMS) {
  switch (m) {
    case 1: return tile_avx2_rows<1, Ahead>(RA_TILE_ARGS);
    case 2: return tile_avx2_rows<2, Ahead>(RA_TILE_ARGS);
    case 3: return tile_avx2_rows<3, Ahead>(RA_TILE_ARGS);
    case 4: return tile_avx2_rows<4, Ahead>(RA_TILE_ARGS);
    case 5: return tile_avx2_rows<5, Ahead>(RA_TILE_ARGS);
    default: return tile_avx2_rows<6, Ahead>(RA_TILE_ARGS);
  }
}

RA_AVX2 void tile_avx2(RA_TILE_PARAMS) {
  return ahead ? tile_avx2_of<true>(RA_TILE_ARGS_M) : tile_avx2_of<false>(RA_TILE_ARGS_M);
}

void tile_plain(RA_TILE_PARAMS) {
  switch (m) {
    case 1: return tile_plain_rows<1>(RA_TILE_ARGS);
    case 2: return tile_plain_rows<2>(RA_TILE_ARGS);
    case 3: return tile_plain_rows<3>(RA_TILE_ARGS);
    default: return tile_plain_rows<4>(RA_TILE_ARGS);
  }
}

const Kernel kAvx512{"avx512", 32, 12, false, tile_avx512};
const Kernel kAvx2{"avx2", 16, 6, true, tile_avx2};
const Kernel kPlain{"plain", kPlainNr, 4, false, tile_plain};

}  // namespace

const std::vector<const Kernel*>& available_kernels() {
  static const std::vector<const Kernel*> kernels = [] {
    std::vector<const Kernel*> k;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) k.push_back(&kAvx512);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) k.push_back(&kAvx2);
    k.push_back(&kPlain);
    return k;
  }();
  return kernels;
}

void pack_transposed(const float* w, std::size_t ldw, std::size_t n, std::size_t k, std::size_t nr, float* out) {
  for (std::size_t panel = 0; panel < panels_of(n, nr); ++panel) {
    const std::size_t col0 = panel * nr, cols = std::min(nr, n - col0);
    float* dst = out + panel * k * nr;
    for (std::size_t kk = 0; kk < k; ++kk) {
      for (std::size_t j = 0; j < cols; ++j) dst[kk * nr + j] = w[(col0 + j) * ldw + kk];
      for (std::size_t j = cols; j < nr; ++j) dst[kk * nr + j] = 0.0f;
    }
  }
}

void pack_rows(const float* b, std::size_t ldb, std::size_t k, std::size_t n, std::size_t nr, float* out) {
  for (std::size_t panel = 0; panel < panels_of(n, nr); ++panel) {
    const std::size_t col0 = panel * nr, cols = std::min(nr, n - col0);
    float* dst = out + panel * k * nr;
    for (std::size_t kk = 0; kk < k; ++kk) {
      std::memcpy(dst + kk * nr, b + kk * ldb + col0, cols * sizeof(float));
      for (std::size_t j = cols; j < nr; ++j) dst[kk * nr + j] = 0.0f;
    }
  }
}

namespace {

// A tile of fewer rows has fewer independent chains of multiply-adds than the
// units can overlap: below this many rows it runs at the chains' latency.
constexpr std::size_t kMinTileRows = 4;

// The row counts of the tiles that cover m rows: full tiles, except that a
// short last tile is evened out with the full ones before it (19 rows as
// 5, 5, 5, 4 rather than 6, 6, 6, 1).
std::size_t row_tiles(std::size_t m, std::size_t mr, std::size_t* rows) {
  std::size_t count = m / mr, rest = m % mr;
  for (std::size_t i = 0; i < count; ++i) rows[i] = mr;
  if (rest == 0) return count;
  // Take back as few full tiles as it needs to share the rest evenly with
  // no tile below kMinTileRows.
  std::size_t taken = 0;
  while (taken < count && (rest + taken * mr) / (taken + 1) < kMinTileRows) ++taken;
  count -= taken;
  const std::size_t parts = taken + 1, total = rest + taken * mr;
  for (std::size_t i = 0; i < parts; ++i) rows[count + i] = total / parts + (i < total % parts ? 1 : 0);
  return count + parts;
}

}  // namespace

void multiply(const Kernel& kernel, const float* a, std::size_t lda, std::size_t m, const float* packed,
              std::size_t k, std::size_t n, std::size_t first_panel, std::size_t last_panel, float* c,
              std::size_t ldc, const Epilogue& e, std::size_t c_first_col) {
  const std::size_t nr = kernel.nr, mr = kernel.mr, panels = panels_of(n, nr);
  constexpr std::size_t kTilesAtOnce = 64;
  std::size_t tile_rows[kTilesAtOnce];
  // Rows in runs of whole tiles, so tile_rows stays small however long A is.
  const std::size_t run_rows = (kTilesAtOnce - 2) * mr;
  for (std::size_t run0 = 0; run0 < m; run0 += run_rows) {
    const std::size_t run_m = std::min(run_rows, m - run0);
    const std::size_t tiles = row_tiles(run_m, mr, tile_rows);
    for (std::size_t panel = first_panel; panel < last_panel; ++panel) {
      const std::size_t col0 = panel * nr, cols = std::min(nr, n - col0);
      const float* b = packed + panel * k * nr;
      for (std::size_t t = 0, row0 = run0; t < tiles; row0 += tile_rows[t++]) {
        const std::size_t rows = tile_rows[t];
        TileEpilogue te{e.scale, e.bias ? e.bias + col0 : nullptr,
                        e.residual ? e.residual + row0 * e.ld_residual + (col0 - c_first_col) : nullptr,
                        e.ld_residual, e.gelu && kernel.gelu_in_tile};
        float* out = c + row0 * ldc + (col0 - c_first_col);
        // The first tile of a panel fetches the next panel while the rest
        // of A passes this one: a weight panel that comes from memory would
        // otherwise stall its first tile on every line.
        const float* ahead = t == 0 && panel + 1 < panels ? b + k * nr : nullptr;
        kernel.tile(a + row0 * lda, lda, rows, b, k, out, ldc, cols, te, ahead);
        // The tile is still in the first-level cache.
        if (e.gelu && !kernel.gelu_in_tile)
          for (std::size_t r = 0; r < rows; ++r) kernels::gelu_rows(out + r * ldc, cols);
      }
    }
  }
}

Epilogue slice_epilogue(const Epilogue& e, const PackedMatrix& w, std::size_t s, const float* c, std::size_t ldc) {
  Epilogue part = e;
  if (s > 0) {
    part.bias = nullptr;
    part.residual = c;
    part.ld_residual = ldc;
  }
  part.gelu = e.gelu && s + 1 == w.slices();
  return part;
}

void multiply_slice(const Kernel& kernel, const float* a, std::size_t lda, std::size_t m, const PackedMatrix& w,
                    std::size_t s, std::size_t first_panel, std::size_t last_panel, float* c, std::size_t ldc,
                    const Epilogue& e, std::size_t c_first_col) {
  const Epilogue part = slice_epilogue(e, w, s, c, ldc);
  multiply(kernel, a + w.slice_start(s), lda, m, w.slice(s), w.slice_rows(s), w.n(), first_panel, last_panel, c,
           ldc, part, c_first_col);
}

float* FloatBuffer::ensure_large(std::size_t count) {
  if (count <= capacity_) return data_.get();
  constexpr std::size_t kPage = std::size_t{2} << 20;
  std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
  if (bytes % kPage >= kPage / 4 * 3) bytes = (bytes + kPage - 1) / kPage * kPage;
  if (bytes < kPage) return ensure(count);
  void* p = std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage);
  if (!p) throw std::bad_alloc();
  // Only advice: without it (or where the system refuses) the block works
  // the same in 4 KB pages.
  madvise(p, bytes / kPage * kPage, MADV_HUGEPAGE);
  data_.reset(static_cast<float*>(p));
  capacity_ = count;
  return data_.get();
}

PackedMatrix PackedMatrix::from_weights(const Kernel& kernel, const float* w, std::size_t n, std::size_t k) {
  PackedMatrix p;
  p.k_ = k;
  p.n_ = n;
  p.nr_ = kernel.nr;
  // Slices of even length in whole panel widths: 1,000 rows as 336, 336,
  // 328 rather than 384, 384, 232 (kSliceK is itself a whole number of
  // widths, so no slice grows past it).
  static_assert(kSliceK % 32 == 0);
  const std::size_t slices = std::max<std::size_t>(1, (k + kSliceK - 1) / kSliceK);
  p.slice_k_ = std::max<std::size_t>(1, (k + slices - 1) / slices);
  if (slices > 1) p.slice_k_ = (p.slice_k_ + kernel.nr - 1) / kernel.nr * kernel.nr;
  float* out = p.data_.ensure_large(packed_floats(k, n, kernel.nr));
  for (std::size_t s = 0; s < p.slices(); ++s)
    pack_transposed(w + p.slice_start(s), k, n, p.slice_rows(s), kernel.nr, out + (p.slice(s) - p.data()));
  return p;
}

}  // namespace embeddings::gemm
