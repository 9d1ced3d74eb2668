#include "mcp_server/debug_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "common/line_writer.hpp"
#include "common/log.hpp"
#include "common/time_format.hpp"
#include "mcp_server/pairing_code.hpp"
#include "small_file_system.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class DebugLog : public ::testing::Test {
 protected:
  DebugLog() : tmp_env_("XDG_RUNTIME_DIR", dir_.str()) {}
  fs::path log() const { return dir_.path() / "vellumark_mcp_debug.log"; }
  fs::path old_log() const { return dir_.path() / "vellumark_mcp_debug.log.old"; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv tmp_env_;
};

// "[time] message\n" -> message, checking the time form on the way.
std::string message_of(const std::string& line) {
  static const std::regex form(
      R"(^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)\] ([\s\S]*)\n$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
  if (m.empty()) return {};
  EXPECT_TRUE(common::parse_rfc3339(m[1].str()).has_value());
  return m[3].str();
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(DebugLog, WritesOneStampedLinePerCallAndCutsLongMessagesByCharacters) {
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"two\nlines", "two\nlines"},
      {repeat("a", 4000), repeat("a", 4000)},
      {repeat("a", 4001),
       repeat("a", 4000) + "... [truncated \u2014 4001 chars total, log cap is 4000]"},
      {repeat("\u00e9", 4000), repeat("\u00e9", 4000)},  // 8000 bytes, 4000 characters
      {repeat("\u00e9", 4002),
       repeat("\u00e9", 4000) + "... [truncated \u2014 4002 chars total, log cap is 4000]"},
  };
  for (const auto& c : cases) {
    fs::remove(log());
    mcp_server::write_to_debug_log(c.message);
    EXPECT_EQ(message_of(read_file(log())), c.expected) << c.message.substr(0, 20);
  }
  EXPECT_EQ(mcp_server::debug_log_path(), log().string());
}

TEST_F(DebugLog, MovesTheFileAsideOnlyWhenAboveTenMebibytes) {
  const std::string full(10485760, 'x');
  write_file(log(), full);
  write_file(old_log(), "older");
  mcp_server::write_to_debug_log("appended");
  std::string kept = read_file(log());
  EXPECT_EQ(kept.substr(0, full.size()), full);  // exactly at the limit: appended to
  EXPECT_EQ(message_of(kept.substr(full.size())), "appended");
  EXPECT_EQ(read_file(old_log()), "older");

  mcp_server::write_to_debug_log("fresh");  // now above the limit
  EXPECT_EQ(read_file(old_log()), kept);
  EXPECT_EQ(message_of(read_file(log())), "fresh");
}

TEST_F(DebugLog, LogFileIsPrivateEvenUnderAnOpenUmask) {
  mode_t old_mask = ::umask(0);
  mcp_server::write_to_debug_log("agent reply with the user's notes");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(log()), 0600u);

  fs::remove(log());
  write_file(log(), "");
  fs::permissions(log(), fs::perms(0644));
  mcp_server::write_to_debug_log("next");
  EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(DebugLog, NeverWritesThroughALinkPlantedInTheSharedFolder) {
  const fs::path victim = dir_.path() / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, log());
  mcp_server::write_to_debug_log("secret content");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(log()));
}

