// Media transcription end to end with a stand-in whisper-cli script placed
// where the lookup searches (the binaries folder under the database's folder,
// or PATH), a speech model file laid down beforehand (nothing is downloaded),
// and WAV files made by the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/transcription/media.hpp"
#include "ingestion/transcription/whisper.hpp"
#include "transcription_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transcription_fixtures;

// Records its arguments and working folder, keeps a copy of the WAV it was
// given, echoes a line on standard error, then writes `transcript` (unless
// empty) to the "-of" path with ".txt" and exits with `code`.
std::string stand_in_whisper(const fs::path& log_dir, const std::string& transcript, int code = 0) {
  // The path pieces sit inside single quotes in the script, so `log_dir` must not contain a quote
  // itself. The loop keeps the previous argument in `prev`: for "-f /t/a.wav -of /t/a" it ends
  // with wav=/t/a.wav and out=/t/a. /bin/cp is named in full because the fixtures point PATH at an
  // empty folder.
  std::string script = record_args(log_dir / "args") + "pwd > '" + (log_dir / "cwd").string() +
                       "'\n"
                       "prev=''; wav=''; out=''\n"
                       "for a in \"$@\"; do\n"
                       "  [ \"$prev\" = -f ] && wav=\"$a\"\n"
                       "  [ \"$prev\" = -of ] && out=\"$a\"\n"
                       "  prev=\"$a\"\n"
                       "done\n"
                       "/bin/cp \"$wav\" '" +
                       (log_dir / "seen.wav").string() +
                       "'\n"
                       "printf '  whisper_init: loading model  \\n\\n' >&2\n";
  // The transcript is an argument to '%s', so percent signs and backslashes in it reach the file
  // unchanged, but a single quote would end the shell string. With an empty transcript no .txt
  // file is made at all, which differs from making an empty one.
  if (!transcript.empty()) script += "printf '%s' '" + transcript + "' > \"$out.txt\"\n";
  // The explicit exit fixes the script's status whatever the last command before it returned.
  return script + "exit " + std::to_string(code) + "\n";
}

// The progress lines without the recogniser's polls, each of which must
// still read "... Ns elapsed" with a count that never goes back. How many
// polls a run sees depends on the machine: a stand-in that ends before the
// first look gets none, one held up past the poll interval gets more.
std::vector<std::string> without_polls(const std::vector<std::string>& seen) {
  // The trailing space belongs to the prefix, so what is left after cutting it starts at the
  // digits, as in "0s elapsed".
  const std::string poll = "Transcribing with whisper-cli... ";
  std::vector<std::string> kept;
  long last = 0;
  for (const auto& line : seen) {
    if (line.rfind(poll, 0) != 0) {
      kept.push_back(line);
      continue;
    }
    const std::string count = line.substr(poll.size());
    long seconds = -1;
    // sscanf returns 1 as soon as the number is read, even if the text after it differs. The exact
    // comparison that follows is what checks the rest of the line. These are EXPECTs because a
    // fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::sscanf(count.c_str(), "%lds elapsed", &seconds), 1) << line;
    EXPECT_EQ(count, std::to_string(seconds) + "s elapsed") << line;
    EXPECT_GE(seconds, last) << line;
    last = seconds;
  }
  return kept;
}

// The reporter's lambda holds its own shared pointer to the vector, so a copy of the reporter that
// outlives this struct still has a list to append to. `seen` must stay declared before `reporter`,
// whose initialiser captures it.
struct Messages {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  ingestion::ProgressReporter reporter = std::make_shared<const std::function<void(const std::string&)>>(
      [seen = seen](const std::string& message) { seen->push_back(message); });
};

