// The model's files in the cache folder: fetched from the model hub when
// missing, each to a temporary name, checked by loading the whole set, and
// only then renamed into place, so a failed or partial download never leaves
// a file that looks complete.
#pragma once

#include "common/result.hpp"
#include "ingestion/embeddings/embedder.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace embeddings {

// The folder inside the model cache folder that holds the model's files.
inline constexpr std::string_view kModelFolder = "all-MiniLM-L6-v2";
// Where the files come from: "<base>config.json" and so on.
inline constexpr std::string_view kModelHubBase =
    "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";
// No model file this program wants is larger.
inline constexpr std::uint64_t kMaxDownloadBytes = 1ull << 30;

// Fetches `url` into the new file `dest` (which must not exist), writing
// progress lines to standard output. On failure `dest` is removed.
common::Result<void, std::string> download_file(const std::string& url, const std::filesystem::path& dest);

// Loads the model from `dir`, first fetching from `base_url` whichever of
// config.json, tokenizer.json and model.safetensors is missing.
common::Result<Embedder, std::string> obtain_model(const std::filesystem::path& dir, std::string_view base_url);

}  // namespace embeddings