// The file stays open between lines; whatever happens to the path between
// two lines, the second goes where a fresh open would put it.
TEST_F(DebugLog, ALineAfterTheFileWasMovedDeletedOrReplacedGoesToThePathAsItIsNow) {
  const fs::path victim = dir_.path() / "victim";
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* expected_at_path;  // nullptr: the path is left as the change made it
  };
  const std::vector<Case> cases = {
      {"moved away", [&] { fs::rename(log(), dir_.path() / "moved"); }, "second"},
      {"deleted", [&] { fs::remove(log()); }, "second"},
      {"replaced by another file", [&] { fs::remove(log()); write_file(log(), "other\n"); }, nullptr},
      {"replaced by a link", [&] { fs::remove(log()); write_file(victim, "keep"); fs::create_symlink(victim, log()); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    fs::remove(victim);
    mcp_server::write_to_debug_log("first");
    c.change();
    mcp_server::write_to_debug_log("second");
    if (c.expected_at_path) {
      EXPECT_EQ(message_of(read_file(log())), c.expected_at_path);
    } else if (fs::is_symlink(log())) {
      EXPECT_EQ(read_file(victim), "keep");
    } else {
      const std::string text = read_file(log());
      ASSERT_EQ(text.rfind("other\n", 0), 0u) << text;
      EXPECT_EQ(message_of(text.substr(6)), "second");
    }
  }
  EXPECT_EQ(message_of(read_file(dir_.path() / "moved")), "first");
}

TEST_F(DebugLog, LeavesALogOwnedByAnotherUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  write_file(log(), "theirs");
  ASSERT_EQ(::chown(log().c_str(), 65534, 65534), 0);
  mcp_server::write_to_debug_log("secret content");
  EXPECT_EQ(read_file(log()), "theirs");
}

TEST_F(DebugLog, NeverHoldsThePairingCodeOrABearerToken) {
  test_support::ScopedEnv code_file("VELLUMARK_PAIRING_CODE_FILE", dir_.str("code"));
  write_file(dir_.path() / "code", "0123456789abcdef");
  mcp_server::pairing::forget_cached_code();
  ASSERT_EQ(mcp_server::pairing::get_or_create_pairing_code(), "0123456789abcdef");

  mcp_server::write_to_debug_log("pasted code 0123456789ABCDEF by hand");
  mcp_server::write_to_debug_log("GET /sse?pairing_code=f00dfeed&x=1 from 10.0.0.2");
  mcp_server::write_to_debug_log("headers: {\"authorization\": \"Bearer tok_abc-123.XYZ_0123456789\"}");
  mcp_server::write_to_debug_log("Identity drift: bearer token vs. session chain");
  mcp_server::pairing::forget_cached_code();

  const std::string text = read_file(log());
  for (const char* secret : {"0123456789", "f00dfeed", "tok_abc"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("pasted code [redacted] by hand"), std::string::npos);
  EXPECT_NE(text.find("pairing_code=[redacted]&x=1"), std::string::npos);
  EXPECT_NE(text.find("Bearer [redacted]\"}"), std::string::npos);
  EXPECT_NE(text.find("bearer token vs. session chain"), std::string::npos);
}

TEST_F(DebugLog, MasksAMegabyteBodyOfTokensInOnePassAndCutsIt) {
  // Masking once rescanned the whole text after every token it found: a body
  // made of nothing but tokens took minutes. Each line must still come out
  // capped, with the token that straddles the cut masked whole.
  const std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string body = repeat(token + " ", 4 * 1024 * 1024 / (token.size() + 1));
  mcp_server::write_to_debug_log("Raw Body: " + body);
  const std::string message = message_of(read_file(log()));
  EXPECT_EQ(message.find("abcdefghij"), std::string::npos);
  ASSERT_NE(message.find("... [truncated \u2014 "), std::string::npos);
  EXPECT_EQ(message.substr(0, message.find("...")),
            "Raw Body: " + repeat("Bearer [redacted] ", 221) + "Bearer [reda");
  EXPECT_TRUE(std::regex_match(message.substr(message.find("...")),
                               std::regex("\\.\\.\\. \\[truncated \u2014 \\d+ chars total, log cap is 4000\\]")))
      << message.substr(message.find("..."));
  // The value after the last marker before the cut is masked, not shown in part.
  fs::remove(log());
  const std::string cut = repeat("x", 3990) + token;
  mcp_server::write_to_debug_log(cut);
  EXPECT_EQ(message_of(read_file(log())), repeat("x", 3990) + "Bearer [re... [truncated \u2014 " +
                                              std::to_string(3990 + 17) + " chars total, log cap is 4000]");
}

TEST_F(DebugLog, MissingLogFolderMakesEveryCallDoNothing) {
  test_support::ScopedEnv gone("XDG_RUNTIME_DIR", dir_.str("missing/deeper"));
  mcp_server::write_to_debug_log("nowhere to go");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// Lines written by the background writer: in order, rotated at the cap in
// the middle of a burst, and none lost when it is turned off.
TEST_F(DebugLog, ABurstWrittenInTheBackgroundKeepsItsOrderAndRotatesAtTheCap) {
  const std::string body(3900, 'y');
  constexpr int kLines = 3000;  // about 11.7 MB: past the cap once
  common::write_lines_in_background(true);
  for (int i = 0; i < kLines; ++i) mcp_server::write_to_debug_log(std::to_string(i) + " " + body);
  common::write_lines_in_background(false);
  std::vector<std::string> lines;
  for (const fs::path& file : {old_log(), log()}) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(message_of(line + "\n"));
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], std::to_string(i) + " " + body);
  EXPECT_LE(fs::file_size(old_log()), mcp_server::kDebugLogMaxBytes + 4100);
  EXPECT_GT(fs::file_size(old_log()), mcp_server::kDebugLogMaxBytes);
}

TEST_F(DebugLog, AnUnwritableLogFolderInTheBackgroundHoldsNoCallerBack) {
  test_support::ScopedEnv gone("XDG_RUNTIME_DIR", dir_.str("missing/deeper"));
  common::write_lines_in_background(true);
  for (int i = 0; i < 1000; ++i) mcp_server::write_to_debug_log("nowhere to go");
  common::write_lines_in_background(false);
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// A process that dies while debug lines still wait for the log's thread
// (held here in a signal handler, as a disk that stalls would hold it)
// writes them, stamped and in order, before the signal takes its course:
// they say what was in hand when it died.
std::atomic<bool> g_writer_held{false};
void hold_this_thread(int) {
  g_writer_held.store(true);
  const timespec pause{1, 0};
  for (;;) ::nanosleep(&pause, nullptr);
}

[[noreturn]] void die_with_debug_lines_waiting(const fs::path& log) {
  common::write_lines_in_background(true);
  common::write_console_lines_at_crash();
  mcp_server::write_to_debug_log("opened");
  for (int waited = 0; read_file(log).find("opened") == std::string::npos; ++waited) {
    if (waited > 5000) std::_Exit(3);
    ::usleep(1000);
  }
  // This child's only other thread is the log's writer.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t writer = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (const pid_t tid = std::stoi(task.path().filename()); tid != self) writer = tid;
  if (writer == 0) std::_Exit(5);
  struct sigaction hold {};
  hold.sa_handler = hold_this_thread;
  ::sigaction(SIGUSR2, &hold, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), writer, SIGUSR2);
  while (!g_writer_held.load()) ::usleep(1000);
  for (int seq = 1; seq <= 40; ++seq) mcp_server::write_to_debug_log("waiting line " + std::to_string(seq));
  std::abort();
}

TEST_F(DebugLog, LinesStillWaitingAtACrashAreWrittenStampedAndInOrder) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) die_with_debug_lines_waiting(log());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 5))
      << status;
  std::istringstream in(read_file(log()));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) messages.push_back(message_of(line + "\n"));
  std::vector<std::string> expected{"opened"};
  for (int seq = 1; seq <= 40; ++seq) expected.push_back("waiting line " + std::to_string(seq));
  EXPECT_EQ(messages, expected);
}