// Lays out what a transcription needs in separate temporary folders: the model and programs under
// `base`, temporary files in `tmp`, an empty folder as PATH, and the recording and script logs in
// `logs`. A test adds the recogniser it wants with write_script.
class Transcription : public ::testing::Test {
 protected:
  // With PATH naming an empty folder, a whisper-cli installed on the machine cannot be picked up,
  // so a test finds only the programs it placed itself.
  Transcription() : tmp_env("TMPDIR", tmp.str()), path_env("PATH", empty.str()) {
    fs::create_directories(bin());
    test_support::write_file(models() / "ggml-tiny.en.bin", "stand-in model");
    // 8000 samples at 16000 per second make half a second, the "Decoded 0.5s" expected among the
    // progress lines.
    test_support::write_file(talk, wav_bytes(16000, 1, std::vector<std::int16_t>(8000, 1200)));
  }

  fs::path models() const { return base.path() / "models"; }
  fs::path bin() const { return models() / "bin"; }

  // Each call replaces `stdout_text`, while `messages` keeps growing over all calls in one test.
  common::Result<std::string, std::string> transcribe(const std::string& media) {
    test_support::CaptureStdout out;
    auto result = transcription::transcribe_media_file(media, base.path(), messages.reporter);
    stdout_text = out.finish();
    return result;
  }

  // Members are built in this order: the folders come before the environment settings and `talk`,
  // whose initialisers use their paths, and the settings are undone before the folders go.
  test_support::TempDir base, tmp, empty, logs;
  test_support::ScopedEnv tmp_env, path_env;
  std::string talk = logs.str("talk.wav");
  Messages messages;
  std::string stdout_text;
};

// The check takes the extension without its dot and is case-sensitive. The pipeline test with
// Memo.WAV shows that a file with an upper-case extension is transcribed all the same.
TEST(MediaExtension, ExactlyTheElevenLowerCaseKinds) {
  for (const char* ext : {"mp4", "mov", "m4a", "mp3", "wav", "ogg", "mkv", "aac", "flac", "opus", "webm"})
    EXPECT_TRUE(transcription::is_media_extension(ext)) << ext;
  for (const char* ext : {"MP3", "mpeg", "m4b", "avi", "", "txt"})
    EXPECT_FALSE(transcription::is_media_extension(ext)) << ext;
}

TEST(MediaDisplayName, LastComponentOrTheWholePath) {
  EXPECT_EQ(transcription::file_display_name("/v/rec/Talk 1.mp3"), "Talk 1.mp3");
  // A path ending in ".." or consisting of the root alone has no usable last component, so the
  // whole path is shown.
  EXPECT_EQ(transcription::file_display_name("/v/.."), "/v/..");
  EXPECT_EQ(transcription::file_display_name("/"), "/");
  // The byte ff is never valid in UTF-8 and comes out as the replacement character, ef bf bd. The
  // dot after each escape matters: a hex digit there would be read as part of it.
  EXPECT_EQ(transcription::file_display_name("/v/bad\xff.wav"), "bad\xef\xbf\xbd.wav");
}

