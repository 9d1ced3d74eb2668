// Sentence embeddings of chunks and search queries: the all-MiniLM-L6-v2
// model, loaded once per process into one slot, and a deterministic fallback
// derived from the text's SHA-256 digest whenever the model is unavailable,
// so that ingestion and search never fail for want of it.
#pragma once

#include "common/result.hpp"
#include "ingestion/embeddings/embedder.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embeddings {

inline constexpr std::size_t kDimensions = 384;

// The vector of a text: trimmed of white space; an empty text gives 384
// zeros without touching the model; otherwise the model's vector (or the
// fallback's), normalised to unit length. Never fails: a failure shows as the
// line "[Vellumark] Using fallback embedder: ..." on standard error, once per
// process for each distinct reason.
std::vector<float> embed_text(std::string_view text);

// The vectors of several texts, in order, exactly as embed_text gives them
// one by one, with the model run once over all of them.
std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts);

// Builds the model: creates the model cache folder, fetches missing model
// files and loads them. Called once per process, through the model slot.
common::Result<std::shared_ptr<const Embedder>, std::string> init_model();

// The per-user model cache folder: "<XDG data home>/VellumarkVault/models",
// or "VellumarkVault/models" under the current folder when there is no data
// home. Not created here.
std::string model_cache_dir();

// The fallback vector of an (already trimmed) text, announcing `reason` the
// first time the process meets it.
std::vector<float> fallback_embedding(std::string_view trimmed_text, std::string_view reason);

// Scales to unit length with the sum of squares taken in single precision in
// index order; a vector whose sum of squares is at most 2^-23 is left as it is.
void normalize_embedding(std::vector<float>& v);

}  // namespace embeddings
