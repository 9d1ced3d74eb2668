// Audio preparation: media files made by the tests decoded in process to the
// recogniser's 16 kHz mono 16-bit WAV, and the ffmpeg fallback through
// stand-in scripts (the real ffmpeg only makes an MP3 fixture).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>

#include "ingestion/transcription/audio.hpp"
#include "ingestion/transcription/child_process.hpp"
#include "ingestion/transcription/program_lookup.hpp"
#include "transcription_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transcription_fixtures;

// Records the progress messages in order. The callback holds its own share of the list, so it
// stays valid as long as anyone keeps the reporter. The list is declared first because members are
// initialised in that order and the reporter captures it.
struct Messages {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  ingestion::ProgressReporter reporter = std::make_shared<const std::function<void(const std::string&)>>(
      [seen = seen](const std::string& message) { seen->push_back(message); });
  bool has(const std::string& message) const { return std::find(seen->begin(), seen->end(), message) != seen->end(); }
  std::string joined() const {
    std::string out;
    for (const auto& m : *seen) out += m + "\n";
    return out;
  }
};

// Gives each test its own folders and environment. The folders are declared before the environment
// settings, so they exist when their paths are used and are destroyed after those settings.
class AudioPreparation : public ::testing::Test {
 protected:
  // TMPDIR leads to a folder of its own, so a test can see every temporary WAV that is made or
  // left there. PATH names an empty folder, so an ffmpeg installed on the machine cannot be found
  // by accident.
  AudioPreparation() : tmp_env("TMPDIR", tmp.str()), path_env("PATH", empty.str()) {}

  std::string media(const std::string& name, const std::string& bytes) const {
    std::string path = dir.str(name);
    test_support::write_file(path, bytes);
    return path;
  }

  fs::path bin() const { return dir.path() / "bin"; }

  test_support::TempDir dir, tmp, empty;
  test_support::ScopedEnv tmp_env, path_env;
  Messages messages;
};

TEST(ResampleLinear, LengthsAndInterpolation) {
  struct Case {
    std::vector<float> in;
    std::uint32_t rate;
    std::vector<float> out;
  };
  // The output length is the input length divided by rate / 16000, rounded down but at least one
  // for non-empty input. At 8000 Hz the step is 0.5, so two samples give four, read at 0, 0.5, 1
  // and 1.5; the last lies past the end and repeats the final sample.
  const std::vector<Case> cases = {
      {{}, 48000, {}},
      {{0.1f, 0.2f, 0.3f}, 48000, {0.1f}},             // floor(3 / 3) = 1
      {{0.5f}, 48000, {0.5f}},                         // never fewer than one
      {{0.0f, 1.0f}, 8000, {0.0f, 0.5f, 1.0f, 1.0f}},  // past the end: the last sample
      {{0.25f, -0.25f, 0.75f}, 16000, {0.25f, -0.25f, 0.75f}},
  };
  for (const auto& c : cases) {
    auto out = transcription::resample_linear(c.in, c.rate);
    ASSERT_EQ(out.size(), c.out.size()) << c.rate;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << c.rate << " #" << i;
  }
}

TEST(MixToMono, AveragesEachFrameAndKeepsAShortLastOne) {
  // An odd sample at the end is treated differently by the two mixers: the stereo one keeps 0.7 as
  // it is, while the general one below still divides by the channel count.
  EXPECT_EQ(transcription::stereo_to_mono(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f, 0.7f}),
            (std::vector<float>{(0.2f + 0.4f) * 0.5f, 0.0f, 0.7f}));
  auto three = transcription::mix_to_mono(std::vector<float>{3, 6, 9, 1, 1, 1, 6}, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_FLOAT_EQ(three[0], 6.0f);
  EXPECT_FLOAT_EQ(three[1], 1.0f);
  EXPECT_FLOAT_EQ(three[2], 2.0f);  // the seventh sample alone, still divided by 3
  EXPECT_EQ(transcription::mix_to_mono(std::vector<float>{0.5f, 0.25f}, 1), (std::vector<float>{0.5f, 0.25f}));
}

