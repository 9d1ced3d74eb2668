/*
 * Joins a tokenizer and an encoder into one model: texts become token id sequences, and the
 * encoder turns those into vectors. Standard exceptions thrown on the way are turned into error
 * text, so callers handle them through the Result.
 */
#include "ingestion/embeddings/embedder.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>

namespace embeddings {

ModelPaths ModelPaths::in(const std::filesystem::path& dir) {
  return {dir / "config.json", dir / "tokenizer.json", dir / "model.safetensors"};
}

common::Result<Embedder, std::string> Embedder::load(const ModelPaths& paths) {
  try {
    TRY_ASSIGN(auto config, EncoderConfig::from_file(paths.config));
    // The tokenizer gets the smaller limit: a model with 256 positions caps it at 256, one with
    // 1024 at kMaxTokens.
    std::size_t max_length = std::min(kMaxTokens, config.max_positions);
    TRY_ASSIGN(auto tokenizer, Tokenizer::from_file(paths.tokenizer, max_length));
    // id_limit is one past the largest id, so equality passes: a vocabulary of 100 accepts ids 0
    // to 99.
    if (tokenizer.id_limit() > config.vocab_size)
      return common::Err(fmt::format("tokenizer.json has token ids up to {} but the model's vocabulary has {}",
                                     tokenizer.id_limit() - 1, config.vocab_size));
    TRY_ASSIGN(auto encoder, Encoder::load(config, paths.weights));
    return Embedder(std::move(tokenizer), std::move(encoder));
  } catch (const std::exception& e) {
    return common::Err(fmt::format("cannot load the embedding model: {}", e.what()));
  }
}

common::Result<std::vector<std::vector<float>>, std::string> Embedder::embed(
    const std::vector<std::string>& texts) const {
  try {
    std::vector<std::vector<std::int32_t>> sequences;
    sequences.reserve(texts.size());
    for (const auto& t : texts) sequences.push_back(tokenizer_.encode(t));
    return encoder_.encode(sequences);
  } catch (const std::exception& e) {
    return common::Err(std::string(e.what()));
  }
}

}  // namespace embeddings
