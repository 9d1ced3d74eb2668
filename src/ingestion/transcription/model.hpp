// The English speech model "ggml-tiny.en.bin" in the models folder, fetched
// once from the public model host when it is missing. The download goes to a
// temporary name beside it and is renamed into place only when complete, so
// the model's name never stands for a partial file; concurrent first uses in
// this process download it once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/progress.hpp"

namespace transcription {

inline constexpr std::string_view kWhisperModelName = "ggml-tiny.en.bin";
inline constexpr std::string_view kWhisperModelUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin";

// The model's path in `models_dir`, downloaded first when nothing is there.
common::Result<std::filesystem::path, std::string> ensure_whisper_model(const std::filesystem::path& models_dir,
                                                                        const ingestion::ProgressReporter& progress);

}  // namespace transcription
