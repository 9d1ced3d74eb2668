/*
 * Turns one audio or video file into a text document by running a fixed chain of steps: find the
 * recogniser, make sure the model is there, prepare a WAV file, run the recogniser, read its
 * transcript back. Each step needs the result of earlier ones, and a failing step ends the chain
 * with its message. The WAV file and transcript belong to a scope guard from the moment the WAV
 * exists.
 */
#include "ingestion/transcription/media.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ingestion/extract/text.hpp"
#include "ingestion/transcription/audio.hpp"
#include "ingestion/transcription/model.hpp"
#include "ingestion/transcription/whisper.hpp"

namespace transcription {

namespace {

constexpr std::array<std::string_view, 11> kMediaExtensions = {"mp4", "mov", "m4a",  "mp3",  "wav", "ogg",
                                                               "mkv", "aac", "flac", "opus", "webm"};

// Removes the WAV file and the transcript beside it when the run is over,
// whichever way it ends.
class TempAudioFiles {
 public:
  explicit TempAudioFiles(std::filesystem::path wav) : wav_(std::move(wav)) {
    // The transcript path is the WAV path with its extension swapped: a.wav gives a.txt in the
    // same folder.
    transcript_ = wav_;
    transcript_.replace_extension("txt");
  }
  ~TempAudioFiles() {
    remove_temp_file(wav_);
    remove_temp_file(transcript_);
  }
  // A copy's destructor would delete the files while the other object still uses them.
  TempAudioFiles(const TempAudioFiles&) = delete;
  TempAudioFiles& operator=(const TempAudioFiles&) = delete;
  const std::filesystem::path& wav() const { return wav_; }
  const std::filesystem::path& transcript() const { return transcript_; }

 private:
  std::filesystem::path wav_;
  std::filesystem::path transcript_;
};

// A file that cannot be opened yields an empty string, which the caller reports as no speech
// detected.
std::string read_transcript(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return common::utf8_lossy(text.str());
}

}  // namespace

// The comparison is exact, so "mp4" matches while "MP4" and ".mp4" do not.
bool is_media_extension(std::string_view extension) {
  for (auto known : kMediaExtensions) {
    if (known == extension) return true;
  }
  return false;
}

std::string file_display_name(std::string_view path) { return common::utf8_lossy(ingestion::stub_file_name(path)); }

common::Result<std::string, std::string> transcribe_media_file(const std::string& media_path,
                                                               const std::filesystem::path& base_dir,
                                                               const ingestion::ProgressReporter& progress) {
  const std::string name = file_display_name(media_path);
  report_progress(progress, fmt::format("Transcribing media file: {}", name));

  report_progress(progress, "Checking whisper-cli runtime...");
  const std::filesystem::path models_dir = base_dir / "models";
  const std::filesystem::path bin_dir = models_dir / "bin";
  std::error_code ec;
  // Creates missing parents as well, and a folder that already exists is no error, so repeated
  // runs pass through.
  std::filesystem::create_directories(bin_dir, ec);
  if (ec) return common::Err(fmt::format("Cannot create bin directory: {}", ec.message()));
  TRY_ASSIGN(std::filesystem::path whisper, locate_whisper_cli(bin_dir));

  report_progress(progress, "Checking Whisper model...");
  std::filesystem::create_directories(models_dir, ec);
  if (ec) return common::Err(fmt::format("Cannot create models directory: {}", ec.message()));
  TRY_ASSIGN(std::filesystem::path model, ensure_whisper_model(models_dir, progress));

  report_progress(progress, "Preparing audio for Whisper (16 kHz mono WAV)...");
  TRY_ASSIGN(std::filesystem::path wav, prepare_whisper_audio(media_path, bin_dir, progress));
  // Takes over the WAV before the recogniser starts, so a failed run also removes both files. They
  // stay on disk until this function returns, after the transcript has been read.
  const TempAudioFiles files(std::move(wav));
  TRY(run_whisper_cli(whisper, model, files.wav(), bin_dir, progress));

  const std::string transcript = read_transcript(files.transcript());
  // A view into transcript, which must therefore outlive it; the text is copied when document is
  // formatted.
  const std::string_view spoken = common::trim(transcript);
  // For talk.mp3 and a transcript of " Hello.\n" the result is "Transcript of
  // talk.mp3:\nHello.\n".
  std::string document = spoken.empty() ? fmt::format("Transcript of {}:\n(No speech detected)\n", name)
                                        : fmt::format("Transcript of {}:\n{}\n", name, spoken);
  report_progress(progress, "Transcription complete");
  common::log_info("Transcription complete for {}", name);
  return document;
}

}  // namespace transcription
