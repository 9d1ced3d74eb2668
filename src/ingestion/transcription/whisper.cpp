/*
 * Finds a whisper-cli program and runs it as a child process to turn a WAV file into a text file.
 * The path that locate_whisper_cli returns is meant to be passed to run_whisper_cli as its
 * program. During a run, the calling thread polls the child, reports progress and enforces the
 * budget, while a second thread copies the child's standard error to the log. Failures come back
 * as error strings in the result.
 */
#include "ingestion/transcription/whisper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "ingestion/transcription/child_process.hpp"
#include "ingestion/transcription/program_lookup.hpp"

namespace transcription {

namespace {

constexpr std::chrono::milliseconds kWhisperPoll{3000};

// Uses the error_code overload, so a failed lookup of the working folder gives back the path
// unchanged instead of throwing.
std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace

common::Result<std::filesystem::path, std::string> locate_whisper_cli(const std::filesystem::path& bin_dir) {
  const std::filesystem::path local = bin_dir / "whisper-cli";
  if (is_executable_file(local)) {
    common::log_info("whisper-cli found at {}", local.string());
    return local;
  }
  for (std::string_view name : {"whisper-cli", "whisper-cpp-whisper", "main"}) {
    if (auto found = find_on_path(name)) {
      common::log_info("Found whisper-cli in PATH: {}", found->string());
      return *found;
    }
  }
  return common::Err(fmt::format(
      "whisper-cli not found. Install whisper.cpp and place the binary on your PATH, or copy it to {}. Build from "
      "source: git clone https://github.com/ggerganov/whisper.cpp && cd whisper.cpp && cmake -B build && cmake "
      "--build build --config Release -j$(nproc) && sudo cp build/bin/whisper-cli /usr/local/bin/whisper-cli",
      bin_dir.string()));
}

unsigned whisper_thread_count() {
  // The minimum is taken as size_t before the cast, so the narrowing only sees values up to 4: 16
  // cores give 4, 2 give 2.
  return static_cast<unsigned>(std::min<std::size_t>(common::usable_cores(), 4));
}

common::Result<void, std::string> run_whisper_cli(const std::filesystem::path& program,
                                                  const std::filesystem::path& model, const std::filesystem::path& wav,
                                                  const std::filesystem::path& bin_dir,
                                                  const ingestion::ProgressReporter& progress,
                                                  std::chrono::seconds budget) {
  // The child starts in the binaries folder, so every path it is given must
  // not depend on this process's working folder.
  const std::filesystem::path wav_path = absolute_or_same(wav);
  std::filesystem::path output_base = wav_path;
  // Only the last extension goes, since whisper-cli adds ".txt" to the -of value itself:
  // /a/talk.v2.wav gives /a/talk.v2, and the transcript is /a/talk.v2.txt.
  output_base.replace_extension();
  const std::vector<std::string> args = {"-m",
                                         absolute_or_same(model).string(),
                                         "-f",
                                         wav_path.string(),
                                         "-l",
                                         "en",
                                         "-t",
                                         std::to_string(whisper_thread_count()),
                                         "-otxt",
                                         "-of",
                                         output_base.string()};
  auto child = ChildProcess::spawn(absolute_or_same(program).string(), args, absolute_or_same(bin_dir).string());
  // A plain return is enough here because the reader thread does not exist yet; once it does,
  // every return must go through finish, as destroying a joinable std::thread ends the process.
  if (!child) return common::Err(fmt::format("Failed to run whisper-cli at {}: {}", program.string(), child.error()));

  const int stderr_fd = child->take_stderr();
  std::thread reader([stderr_fd] {
    read_trimmed_lines(stderr_fd, [](std::string line) { common::log_info("whisper-cli: {}", line); });
  });
  // The echo thread ends when the child's standard error closes, which the
  // kill of its process group guarantees on every path out of here.
  auto finish = [&](common::Result<void, std::string> outcome) {
    // The kill must precede the join: after a timeout the child still holds its standard error
    // open, and join would wait on it.
    child->kill_and_wait();
    reader.join();
    return outcome;
  };

  const auto started = std::chrono::steady_clock::now();
  while (true) {
    auto waited = child->try_wait();
    if (!waited) return finish(common::Err(fmt::format("Failed while waiting for whisper-cli: {}", waited.error())));
    // An exit is looked at before the budget, so a child that ended during the last pause reports
    // its own status even if time has run out.
    if (*waited) {
      const ExitStatus status = **waited;
      if (status.success()) return finish({});
      return finish(common::Err(fmt::format("whisper-cli failed (exit {})", describe_exit(status))));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed > budget)
      return finish(common::Err(fmt::format("whisper-cli exceeded the {}-second budget (killed)", budget.count())));
    ingestion::report_progress(progress,
                               fmt::format("Transcribing with whisper-cli... {}s elapsed",
                                           std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(budget - elapsed);
    // Near the end the pause shrinks to what is left: at 1799.5 s of 1800 it is 501 ms, not 3000.
    // The extra millisecond makes up for the cast rounding down, which could otherwise ask for
    // zero-length pauses just before the limit.
    child->pause(std::min(kWhisperPoll, remaining + std::chrono::milliseconds(1)));
  }
}

}  // namespace transcription