TEST_F(Transcription, StandInRecogniserGetsItsArgumentsAndItsTranscriptIsUsed) {
  write_script(bin() / "whisper-cli", stand_in_whisper(logs.path(), "\n  Hello from the stand-in \n\n"));
  auto document = transcribe(talk);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(*document, "Transcript of talk.wav:\nHello from the stand-in\n");

  const auto args = read_lines(logs.path() / "args");
  // Fatal, because args[3] is read next and a shorter list would be indexed past its end.
  ASSERT_EQ(args.size(), 11u);
  // The temporary name is chosen during the run, so it is taken from the log: args 0 and 1 are
  // "-m" and the model, 2 is "-f", and 3 its value.
  const fs::path wav = args[3];
  EXPECT_EQ(wav.parent_path(), tmp.path());
  EXPECT_TRUE(wav.filename().string().starts_with("vellumark-whisper-")) << wav;
  // The output path is the WAV path without ".wav"; the recogniser adds ".txt" itself, so both
  // temporary files share one stem.
  fs::path stem = wav;
  stem.replace_extension();
  const std::string threads = std::to_string(transcription::whisper_thread_count());
  EXPECT_EQ(args, (std::vector<std::string>{"-m", (models() / "ggml-tiny.en.bin").string(), "-f", wav.string(), "-l",
                                            "en", "-t", threads, "-otxt", "-of", stem.string()}));
  EXPECT_GE(transcription::whisper_thread_count(), 1u);
  EXPECT_LE(transcription::whisper_thread_count(), 4u);
  EXPECT_EQ(read_lines(logs.path() / "cwd"), std::vector<std::string>{bin().string()});

  // The recogniser saw the prepared 16 kHz mono file; afterwards neither it
  // nor the transcript is left behind.
  Wav seen = read_wav(logs.path() / "seen.wav");
  // The script copied the WAV while it ran, as the original is gone by now. read_wav returns a
  // rate of 0 for a header it does not accept, so a malformed file fails here.
  EXPECT_EQ(seen.rate, 16000u);
  EXPECT_EQ(seen.channels, 1);
  EXPECT_EQ(seen.samples.size(), 8000u);
  EXPECT_TRUE(leftover_temp_files(tmp.path()).empty());

  EXPECT_EQ(without_polls(*messages.seen), (std::vector<std::string>{
                                "Transcribing media file: talk.wav",
                                "Checking whisper-cli runtime...",
                                "Checking Whisper model...",
                                "Preparing audio for Whisper (16 kHz mono WAV)...",
                                "Decoding audio from media file...",
                                "Decoded 0.5s of audio \u2014 running whisper-cli (may take 0\u20131s)...",
                                "Transcription complete",
                            }));
  EXPECT_NE(stdout_text.find("[Vellumark] whisper-cli found at " + (bin() / "whisper-cli").string() + "\n"),
            std::string::npos)
      << stdout_text;
  // The script printed this line with two spaces on either side and an empty line after it;
  // finding it with one space before and the newline straight after shows it was trimmed.
  EXPECT_NE(stdout_text.find("[Vellumark] whisper-cli: whisper_init: loading model\n"), std::string::npos)
      << stdout_text;
  EXPECT_NE(stdout_text.find("[Vellumark] Transcription complete for talk.wav\n"), std::string::npos);
  EXPECT_EQ(stdout_text.find("Whisper model ready at"), std::string::npos);  // the model was there
}

TEST_F(Transcription, EmptyOrBlankTranscriptMeansNoSpeech) {
  // The two cases take different routes: for the empty string the script writes no transcript
  // file, for the other it writes one holding only white space. Both exit with 0.
  for (const std::string transcript : {"", "   \n\n  \t"}) {
    write_script(bin() / "whisper-cli", stand_in_whisper(logs.path(), transcript));
    auto document = transcribe(talk);
    ASSERT_TRUE(document.ok()) << document.error();
    EXPECT_EQ(*document, "Transcript of talk.wav:\n(No speech detected)\n") << '"' << transcript << '"';
  }
}

TEST_F(Transcription, FailedRecogniserRunsReportTheirExitAndLeaveNoTemporaryFiles) {
  struct Case {
    std::string script;
    std::string error;
  };
  // The first script leaves a transcript but exits with 2, so its words must not be used. In the
  // second, the loop leaves `a` at the last argument, the "-of" path; the script writes a file
  // there and then kills itself, and a process ended by a signal has no exit code, hence None.
  const std::vector<Case> cases = {
      {stand_in_whisper(logs.path(), "partial words", 2), "whisper-cli failed (exit Some(2))"},
      {"for a; do :; done\nprintf 'x' > \"$a.txt\"\nkill -9 $$\n", "whisper-cli failed (exit None)"},
  };
  for (const auto& c : cases) {
    write_script(bin() / "whisper-cli", c.script);
    auto document = transcribe(talk);
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error(), c.error);
    EXPECT_TRUE(leftover_temp_files(tmp.path()).empty()) << c.error;
  }
}

