// The floor the encoder benchmark measures against: the straightforward
// forward pass the encoder ran before its own kernels, with every matrix
// product a cblas_sgemm call on the weights as stored (OpenBLAS rearranges
// them on each call) and one thread per caller, in fresh buffers per call.
#pragma once

#include "ingestion/embeddings/encoder.hpp"
#include "ingestion/embeddings/kernels.hpp"
#include "ingestion/embeddings/safetensors.hpp"

#include <cblas.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Holds the weights as plain row-major vectors. The constructor reads them all, and encode then
// only reads members and keeps its buffers local, which is what lets the benchmark's caller
// threads share one object.
class BlasEncoder {
 public:
  BlasEncoder(const embeddings::EncoderConfig& config, const std::filesystem::path& weights) : c_(config) {
    // This setting covers the whole process, not this object. The benchmark raises it only around
    // runs where one call gets all cores, then sets it back to 1.
    openblas_set_num_threads(1);
    auto file = embeddings::SafetensorsFile::open(weights);
    if (!file) die(file.error());
    const auto H = static_cast<std::int64_t>(c_.hidden), I = static_cast<std::int64_t>(c_.intermediate);
    auto read = [&](const std::string& name, std::vector<std::int64_t> shape) {
      auto r = file->read_f32(name, shape);
      if (!r) die(r.error());
      return std::move(r).value();
    };
    word_ = read("embeddings.word_embeddings.weight", {static_cast<std::int64_t>(c_.vocab_size), H});
    position_ = read("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(c_.max_positions), H});
    token_type_ = read("embeddings.token_type_embeddings.weight", {static_cast<std::int64_t>(c_.type_vocab), H});
    ln_g_ = read("embeddings.LayerNorm.weight", {H});
    ln_b_ = read("embeddings.LayerNorm.bias", {H});
    for (std::size_t l = 0; l < c_.layers; ++l) {
      const std::string p = "encoder.layer." + std::to_string(l) + ".";
      Layer layer;
      // Stacking the three H x H matrices gives one 3H x H matrix, so a single product yields
      // query, key and value side by side in each token's row. With H = 384 they start at columns
      // 0, 384 and 768; encode relies on this order.
      for (const char* part : {"query", "key", "value"}) {
        auto w = read(p + "attention.self." + part + ".weight", {H, H});
        auto b = read(p + "attention.self." + part + ".bias", {H});
        layer.qkv_w.insert(layer.qkv_w.end(), w.begin(), w.end());
        layer.qkv_b.insert(layer.qkv_b.end(), b.begin(), b.end());
      }
      layer.out_w = read(p + "attention.output.dense.weight", {H, H});
      layer.out_b = read(p + "attention.output.dense.bias", {H});
      layer.ln1_g = read(p + "attention.output.LayerNorm.weight", {H});
      layer.ln1_b = read(p + "attention.output.LayerNorm.bias", {H});
      layer.up_w = read(p + "intermediate.dense.weight", {I, H});
      layer.up_b = read(p + "intermediate.dense.bias", {I});
      layer.down_w = read(p + "output.dense.weight", {H, I});
      layer.down_b = read(p + "output.dense.bias", {H});
      layer.ln2_g = read(p + "output.LayerNorm.weight", {H});
      layer.ln2_b = read(p + "output.LayerNorm.bias", {H});
      layers_.push_back(std::move(layer));
    }
  }

  // Mean-pooled vectors, all sequences in one group.
  std::vector<std::vector<float>> encode(const std::vector<std::vector<std::int32_t>>& sequences) const {
    namespace k = embeddings::kernels;
    // dh is the width of one head, 384 / 12 = 32; H3 is the row stride of qkv.
    const std::size_t H = c_.hidden, I = c_.intermediate, heads = c_.heads, dh = H / heads, H3 = 3 * H;
    std::vector<std::size_t> start;
    std::size_t T = 0, longest = 0;
    for (const auto& s : sequences) {
      // Sequences are packed end to end without padding: lengths 3 and 5 give starts 0 and 3, and
      // T = 8.
      start.push_back(T);
      T += s.size();
      longest = std::max(longest, s.size());
    }
    // scores is sized for the longest sequence and reused by every head; a shorter one packs its L
    // x L table at the front.
    std::vector<float> x(T * H), qkv(T * H3), ctx(T * H), tmp(T * H), up(T * I), scores(longest * longest);
    for (std::size_t s = 0; s < sequences.size(); ++s)
      for (std::size_t i = 0; i < sequences[s].size(); ++i) {
        float* row = x.data() + (start[s] + i) * H;
        // The token id is the row number in word_, so ids must be below vocab_size. Positions
        // restart at 0 in each sequence, which must therefore fit in max_positions, and every
        // token takes row 0 of the token types.
        const float* w = word_.data() + static_cast<std::size_t>(sequences[s][i]) * H;
        for (std::size_t c = 0; c < H; ++c) row[c] = w[c] + position_[i * H + c] + token_type_[c];
      }
    k::add_layer_norm_rows(x.data(), nullptr, T, H, ln_g_.data(), ln_b_.data(), c_.layer_norm_eps);
    // Passed as the product's multiplier, so scaling the scores needs no pass of its own; for dh =
    // 32 it is about 0.177.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (const Layer& layer : layers_) {
      linear(x.data(), T, H, layer.qkv_w.data(), H3, qkv.data());
      k::add_bias_rows(qkv.data(), T, H3, layer.qkv_b.data());
      // Attention runs one sequence at a time, which keeps tokens of different texts apart without
      // a mask.
      for (std::size_t s = 0; s < sequences.size(); ++s) {
        const auto L = static_cast<blasint>(sequences[s].size());
        const float* base = qkv.data() + start[s] * H3;
        for (std::size_t h = 0; h < heads; ++h) {
          // Query times transposed key, read in place: the stride H3 skips the other heads and
          // parts. Head 2 uses columns 64 to 95 for the query, 448 to 479 for the key and 832 to
          // 863 for the value.
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, L, static_cast<blasint>(dh), scale, base + h * dh,
                      static_cast<blasint>(H3), base + H + h * dh, static_cast<blasint>(H3), 0.0f, scores.data(), L);
          // A row holds one token's scores against its whole sequence, so the softmax runs along
          // rows.
          k::softmax_rows(scores.data(), static_cast<std::size_t>(L), static_cast<std::size_t>(L),
                          static_cast<std::size_t>(L));
          // Each head writes its own dh columns of ctx, so the heads end up side by side without a
          // copy. The zero factor overwrites what the previous layer left there.
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, L, static_cast<blasint>(dh), L, 1.0f, scores.data(),
                      L, base + 2 * H + h * dh, static_cast<blasint>(H3), 0.0f, ctx.data() + start[s] * H + h * dh,
                      static_cast<blasint>(H));
        }
      }
      linear(ctx.data(), T, H, layer.out_w.data(), H, tmp.data());
      k::add_bias_rows(tmp.data(), T, H, layer.out_b.data());
      // x has kept the block's input until now, which is why the attention result was built in ctx
      // and tmp.
      k::add_layer_norm_rows(x.data(), tmp.data(), T, H, layer.ln1_g.data(), layer.ln1_b.data(), c_.layer_norm_eps);
      linear(x.data(), T, H, layer.up_w.data(), I, up.data());
      k::add_bias_rows(up.data(), T, I, layer.up_b.data());
      k::gelu_rows(up.data(), T * I);
      linear(up.data(), T, I, layer.down_w.data(), H, tmp.data());
      k::add_bias_rows(tmp.data(), T, H, layer.down_b.data());
      k::add_layer_norm_rows(x.data(), tmp.data(), T, H, layer.ln2_g.data(), layer.ln2_b.data(), c_.layer_norm_eps);
    }
    std::vector<std::vector<float>> out;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      std::vector<float> pooled(H, 0.0f);
      for (std::size_t i = 0; i < sequences[s].size(); ++i)
        for (std::size_t c = 0; c < H; ++c) pooled[c] += x[(start[s] + i) * H + c];
      // Divides by the sequence's own length; the mean is not scaled to unit length.
      for (float& v : pooled) v /= static_cast<float>(sequences[s].size());
      out.push_back(std::move(pooled));
    }
    return out;
  }

 private:
  struct Layer {
    std::vector<float> qkv_w, qkv_b, out_w, out_b, ln1_g, ln1_b, up_w, up_b, down_w, down_b, ln2_g, ln2_b;
  };

  // Ends the process, so the constructor never leaves a partly loaded encoder behind.
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "baseline encoder: %s\n", what.c_str());
    std::exit(1);
  }

  // Computes c = a * transposed w, with a of m x k, w of n x k and c of m x n. Ten tokens through
  // up_w turn 10 x 384 into 10 x 1536. Old contents of c are ignored, c must not overlap a, and
  // callers add the bias afterwards.
  static void linear(const float* a, std::size_t m, std::size_t k, const float* w, std::size_t n, float* c) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), w, static_cast<blasint>(k), 0.0f, c,
                static_cast<blasint>(n));
  }

  embeddings::EncoderConfig c_;
  std::vector<float> word_, position_, token_type_, ln_g_, ln_b_;
  std::vector<Layer> layers_;
};

}  // namespace bench
