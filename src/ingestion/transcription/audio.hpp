// Audio preparation for the speech recogniser, which reads only 16 kHz mono
// 16-bit PCM WAV files. A media file is decoded in process (libavformat and
// libavcodec), mixed down to mono and resampled here; when that fails or
// yields no audio, the ffmpeg program converts it instead.
//
// Every call runs on the calling thread and blocks it for up to 600 s of
// decoding plus 600 s of ffmpeg. The WAV files live in the OS temporary
// folder as "vellumark-whisper-{uuid}.wav"; a file returned belongs to the
// caller, and every failure removes the file it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ingestion/progress.hpp"

namespace transcription {

using ingestion::ProgressReporter;
using ingestion::report_progress;

inline constexpr std::uint32_t kWhisperSampleRate = 16000;
inline constexpr std::chrono::seconds kDecodeBudget{600};
inline constexpr std::chrono::seconds kFfmpegBudget{600};

// A new, not yet existing path in the OS temporary folder.
std::filesystem::path temp_wav_path();

// Removes a temporary file; one that is already gone is no error.
void remove_temp_file(const std::filesystem::path& path);

// Mono samples at `sample_rate` resampled linearly to 16,000 per second.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t sample_rate);

// Interleaved stereo averaged per frame; a lone last sample stays as it is.
std::vector<float> stereo_to_mono(std::span<const float> samples);

// Interleaved samples of `channels` channels averaged per frame (a shorter
// last frame is still divided by `channels`).
std::vector<float> mix_to_mono(std::span<const float> samples, std::size_t channels);

// The in-process decode: 16 kHz mono samples (possibly none), or the reason
// it failed.
common::Result<std::vector<float>, std::string> decode_audio_in_process(const std::string& media_path,
                                                                        std::chrono::seconds budget = kDecodeBudget);

// Writes 16 kHz mono 16-bit samples to a new file at `path`; on failure the
// file is removed and the error is one of the WAV writing messages.
common::Result<void, std::string> write_whisper_wav(const std::filesystem::path& path, std::span<const float> samples);

// The WAV file for `media_path`, decoded in process or by ffmpeg.
common::Result<std::filesystem::path, std::string> prepare_whisper_audio(const std::string& media_path,
                                                                         const std::filesystem::path& bin_dir,
                                                                         const ProgressReporter& progress);

// ffmpeg from `bin_dir`, else from PATH, converts the file into a new WAV.
common::Result<std::filesystem::path, std::string> convert_with_ffmpeg(const std::string& media_path,
                                                                       const std::filesystem::path& bin_dir,
                                                                       const ProgressReporter& progress,
                                                                       std::chrono::seconds budget = kFfmpegBudget);

}  // namespace transcription