// Never the shared temporary folder: the runtime folder, else the base folder.
TEST(DebugLogFolder, IsTheRuntimeFolderElseTheBaseFolderNeverTheSharedTemp) {
  test_support::TempDir runtime, base, temp;
  test_support::ScopedEnv tmp("TMPDIR", temp.str());
  test_support::ScopedEnv config("VELLUMARK_CONFIG_DIR", base.str());
  {
    test_support::ScopedEnv set("XDG_RUNTIME_DIR", runtime.str());
    EXPECT_EQ(mcp_server::debug_log_path(), runtime.str() + "/vellumark_mcp_debug.log");
  }
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/dir")}) {
    test_support::ScopedEnv unset("XDG_RUNTIME_DIR", unusable ? &*unusable : nullptr);
    EXPECT_EQ(mcp_server::debug_log_path(), base.str() + "/vellumark_mcp_debug.log") << unusable.value_or("unset");
    mcp_server::write_to_debug_log("line");
  }
  EXPECT_TRUE(fs::exists(base.path() / "vellumark_mcp_debug.log"));
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(DebugLogShapes, DescribeValuesAndRepliesWithoutTheirText) {
  const common::Json arguments = common::Json::parse(
      R"({"query":"my secret diary","limit":10,"exact":true,"tags":["a","b"],"filter":{"x":1},"gone":null,"odd key!":1})");
  EXPECT_EQ(mcp_server::debug_value_shape(arguments),
            "{query: string(15 chars), limit: 10, exact: true, tags: array(2), filter: object(1 keys), gone: null, "
            "<key of 8 bytes>: 1}");
  const common::Json result = common::Json::parse(
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"secret body"}],"structuredContent":{"results":[],"total":0}},"id":1})");
  EXPECT_EQ(mcp_server::debug_reply_shape(result, 120),
            "result (structured keys: results, total; 1 content item(s), 11 chars, 120 bytes)");
  const common::Json tool_error = common::Json::parse(
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"no: secret"}],"isError":true},"id":1})");
  EXPECT_EQ(mcp_server::debug_reply_shape(tool_error, 80), "tool error (10 chars, 80 bytes)");
  const common::Json error =
      common::Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad secret"},"id":1})");
  EXPECT_EQ(mcp_server::debug_reply_shape(error, 70), "error -32602 (10 chars, 70 bytes)");
  EXPECT_EQ(mcp_server::debug_reply_shape(common::Json::parse(R"({"jsonrpc":"2.0","result":{"tools":[]},"id":1})"), 40),
            "result (keys: tools; 40 bytes)");
}

