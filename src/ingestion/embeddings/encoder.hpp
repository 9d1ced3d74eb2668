// The BERT-family sentence encoder: token, position and token-type
// embeddings with layer norm, post-norm transformer layers (multi-head self
// attention, GELU feed-forward) and mean pooling over the tokens. Matrix
// products go to OpenBLAS; the rest is plain loops (kernels.hpp).
//
// An Encoder never changes after loading, so one instance serves any number
// of threads at once; each call works in its own buffers.
#pragma once

#include "common/result.hpp"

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
    std::vector<float> qkv_w, qkv_b;  // [3H, H], [3H]: query, key, value rows
    std::vector<float> out_w, out_b;  // [H, H], [H]
    std::vector<float> ln1_g, ln1_b;
    std::vector<float> up_w, up_b;    // [I, H], [I]
    std::vector<float> down_w, down_b;  // [H, I], [H]
    std::vector<float> ln2_g, ln2_b;
  };

  void encode_group(const std::vector<std::vector<std::int32_t>>& sequences, std::size_t first,
                    std::size_t last, std::vector<std::vector<float>>& out) const;

  EncoderConfig config_;
  std::vector<float> word_, position_, token_type_, emb_ln_g_, emb_ln_b_;
  std::vector<Layer> layers_;
};

}  // namespace embeddings
