// The fallback conversion through the ffmpeg program.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "ingestion/transcription/audio.hpp"
#include "ingestion/transcription/child_process.hpp"
#include "ingestion/transcription/program_lookup.hpp"

namespace transcription {

namespace {

// Upper bound on one wait between checks of the child and the budget. Since pause can return as
// soon as the child ends, the interval mainly sets how late an exceeded budget is noticed, about a
// quarter of a second.
constexpr std::chrono::milliseconds kFfmpegPoll{250};

constexpr std::string_view kFfmpegMissing =
    "ffmpeg not found on this Linux system. Install it with: sudo apt-get install ffmpeg (Debian/Ubuntu) or sudo "
    "dnf install ffmpeg (Fedora/RHEL) or sudo pacman -S ffmpeg (Arch). Alternatively, place the ffmpeg binary in "
    "the models/bin/ directory next to whisper-cli.";

// The copy in bin_dir wins over PATH. A file there that is not executable does not end the search,
// which then goes on to PATH.
std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& bin_dir) {
  std::filesystem::path local = bin_dir / "ffmpeg";
  if (is_executable_file(local)) return local;
  return find_on_path("ffmpeg");
}

}  // namespace

common::Result<std::filesystem::path, std::string> convert_with_ffmpeg(const std::string& media_path,
                                                                       const std::filesystem::path& bin_dir,
                                                                       const ProgressReporter& progress,
                                                                       std::chrono::seconds budget) {
  auto program = find_ffmpeg(bin_dir);
  if (!program) return common::Err(std::string(kFfmpegMissing));
  std::filesystem::path wav = temp_wav_path();
  report_progress(progress, "Converting audio with ffmpeg...");

  // An absolute input path: a relative name could otherwise read as an
  // option or a URL to ffmpeg.
  std::error_code ec;
  const std::filesystem::path input = std::filesystem::absolute(media_path, ec);
  // spawn does no PATH search, so the program goes in as an absolute path. The child inherits
  // standard input, hence -nostdin, and -y lets it overwrite an existing output file without a
  // prompt that nobody would answer. The remaining options ask for 16 kHz, one channel, 16-bit
  // samples.
  auto child = ChildProcess::spawn(std::filesystem::absolute(*program, ec).string(),
                                   {"-nostdin", "-y", "-i", ec ? media_path : input.string(), "-ar", "16000", "-ac",
                                    "1", "-c:a", "pcm_s16le", wav.string()});
  if (!child) return common::Err(fmt::format("Failed to run ffmpeg: {}", child.error()));

  const int stderr_fd = child->take_stderr();
  // Standard error is drained on its own thread while this one watches the clock. A pipe holds a
  // limited amount, so a talkative ffmpeg would otherwise block on a full pipe and never exit.
  std::packaged_task<std::vector<std::string>()> read_task([stderr_fd] {
    std::vector<std::string> lines;
    read_trimmed_lines(stderr_fd, [&](std::string line) { lines.push_back(std::move(line)); });
    return lines;
  });
  std::future<std::vector<std::string>> lines_future = read_task.get_future();
  std::thread reader(std::move(read_task));
  // However this ends, the reader thread is joined once the child is gone
  // (its standard error then closes) and a failure leaves no WAV behind.
  auto fail = [&](std::string message) -> common::Result<std::filesystem::path, std::string> {
    // The kill has to come before the join: the reader stops only at end of file, which needs the
    // write end closed. After a child that was already reaped, the kill does nothing.
    child->kill_and_wait();
    reader.join();
    remove_temp_file(wav);
    return common::Err(std::move(message));
  };

  const auto started = std::chrono::steady_clock::now();
  ExitStatus status;
  while (true) {
    // Three outcomes: an error, an empty optional while ffmpeg still runs, or its exit status.
    auto waited = child->try_wait();
    if (!waited) return fail(fmt::format("Failed while waiting on child process: {}", waited.error()));
    if (*waited) {
      status = **waited;
      break;
    }
    // Tested only after try_wait found the child still running, so a conversion that has just
    // finished counts even when the budget is spent.
    if (std::chrono::steady_clock::now() - started > budget)
      return fail(fmt::format("ffmpeg convert exceeded the {}-second budget", budget.count()));
    child->pause(kFfmpegPoll);
  }
  reader.join();
  std::vector<std::string> lines = lines_future.get();

  // A child ended by a signal has no code and lands here too. The last non-empty line of standard
  // error serves as the reason.
  if (!status.success()) {
    remove_temp_file(wav);
    return common::Err(
        fmt::format("ffmpeg could not convert audio: {}", lines.empty() ? std::string("unknown error") : lines.back()));
  }
  struct stat st;
  // Exit code 0 alone is not enough: the output must exist and hold at least one byte.
  if (::stat(wav.c_str(), &st) != 0 || st.st_size == 0) {
    remove_temp_file(wav);
    return common::Err(std::string("ffmpeg produced an empty WAV file \u2014 no audio could be extracted"));
  }
  report_progress(progress, "Audio converted \u2014 running whisper-cli (this may take a while)...");
  return wav;
}

}  // namespace transcription
