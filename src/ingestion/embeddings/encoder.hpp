// The BERT-family sentence encoder: token, position and token-type
// embeddings with layer norm, post-norm transformer layers (multi-head self
// attention, GELU feed-forward) and mean pooling over the tokens. Matrix
// products run on our own kernels over weights packed once at load
// (gemm.hpp); the element-wise steps are in kernels.hpp.
//
// An Encoder never changes after loading, so one instance serves any number
// of threads at once; each calling thread keeps its own scratch buffers. A
// call that runs alone shares its work with the idle cores (workers.hpp).
#pragma once

#include "common/result.hpp"
#include "ingestion/embeddings/gemm.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace embeddings {

struct EncoderConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden = 0;
  std::size_t layers = 0;
  std::size_t heads = 0;
  std::size_t intermediate = 0;
  std::size_t max_positions = 0;
  std::size_t type_vocab = 2;
  float layer_norm_eps = 1e-12f;

  // Reads and checks the fields of a model's config.json.
  static common::Result<EncoderConfig, std::string> from_json(std::string_view json_text);
  static common::Result<EncoderConfig, std::string> from_file(const std::filesystem::path& path);
};

class Encoder {
 public:
  // Loads the weights a config asks for from a safetensors file, checking
  // every tensor's presence, dtype and shape.
  static common::Result<Encoder, std::string> load(const EncoderConfig& config,
                                                   const std::filesystem::path& weights);

  const EncoderConfig& config() const { return config_; }

  // Mean-pooled hidden states, one vector of config().hidden floats per
  // sequence, not normalised. Each sequence holds 1 to max_positions ids
  // below vocab_size. The sequences of one call share the matrix products;
  // the result for a sequence does not depend on the others.
  std::vector<std::vector<float>> encode(const std::vector<std::vector<std::int32_t>>& sequences) const;

 private:
  struct Layer {
    gemm::PackedMatrix qkv_w;  // from [3H, H]: query, key, value rows
    gemm::PackedMatrix out_w;  // from [H, H]
    gemm::PackedMatrix up_w;   // from [I, H]
    gemm::PackedMatrix down_w;  // from [H, I]
    std::vector<float> qkv_b, out_b, up_b, down_b;
    std::vector<float> ln1_g, ln1_b, ln2_g, ln2_b;
  };

  void encode_group(const std::vector<std::vector<std::int32_t>>& sequences, std::size_t first,
                    std::size_t last, std::vector<std::vector<float>>& out) const;

  const gemm::Kernel* kernel_ = nullptr;
  EncoderConfig config_;
  std::vector<float> word_, position_, token_type_, emb_ln_g_, emb_ln_b_;
  std::vector<Layer> layers_;
};

}  // namespace embeddings
