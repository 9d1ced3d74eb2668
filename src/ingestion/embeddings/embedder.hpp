// A loaded sentence-embedding model: its tokenizer and its encoder, read
// from config.json, tokenizer.json and model.safetensors.
#pragma once

#include "common/result.hpp"
#include "ingestion/embeddings/encoder.hpp"
#include "ingestion/embeddings/tokenizer.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace embeddings {

// The longest input the model reads, special tokens included.
inline constexpr std::size_t kMaxTokens = 512;

struct ModelPaths {
  std::filesystem::path config, tokenizer, weights;
  // The three files under their usual names in `dir`.
  static ModelPaths in(const std::filesystem::path& dir);
};

class Embedder {
 public:
  // Loads and cross-checks the three files; any fault in them is an error
  // text, never a crash.
  static common::Result<Embedder, std::string> load(const ModelPaths& paths);

  // One mean-pooled vector per text, in input order, not normalised. Texts
  // are taken as they are (no trimming). Safe to call from several threads
  // on one Embedder.
  common::Result<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts) const;

  std::size_t dimensions() const { return encoder_.config().hidden; }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  const Encoder& encoder() const { return encoder_; }

 private:
  Embedder(Tokenizer t, Encoder e) : tokenizer_(std::move(t)), encoder_(std::move(e)) {}
  Tokenizer tokenizer_;
  Encoder encoder_;
};

}  // namespace embeddings
