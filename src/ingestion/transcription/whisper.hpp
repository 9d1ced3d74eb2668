// The external speech recogniser `whisper-cli` (whisper.cpp): where it is
// looked for and how one run is driven. A run blocks the calling thread for
// up to its budget and uses one extra thread to echo its standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "ingestion/progress.hpp"

namespace transcription {

inline constexpr std::chrono::seconds kWhisperBudget{1800};

// "whisper-cli" in `bin_dir`, else "whisper-cli", "whisper-cpp-whisper" and
// "main" along PATH (each name through all of PATH before the next). Only
// executable regular files count. The error is the installation hint.
common::Result<std::filesystem::path, std::string> locate_whisper_cli(const std::filesystem::path& bin_dir);

// The processors the OS offers, at most 4 (4 when it cannot tell).
unsigned whisper_thread_count();

// Runs `program` on the 16 kHz WAV file, in `bin_dir`, writing the
// transcript beside the WAV with the extension "txt". Progress every 3 s;
// past `budget` the run is killed.
common::Result<void, std::string> run_whisper_cli(const std::filesystem::path& program,
                                                  const std::filesystem::path& model, const std::filesystem::path& wav,
                                                  const std::filesystem::path& bin_dir,
                                                  const ingestion::ProgressReporter& progress,
                                                  std::chrono::seconds budget = kWhisperBudget);

}  // namespace transcription