TEST(ConnectorEvent, CarriesTheKindAndMessageAsAnAgentLogEntry) {
  std::vector<std::pair<std::string, common::Json>> seen;
  common::AppHandle app([&](std::string_view event, const common::Json& payload) {
    seen.emplace_back(std::string(event), payload);
  });
  mcp_server::emit_connector_event(app, "connector_restart", "AI tool connector restarted on port 3001");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "mcp-agent-log");
  const common::Json& p = seen[0].second;
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "agent", "ip_address", "tool", "arguments",
                                            "message", "response"}));
  EXPECT_TRUE(common::parse_rfc3339(p["timestamp"].get<std::string>()).has_value());
  EXPECT_EQ(p["timestamp"].get<std::string>().find('Z'), std::string::npos);
  EXPECT_EQ(p["agent"], "you");
  EXPECT_EQ(p["ip_address"], "");
  EXPECT_EQ(p["tool"], "connector_restart");
  EXPECT_EQ(p["arguments"], "");
  EXPECT_EQ(p["message"], "AI tool connector restarted on port 3001");
  EXPECT_EQ(p["response"], "ok");
}

}  // namespace

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The log's folder on a disk that fills up while lines are written in the
// background: the program goes on, the console says once that the log
// could not be written and once that it is written again, and the log then
// says how many lines it lost; the lines it holds and those it counts as
// lost are every line written.
TEST(DebugLogOnAFullDisk, LinesItCannotTakeAreSaidOnceOnTheConsoleAndCountedInTheLog) {
  test_support::SmallFileSystem small("1m");
  if (!small) GTEST_SKIP() << "mounting a small file system is not allowed here";
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", small.path().string());
  const fs::path log = small.path() / "vellumark_mcp_debug.log";
  const std::string body(900, 'q');
  constexpr int kLines = 200;  // about 180 KB, far more than is left
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  common::write_lines_in_background(true);
  mcp_server::write_to_debug_log("before");
  common::write_lines_in_background(false);
  const fs::path filler = test_support::fill_to_the_last_byte(small);
  common::write_lines_in_background(true);
  for (int i = 0; i < kLines; ++i) mcp_server::write_to_debug_log("line " + std::to_string(i) + " " + body);
  common::write_lines_in_background(false);
  fs::remove(filler);
  common::write_lines_in_background(true);
  mcp_server::write_to_debug_log("after");
  common::write_lines_in_background(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(occurrences(err, "could not be written"), 1u) << err;
  EXPECT_EQ(occurrences(out, "is written again"), 1u) << out;
  std::istringstream in(read_file(log));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) messages.push_back(line);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(message_of(messages.front() + "\n"), "before");
  EXPECT_EQ(message_of(messages.back() + "\n"), "after");
  static const std::regex notice(R"((\d+) line\(s\) left out: the log could not be written)");
  std::smatch m;
  const std::string said = message_of(messages[messages.size() - 2] + "\n");
  ASSERT_TRUE(std::regex_match(said, m, notice)) << said;
  const std::size_t lost = std::stoul(m[1].str());
  std::size_t kept = 0;
  for (std::size_t at = 1; at + 2 < messages.size(); ++at)
    if (messages[at].find(" " + body) == messages[at].size() - body.size() - 1) ++kept;
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(kept + lost, static_cast<std::size_t>(kLines)) << kept << " kept, " << lost << " said lost";
  EXPECT_NE(out.find(std::to_string(lost) + " line(s) were left out meanwhile"), std::string::npos) << out;
}

// The log's name taken by something it cannot write (a folder) while the
// program runs: the same, the lines meanwhile counted, not written
// anywhere else.
TEST_F(DebugLog, ALogItCannotOpenIsSaidOnceAndItsLostLinesCountedOnceItOpensAgain) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  mcp_server::write_to_debug_log("before");
  fs::remove(log());
  fs::create_directory(log());
  for (int i = 0; i < 30; ++i) mcp_server::write_to_debug_log("lost " + std::to_string(i));
  fs::remove(log());
  mcp_server::write_to_debug_log("after");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "could not be written (Is a directory)"), 1u) << err;
  EXPECT_EQ(occurrences(out, "is written again; 30 line(s) were left out meanwhile"), 1u) << out;
  std::istringstream in(read_file(log()));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) messages.push_back(message_of(line + "\n"));
  EXPECT_EQ(messages, (std::vector<std::string>{"30 line(s) left out: the log could not be written", "after"}));
}

// A log past its cap that cannot be moved aside (the folder made read-only;
// here a folder stands at the old log's name) is not written on past its
// cap without end: its lines are left out, said once and counted.
TEST_F(DebugLog, ALogThatCannotBeMovedAsideAtItsCapGrowsNoFurther) {
  write_file(log(), std::string(mcp_server::kDebugLogMaxBytes + 1, 'x'));
  fs::create_directory(old_log());
  write_file(old_log() / "kept", "in the way");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) mcp_server::write_to_debug_log("line " + std::to_string(i));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::file_size(log()), mcp_server::kDebugLogMaxBytes + 1);
  EXPECT_EQ(occurrences(err, "could not be written"), 1u) << err;
}
