/*
 * Returns the path of the speech model, downloading it first if its name is not yet taken in the
 * folder. The check runs once without the lock, for the common case, and again under it, so
 * threads that waited find the finished file.
 */
#include "ingestion/transcription/model.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "ingestion/embeddings/model_files.hpp"

namespace transcription {

namespace {

// Looks at the entry itself without following links, so a link counts as present whatever it
// points to. A lookup error counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

std::mutex& download_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

common::Result<std::filesystem::path, std::string> ensure_whisper_model(const std::filesystem::path& models_dir,
                                                                        const ingestion::ProgressReporter& progress) {
  const std::filesystem::path model = models_dir / std::string(kWhisperModelName);
  if (present(model)) return model;

  ingestion::report_progress(progress,
                             fmt::format("Downloading Whisper model {} (~75MB, one-time)...", kWhisperModelName));
  ingestion::report_progress(progress, fmt::format("Downloading {}...", kWhisperModelName));
  // Held until return, so it spans the whole download and the rename.
  std::lock_guard lock(download_mutex());
  if (present(model)) return model;  // another thread fetched it meanwhile

  // The mutex covers this process only; the random part keeps another process from writing to the
  // same partial file. Staying in models_dir keeps the rename within one folder.
  const std::filesystem::path partial =
      models_dir / fmt::format("{}.{}.part", kWhisperModelName, common::hex_encode(common::random_bytes(6)));
  auto fetched = embeddings::download_file(std::string(kWhisperModelUrl), partial);
  if (!fetched) return common::Err(fmt::format("Download failed: {}", fetched.error()));
  std::error_code ec;
  std::filesystem::rename(partial, model, ec);
  if (ec) {
    // Saved first because the removal below overwrites ec.
    const std::string reason = ec.message();
    std::filesystem::remove(partial, ec);
    return common::Err(fmt::format("Cannot save file: {}", reason));
  }
  ingestion::report_progress(progress, "Download complete");
  common::log_info("Whisper model ready at {}", model.string());
  return model;
}

}  // namespace transcription