TEST_F(AudioPreparation, WavWriterClampsScalesAndTruncates) {
  const fs::path out = tmp.path() / "out.wav";
  const std::vector<float> samples = {1.5f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -0.25f};
  ASSERT_TRUE(transcription::write_whisper_wav(out, samples).ok());
  Wav wav = read_wav(out);
  EXPECT_EQ(wav.rate, 16000u);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  // Samples are limited to the range -1 to 1, multiplied by 32767 and cut towards zero: 0.5 gives
  // 16383.5 and so 16383, -0.25 gives -8191.75 and so -8191. The lowest value is therefore -32767,
  // and a NaN turns into silence.
  EXPECT_EQ(wav.samples, (std::vector<std::int16_t>{32767, -32767, -32767, 0, 16383, -8191}));
  // A 44-byte header and six samples of two bytes each.
  EXPECT_EQ(fs::file_size(out), 44u + 12u);
  // An existing file is never overwritten.
  auto again = transcription::write_whisper_wav(out, samples);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("Cannot create temp wav: ", 0), 0u) << again.error();
}

TEST_F(AudioPreparation, SixteenKilohertzMonoIsDecodedAndWrittenWithoutResampling) {
  std::vector<std::int16_t> samples;
  // A sawtooth from -15000 to 14400 that repeats every 50 samples. The 1600 samples make 0.1
  // seconds at 16 kHz, the length the message below reports.
  for (int i = 0; i < 1600; ++i) samples.push_back(static_cast<std::int16_t>((i % 50) * 600 - 15000));
  const std::string file = media("voice.wav", wav_bytes(16000, 1, samples));
  auto wav = transcription::prepare_whisper_audio(file, bin(), messages.reporter);
  ASSERT_TRUE(wav.ok()) << wav.error();
  // The name carries a random version 4 UUID, hence the fixed 4 and the digit from 8 to b. As the
  // writer refuses existing files, names have to differ between runs.
  EXPECT_TRUE(std::regex_match(wav->filename().string(),
                               std::regex("vellumark-whisper-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.wav")))
      << *wav;
  EXPECT_EQ(wav->parent_path(), tmp.path());
  Wav out = read_wav(*wav);
  EXPECT_EQ(out.rate, 16000u);
  EXPECT_EQ(out.channels, 1);
  ASSERT_EQ(out.samples.size(), samples.size());
  // One step of difference is allowed because the samples pass through floats and the writer cuts
  // off the fraction.
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_LE(std::abs(out.samples[i] - samples[i]), 1) << i;
  EXPECT_EQ(*messages.seen, (std::vector<std::string>{
                                "Decoding audio from media file...",
                                "Decoded 0.1s of audio \u2014 running whisper-cli (may take 0\u20130s)...",
                            }));
  // The caller owns the returned WAV and has to delete it once it is done.
  fs::remove(*wav);
}

TEST_F(AudioPreparation, StereoAt44kIsAveragedPerFrameAndResampled) {
  std::vector<std::int16_t> samples;
  for (int frame = 0; frame < 4410; ++frame) {
    samples.push_back(1000);
    samples.push_back(3000);
  }
  const std::string file = media("stereo.wav", wav_bytes(44100, 2, samples));
  auto wav = transcription::prepare_whisper_audio(file, bin(), messages.reporter);
  ASSERT_TRUE(wav.ok()) << wav.error();
  Wav out = read_wav(*wav);
  EXPECT_EQ(out.channels, 1);
  // The rate ratio is 2.75625, and 4410 frames divided by it give 1600. Counting the 8820
  // interleaved samples as frames would double the length.
  ASSERT_EQ(out.samples.size(), 1600u);  // floor(4410 / (44100 / 16000))
  for (auto s : out.samples) EXPECT_NEAR(s, 2000, 1);
  fs::remove(*wav);
}

