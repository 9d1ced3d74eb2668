// Scaled dot-product self-attention of one head over one sequence:
// ctx = softmax(Q K^T * scale) V for a block of its queries.
//
// Where the processor has AVX2 with FMA and the head width is a whole number
// of eight floats, the keys are packed by 8 x 8 register transposes, the
// scores come from a kernel of our own that keeps each row's maximum while
// the tile is in registers, and the softmax is one pass of exponentials whose
// sums scale the few context values of each query afterwards instead of
// every probability. Elsewhere the products run on the gemm kernels.
#pragma once

#include "ingestion/embeddings/gemm.hpp"

#include <cstddef>

namespace embeddings::attention {

// The working memory of one thread's heads, kept from call to call.
struct Scratch {
  gemm::FloatBuffer keys, values, scores, row_max, inv_sum;
};

// Where one head's queries, keys and values are: row i of the sequence holds
// its query at q + i * ld, key at k + i * ld and value at v + i * ld, each
// `width` floats.
struct Head {
  const float* q;
  const float* k;
  const float* v;
  std::size_t ld;
  std::size_t length;  // rows of the sequence, at least 1
  std::size_t width;
};

// ctx rows [query0, query0 + queries) of the head (stride ldc; row query0 at
// ctx + query0 * ldc), each `width` floats; the other rows are not touched.
void run(const gemm::Kernel& kernel, const Head& head, std::size_t query0, std::size_t queries, float scale,
         float* ctx, std::size_t ldc, Scratch& scratch);

}  // namespace embeddings::attention
