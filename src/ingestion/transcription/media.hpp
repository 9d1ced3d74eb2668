// Audio and video files are indexed through their spoken words: the file is
// turned into a 16 kHz WAV file, the external recogniser `whisper-cli` writes
// its transcript, and the transcript becomes the file's text.
//
// Under the caller's base folder (the database's folder), "models" holds the
// speech model and "models/bin" is where a user may put whisper-cli and
// ffmpeg. The call blocks its thread for the download, the audio preparation
// and the recognition; its temporary files are removed on every path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/progress.hpp"

namespace transcription {

// The 11 media extensions (already lower-cased by the caller, without dot).
bool is_media_extension(std::string_view extension);

// The last component of the path, lossily decoded; the whole path when it
// has none.
std::string file_display_name(std::string_view path);

// "Transcript of {name}:\n{text}\n" ("(No speech detected)" for an empty
// transcript), or the first failure's message.
common::Result<std::string, std::string> transcribe_media_file(const std::string& media_path,
                                                               const std::filesystem::path& base_dir,
                                                               const ingestion::ProgressReporter& progress);

}  // namespace transcription