TEST_F(AudioPreparation, ReportsTheDecodedLengthAndTheEstimate) {
  // 197,440 samples at 16 kHz last 12.34 seconds, shown as 12.3, and the estimate is given in
  // whole seconds.
  const std::string file = media("long.wav", wav_bytes(16000, 1, std::vector<std::int16_t>(197'440, 100)));
  auto wav = transcription::prepare_whisper_audio(file, bin(), messages.reporter);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_TRUE(messages.has("Decoded 12.3s of audio \u2014 running whisper-cli (may take 12\u201331s)..."))
      << messages.joined();
  fs::remove(*wav);
}

TEST_F(AudioPreparation, Mp3MadeByFfmpegDecodesInProcess) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!transcription::is_executable_file(ffmpeg)) GTEST_SKIP() << "the ffmpeg program is not installed";
  const std::string mp3 = dir.str("tone.mp3");
  // The program is started by its full path, since PATH is empty here. It makes one second of a
  // 440 Hz tone in stereo at 44.1 kHz, so decoding, mixing and resampling all have work to do.
  auto maker = transcription::ChildProcess::spawn(
      ffmpeg.string(), {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "aevalsrc=0.8*sin(2*PI*440*t):s=44100:d=1", "-ac", "2", "-c:a", "libmp3lame", mp3});
  ASSERT_TRUE(maker.ok()) << maker.error();
  std::optional<transcription::ExitStatus> status;
  // try_wait does not block: it gives an empty value while the child runs and its exit status once
  // it has ended. The pause keeps the loop from spinning.
  while (!status) {
    auto waited = maker->try_wait();
    ASSERT_TRUE(waited.ok());
    status = *waited;
    if (!status) maker->pause(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status->success());

  auto wav = transcription::prepare_whisper_audio(mp3, bin(), messages.reporter);
  ASSERT_TRUE(wav.ok()) << wav.error();
  Wav out = read_wav(*wav);
  EXPECT_EQ(out.rate, 16000u);
  EXPECT_EQ(out.channels, 1);
  // One second, give or take the encoder's padding.
  EXPECT_NEAR(static_cast<double>(out.samples.size()), 16000.0, 1500.0);
  // A silent file of the right length would pass the size check, so the samples well away from
  // zero are counted too.
  int loud = 0;
  for (auto s : out.samples) loud += std::abs(s) > 8000;
  EXPECT_GT(loud, 4000);  // the tone survived decoding and mixing
  // Without this check a result from the fallback program would pass just as well; the missing
  // message shows that the MP3 was decoded in process.
  EXPECT_FALSE(messages.has("Converting audio with ffmpeg...")) << messages.joined();
  fs::remove(*wav);
}

TEST_F(AudioPreparation, UndecodableFileFallsBackToFfmpegWithItsArguments) {
  const std::string file = media("notes.mp3", "these are no audio frames at all");
  const std::string converted = wav_bytes(16000, 1, std::vector<std::int16_t>(800, 7));
  const std::string source = media("converted.wav", converted);
  write_script(bin() / "ffmpeg",
               record_args(dir.path() / "args") + "for last; do :; done\n/bin/cp '" + source + "' \"$last\"\n");
  auto wav = transcription::prepare_whisper_audio(file, bin(), messages.reporter);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->parent_path(), tmp.path());
  EXPECT_EQ(read_lines(dir.path() / "args"),
            (std::vector<std::string>{"-nostdin", "-y", "-i", file, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
                                      wav->string()}));
  // The converted file is handed on byte for byte, not decoded and written again.
  EXPECT_EQ(test_support::read_file(*wav), converted);
  ASSERT_EQ(messages.seen->size(), 4u) << messages.joined();
  EXPECT_EQ((*messages.seen)[0], "Decoding audio from media file...");
  // The decoder's own reason stands between the two fixed parts of this message, so just its
  // beginning and end are compared.
  EXPECT_EQ((*messages.seen)[1].rfind("libavcodec decode failed (Unsupported or corrupt media file: ", 0), 0u)
      << (*messages.seen)[1];
  EXPECT_TRUE((*messages.seen)[1].ends_with(") \u2014 trying ffmpeg fallback...")) << (*messages.seen)[1];
  EXPECT_EQ((*messages.seen)[2], "Converting audio with ffmpeg...");
  EXPECT_EQ((*messages.seen)[3], "Audio converted \u2014 running whisper-cli (this may take a while)...");
  fs::remove(*wav);
}

TEST_F(AudioPreparation, FfmpegFailuresLeaveNoTemporaryWav) {
  struct Case {
    std::string script;
    std::string error;
  };
  // The cases are a failure that says nothing, one whose last non-blank error line is trimmed and
  // quoted, a success without any output file and a success with an empty one. A zero exit status
  // is thus not enough; the WAV must have content.
  const std::vector<Case> cases = {
      {"for last; do :; done\nprintf 'RIFF' > \"$last\"\nexit 1\n", "ffmpeg could not convert audio: unknown error"},
      {"printf 'Input #0\\n  Invalid data found when processing input  \\n\\n' >&2\nexit 1\n",
       "ffmpeg could not convert audio: Invalid data found when processing input"},
      {"exit 0\n", "ffmpeg produced an empty WAV file \u2014 no audio could be extracted"},
      {"for last; do :; done\n: > \"$last\"\nexit 0\n",
       "ffmpeg produced an empty WAV file \u2014 no audio could be extracted"},
  };
  const std::string file = media("clip.webm", "not media");
  for (const auto& c : cases) {
    write_script(bin() / "ffmpeg", c.script);
    auto wav = transcription::convert_with_ffmpeg(file, bin(), messages.reporter);
    ASSERT_FALSE(wav.ok()) << c.script;
    EXPECT_EQ(wav.error(), c.error);
    // The first and last scripts do create the output file, so the converter has to delete it on
    // failure, whichever way ffmpeg ended.
    EXPECT_TRUE(leftover_temp_files(tmp.path()).empty()) << c.script;
  }
}

TEST_F(AudioPreparation, FfmpegPastItsBudgetIsKilledAndItsWavRemoved) {
  // It starts writing its output, then hangs (with a helper of its own).
  write_script(bin() / "ffmpeg",
               "for last; do :; done\nprintf 'RIFF partial' > \"$last\"\n/bin/sleep 30 &\n"
               "exec /bin/sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  // The script leaves a partial file and a background sleep that inherits its output streams.
  // Waiting for those streams to close would take the full 30 seconds, so the 10-second bound
  // below shows that the budget really ends the wait.
  auto wav =
      transcription::convert_with_ffmpeg(media("long.mkv", "x"), bin(), messages.reporter, std::chrono::seconds(1));
  ASSERT_FALSE(wav.ok());
  EXPECT_EQ(wav.error(), "ffmpeg convert exceeded the 1-second budget");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(leftover_temp_files(tmp.path()).empty());
}

TEST_F(AudioPreparation, FfmpegLookupRunsOnlyExecutableFiles) {
  const std::string file = media("clip.ogg", "not media");
  const std::string hint =
      "ffmpeg not found on this Linux system. Install it with: sudo apt-get install ffmpeg (Debian/Ubuntu) or sudo "
      "dnf install ffmpeg (Fedora/RHEL) or sudo pacman -S ffmpeg (Arch). Alternatively, place the ffmpeg binary in "
      "the models/bin/ directory next to whisper-cli.";
  // Neither the bin folder nor anything on PATH offers the program yet, and the file cannot be
  // decoded in process, so the installation hint is the final error.
  auto none = transcription::prepare_whisper_audio(file, bin(), messages.reporter);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), hint);

  // Neither a data file nor a folder of that name stands in for the program.
  fs::create_directories(bin());
  test_support::write_file(bin() / "ffmpeg", "not a program");
  fs::create_directories(empty.path() / "ffmpeg");
  auto shadowed = transcription::convert_with_ffmpeg(file, bin(), messages.reporter);
  ASSERT_FALSE(shadowed.ok());
  EXPECT_EQ(shadowed.error(), hint);

  test_support::TempDir tools;
  write_script(tools.path() / "ffmpeg", "echo 'from PATH' >&2\nexit 3\n");
  // Replaces the fixture's PATH for the rest of the test. The first folder on it now contains a
  // directory called ffmpeg and bin still holds the data file, so the search has to pass over both
  // to reach the script in tools. Its text in the error proves that it ran.
  test_support::ScopedEnv path("PATH", empty.str() + ":" + tools.str());
  auto found = transcription::convert_with_ffmpeg(file, bin(), messages.reporter);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "ffmpeg could not convert audio: from PATH");
}

}  // namespace
