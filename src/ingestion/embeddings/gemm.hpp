// The encoder's matrix products: C = A * B with B packed beforehand into
// column panels (each panel is K rows of `nr` consecutive floats, zero past
// the last column), which is the order the kernel reads them in. The weight
// matrices are packed once at load, so a call reads them straight from their
// packed copy instead of rearranging them on every product.
//
// Three kernels (AVX-512, AVX2 with FMA, plain C++) share one packed layout
// shape with different panel widths; best_kernel() names the fastest this
// processor runs. All functions are pure and safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace embeddings::gemm {

// A grow-only, 64-byte aligned float buffer whose contents are left
// uninitialised: scratch that is written before it is read, reused from call
// to call without clearing.
class FloatBuffer {
 public:
  float* ensure(std::size_t count) {
    if (count > capacity_) {
      std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
      void* p = std::aligned_alloc(64, bytes);
      if (!p) throw std::bad_alloc();
      data_.reset(static_cast<float*>(p));
      capacity_ = count;
    }
    return data_.get();
  }
  // The same for a large block read over and over (packed weights): it is
  // asked to be backed by 2 MB pages where they are whole, as a product that
  // streams a matrix through 4 KB pages spends its first steps on each page
  // waiting for the address translation, and the hardware prefetchers stop
  // at each 4 KB boundary. A last part of at least 3/4 of a page is rounded
  // up to a whole one; a smaller one stays in 4 KB pages.
  float* ensure_large(std::size_t count);
  float* data() const { return data_.get(); }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> data_;
  std::size_t capacity_ = 0;
};

// What is done to a tile of results before it is stored:
// c = (a * b) * scale + bias[col] + residual[row, col], then GELU if asked.
struct Epilogue {
  float scale = 1.0f;
  const float* bias = nullptr;      // n values, or none
  const float* residual = nullptr;  // rows like c, stride ld_residual, or none
  std::size_t ld_residual = 0;
  bool gelu = false;
};

// The part of an epilogue one tile sees: bias and residual already moved to
// the tile's first row and column.
struct TileEpilogue {
  float scale;
  const float* bias;
  const float* residual;
  std::size_t ld_residual;
  bool gelu;  // only for kernels with gelu_in_tile
};

struct Kernel {
  const char* name;
  std::size_t nr;  // panel width
  std::size_t mr;  // rows per tile
  bool gelu_in_tile;  // applies GELU to the tile while it is in registers
  // c[m, cols] = epilogue(a[m, k] * panel[k, cols]) for m <= mr, cols <= nr.
  // With `ahead`, the tile also asks for the panel of k x nr floats there to
  // be brought into the second-level cache, a little of it per step of k.
  void (*tile)(const float* a, std::size_t lda, std::size_t m, const float* panel, std::size_t k, float* c,
               std::size_t ldc, std::size_t cols, const TileEpilogue& e, const float* ahead);
};

// The kernels this processor can run, fastest first; the plain one is last
// and always there.
const std::vector<const Kernel*>& available_kernels();
inline const Kernel& best_kernel() { return *available_kernels().front(); }

inline std::size_t panels_of(std::size_t n, std::size_t nr) { return (n + nr - 1) / nr; }
inline std::size_t packed_floats(std::size_t k, std::size_t n, std::size_t nr) { return panels_of(n, nr) * k * nr; }

// Packs B = W^T where W holds n rows of k values (row stride ldw), as
// linear layers keep their weights (one row per output).
void pack_transposed(const float* w, std::size_t ldw, std::size_t n, std::size_t k, std::size_t nr, float* out);
// Packs B given as k rows of n values (row stride ldb).
void pack_rows(const float* b, std::size_t ldb, std::size_t k, std::size_t n, std::size_t nr, float* out);

// C rows [0, m), columns of panels [first_panel, last_panel): the part of
// C = epilogue(A * B) one task computes. A is m x k (stride lda), B packed
// k x n, C stride ldc; residual rows line up with A's. With c_first_col,
// c (and the residual) hold C from that column on, a window of C's columns;
// the bias is still indexed by B's columns.
void multiply(const Kernel& kernel, const float* a, std::size_t lda, std::size_t m, const float* packed,
              std::size_t k, std::size_t n, std::size_t first_panel, std::size_t last_panel, float* c,
              std::size_t ldc, const Epilogue& e, std::size_t c_first_col = 0);

// The longest stretch of k one product step reads: a panel of that many rows
// (24 KB for the AVX2 kernel) stays in the first-level cache while every row
// of A passes it, and that stretch of A's rows in the second-level cache.
constexpr std::size_t kSliceK = 384;

// A weight matrix packed once for one kernel. A long k is cut into slices of
// at most kSliceK rows, each packed as a matrix of its own; a product adds
// the slices' parts in turn (multiply_slice). Every slice but the last holds
// a whole number of panel widths, so slice s of k lines up with the panels
// of a matrix whose output columns are that k (one layer's output feeding
// the next slice by slice).
class PackedMatrix {
 public:
  PackedMatrix() = default;
  // W holds n rows of k values: B = W^T.
  static PackedMatrix from_weights(const Kernel& kernel, const float* w, std::size_t n, std::size_t k);

  std::size_t k() const { return k_; }
  std::size_t n() const { return n_; }
  std::size_t panels() const { return panels_of(n_, nr_); }
  std::size_t slices() const { return (k_ + slice_k_ - 1) / slice_k_; }
  // The first row of k of a slice, and how many rows it holds.
  std::size_t slice_start(std::size_t s) const { return s * slice_k_; }
  std::size_t slice_rows(std::size_t s) const { return std::min(slice_k_, k_ - s * slice_k_); }
  const float* slice(std::size_t s) const { return data_.data() + s * slice_k_ * panels() * nr_; }
  const float* data() const { return data_.data(); }

 private:
  FloatBuffer data_;
  std::size_t k_ = 0, n_ = 0, nr_ = 1, slice_k_ = 1;
};

// Slice s of C = epilogue(A * W) over rows [0, m) and the columns of panels
// [first_panel, last_panel): A is m x W.k() (stride lda). The first slice
// writes its part with the bias and residual, each later one adds its part
// to what C holds, and the last applies GELU; run every slice in order.
// The epilogue of slice s of a product whose whole epilogue is e and whose
// tile of C is at c (stride ldc): the first slice adds the bias and
// residual, the later ones add to what C holds, the last applies GELU.
Epilogue slice_epilogue(const Epilogue& e, const PackedMatrix& w, std::size_t s, const float* c, std::size_t ldc);

void multiply_slice(const Kernel& kernel, const float* a, std::size_t lda, std::size_t m, const PackedMatrix& w,
                    std::size_t s, std::size_t first_panel, std::size_t last_panel, float* c, std::size_t ldc,
                    const Epilogue& e, std::size_t c_first_col = 0);

}  // namespace embeddings::gemm