TEST_F(Transcription, RecogniserPastItsBudgetIsKilledWithWhatItStarted) {
  // The background sleep inherits the script's standard error and would hold it open for 30
  // seconds. The exec makes the second sleep take over the shell's own process, the one the budget
  // applies to.
  write_script(bin() / "whisper-cli", "/bin/sleep 30 &\nexec /bin/sleep 30\n");
  const fs::path wav = tmp.path() / "given.wav";
  test_support::write_file(wav, wav_bytes(16000, 1, {0, 0}));
  const auto started = std::chrono::steady_clock::now();
  test_support::CaptureStdout quiet;
  // Called directly because transcribe() offers no way to set the budget. The ten-second limit
  // below lies well between this one second and the 30 seconds of the sleeps.
  auto run = transcription::run_whisper_cli(bin() / "whisper-cli", models() / "ggml-tiny.en.bin", wav, bin(),
                                            messages.reporter, std::chrono::seconds(1));
  quiet.finish();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "whisper-cli exceeded the 1-second budget (killed)");
  // Returning at all shows the helper holding its standard error was killed too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(messages.seen->front(), "Transcribing with whisper-cli... 0s elapsed");
}

TEST_F(Transcription, LookupPrefersTheBinariesFolderThenEachNameAlongPath) {
  test_support::TempDir first, second;
  // The "::" leaves an empty entry in the middle of PATH; the search has to go on past it to reach
  // `second`.
  test_support::ScopedEnv path("PATH", first.str() + "::" + second.str());
  write_script(first.path() / "main", "exit 0\n");
  write_script(second.path() / "whisper-cpp-whisper", "exit 0\n");
  write_script(second.path() / "whisper-cli", "exit 0\n");
  test_support::CaptureStdout out;
  auto on_path = transcription::locate_whisper_cli(bin());
  ASSERT_TRUE(on_path.ok());
  EXPECT_EQ(*on_path, second.path() / "whisper-cli");  // each name through all of PATH first

  // Removing the winner each time uncovers the next name: whisper-cli, then whisper-cpp-whisper,
  // then main, although main's folder comes first in PATH.
  fs::remove(second.path() / "whisper-cli");
  EXPECT_EQ(*transcription::locate_whisper_cli(bin()), second.path() / "whisper-cpp-whisper");
  fs::remove(second.path() / "whisper-cpp-whisper");
  EXPECT_EQ(*transcription::locate_whisper_cli(bin()), first.path() / "main");

  write_script(bin() / "whisper-cli", "exit 0\n");
  EXPECT_EQ(*transcription::locate_whisper_cli(bin()), bin() / "whisper-cli");
  const std::string console = out.finish();
  // The message says whisper-cli whatever the file found is called; here it is main.
  EXPECT_NE(console.find("[Vellumark] Found whisper-cli in PATH: " + (first.path() / "main").string() + "\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("[Vellumark] whisper-cli found at " + (bin() / "whisper-cli").string() + "\n"),
            std::string::npos);
}

TEST_F(Transcription, LookupRunsOnlyAnExecutableRegularFile) {
  // Only the start and the end of the message are compared, so the address between them is left
  // unchecked.
  const std::string not_found =
      "whisper-cli not found. Install whisper.cpp and place the binary on your PATH, or copy it to " + bin().string() +
      ". Build from source: git clone ";
  test_support::TempDir tools;
  // A data file in the binaries folder, a folder and a non-executable file
  // along PATH: none of them is a program to run.
  test_support::write_file(bin() / "whisper-cli", "#!/bin/sh\nexit 0\n");
  // Folders normally carry execute permission, so a test of that permission alone would accept
  // this one.
  fs::create_directories(tools.path() / "whisper-cli");
  test_support::write_file(tools.path() / "main", "#!/bin/sh\nexit 0\n");
  {
    test_support::ScopedEnv path("PATH", tools.str());
    auto found = transcription::locate_whisper_cli(bin());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().rfind(not_found, 0), 0u) << found.error();
    EXPECT_TRUE(found.error().ends_with(
        " && cd whisper.cpp && cmake -B build && cmake --build build --config Release -j$(nproc) && sudo cp "
        "build/bin/whisper-cli /usr/local/bin/whisper-cli"))
        << found.error();
  }
  {
    // Here PATH is not set at all, which is a different case from a PATH that names folders
    // without a match.
    test_support::ScopedEnv unset("PATH", nullptr);
    EXPECT_FALSE(transcription::locate_whisper_cli(bin()).ok());
  }
  // The rejected candidates are still in place, so this also shows that the search carries on past
  // them to a later name.
  write_script(tools.path() / "whisper-cpp-whisper", "exit 0\n");
  test_support::ScopedEnv path("PATH", tools.str());
  test_support::CaptureStdout quiet;
  auto found = transcription::locate_whisper_cli(bin());
  quiet.finish();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, tools.path() / "whisper-cpp-whisper");
}

// Media files through the processing pipeline into a real database.
class MediaPipeline : public ::testing::Test {
 protected:
  MediaPipeline() : tmp_env("TMPDIR", tmp.str()), path_env("PATH", empty.str()) {}
  // This is in SetUp and not the constructor because ASSERT needs a void function; when it fails,
  // the test body is not run.
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }

  common::Result<std::size_t, ingestion::IngestionError> process(const std::string& path) {
    test_support::CaptureStdout out;
    auto r = ingestion::process_document_inner(path, vault.db_path(), nullptr, embed);
    stdout_text = out.finish();
    return r;
  }

  test_support::TempVault vault;
  test_support::TempDir tmp, empty;
  test_support::ScopedEnv tmp_env, path_env;
  std::string stdout_text;
  ingestion::ChunkEmbedder embed = [](std::string_view text) {
    return embeddings::fallback_embedding(common::trim(text), "test");
  };
};

TEST_F(MediaPipeline, RecordingIsIndexedAsItsTranscript) {
  const fs::path bin = vault.dir().path() / "models" / "bin";
  // The scripts' logs go to the vault's own folder here, next to the database.
  write_script(bin / "whisper-cli", stand_in_whisper(vault.dir().path(), "Budget meeting moved to Friday"));
  test_support::write_file(vault.dir().path() / "models" / "ggml-tiny.en.bin", "stand-in model");
  const std::string memo = vault.dir().str("Memo.WAV");
  test_support::write_file(memo, wav_bytes(16000, 1, std::vector<std::int16_t>(3200, 500)));
  auto n = process(memo);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, 1u);
  auto conn = db::crypto::open_encrypted(vault.db_path());
  auto stmt = conn->prepare("SELECT content FROM embeddings WHERE source_file = ?");
  // Rows are stored under the canonical form of the path, which may differ from the path given to
  // process().
  ASSERT_TRUE(stmt->bind(1, db::canonical_file_path(memo)).ok());
  ASSERT_TRUE(stmt->step().value());
  // A search and not a comparison, since the document also has its "Transcript of" heading.
  EXPECT_NE(stmt->text(0).value().find("Budget meeting moved to Friday"), std::string::npos);
  EXPECT_NE(stdout_text.find("[Vellumark] Preparing audio/video transcription...\n"), std::string::npos);
}

TEST_F(MediaPipeline, MissingRecogniserFailsTheFileWithItsPath) {
  const std::string clip = vault.dir().str("clip.mp3");
  // One byte is no MP3, yet the error expected is the missing recogniser: the lookup fails before
  // the content matters.
  test_support::write_file(clip, "x");
  auto n = process(clip);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
  EXPECT_EQ(n.error().file(), clip);
  EXPECT_EQ(n.error().message().rfind("whisper-cli not found. ", 0), 0u) << n.error().message();
  // The folders for the user's programs and the model exist now.
  EXPECT_TRUE(fs::is_directory(vault.dir().path() / "models" / "bin"));
}

}  // namespace
