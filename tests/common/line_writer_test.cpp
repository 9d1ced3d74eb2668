#include "common/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kLinesEach = 2000;

std::string line_text(int thread, int seq) {
  // Long enough that a line cut or two lines run together would show.
  return "thread " + std::to_string(thread) + " line " + std::to_string(seq) + " " + std::string(40, 'a' + thread);
}

// Every line of every thread, whole and in that thread's order.
void expect_whole_and_in_order(const std::vector<std::string>& lines, const std::string& prefix) {
  std::map<int, int> next;  // thread -> the seq expected next
  for (const std::string& line : lines) {
    const auto at = line.find(prefix + "thread ");
    if (at == std::string::npos) continue;  // another line of the process
    std::istringstream in(line.substr(at + prefix.size()));
    std::string word_thread, word_line, tail;
    int thread = -1, seq = -1;
    in >> word_thread >> thread >> word_line >> seq >> tail;
    ASSERT_EQ(line.substr(at + prefix.size()), line_text(thread, seq)) << "a cut or mixed line: " << line;
    ASSERT_EQ(seq, next[thread]) << "out of order: " << line;
    ++next[thread];
  }
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, count] : next) EXPECT_EQ(count, kLinesEach) << "thread " << thread;
}

void log_from_threads(const std::function<void(int, int)>& log_one) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int seq = 0; seq < kLinesEach; ++seq) log_one(t, seq);
    });
  for (auto& thread : threads) thread.join();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LineWriter, ManyThreadsKeepEveryLineWholeAndInTheirOrder) {
  std::mutex mutex;
  std::vector<std::string> seen;
  {
    common::LineWriter writer([&](std::vector<common::QueuedLine>& lines, std::size_t dropped) {
      EXPECT_EQ(dropped, 0u);
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& line : lines) seen.push_back(std::move(line.text));
    }, std::size_t{64} << 20);
    log_from_threads([&](int t, int seq) { ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, line_text(t, seq)})); });
    writer.stop();
    // After its stop the writer takes nothing: the caller writes the line.
    common::QueuedLine late{common::now(), 0, "late"};
    EXPECT_FALSE(writer.add(std::move(late)));
    EXPECT_EQ(late.text, "late");
  }
  expect_whole_and_in_order(seen, "");
}

TEST(LineWriter, StopHandsOverEveryLineToASlowSink) {
  std::atomic<std::size_t> written{0};
  common::LineWriter writer([&](std::vector<common::QueuedLine>& lines, std::size_t) {
    std::this_thread::sleep_for(2ms);
    written += lines.size();
  });
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, "line"}));
  writer.flush();
  EXPECT_EQ(written.load(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, "line"}));
  writer.stop();
  EXPECT_EQ(written.load(), 10000u);
}

// Lines that trickle in a few at a time (a log of each file indexed) are
// gathered for a moment and handed on together, one write for them all;
// a flush still writes at once, and a gathering writer loses nothing when
// half its room fills or it stops.
TEST(LineWriter, LinesThatTrickleInAreHandedOnTogetherAndAFlushWritesAtOnce) {
  std::mutex mutex;
  std::vector<std::size_t> batches;
  common::LineWriter writer(
      [&](std::vector<common::QueuedLine>& lines, std::size_t) {
        std::lock_guard lock(mutex);
        batches.push_back(lines.size());
      },
      std::size_t{1} << 20, 10s);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, "trickle"}));
    std::this_thread::sleep_for(1ms);
  }
  writer.flush();  // ends the gathering long before its 10 s
  {
    std::lock_guard lock(mutex);
    EXPECT_LE(batches.size(), 2u);
    std::size_t total = 0;
    for (std::size_t n : batches) total += n;
    EXPECT_EQ(total, 50u);
    batches.clear();
  }
  // Half the room taken: handed on without waiting for the gathering's end.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, big}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (bool handed = false; !handed && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    std::lock_guard lock(mutex);
    handed = !batches.empty();
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(batches.empty()) << "half the room taken, and still gathering";
  }
  ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, "last"}));
  writer.stop();
  std::lock_guard lock(mutex);
  std::size_t total = 0;
  for (std::size_t n : batches) total += n;
  EXPECT_EQ(total, 11u);
}

// Output nobody reads: the loggers go on, what does not fit is counted, and
// the count reaches the sink once it moves again.
TEST(LineWriter, ASinkThatHangsNeverHoldsTheCallersBack) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::size_t dropped_seen = 0, lines_seen = 0;
  common::LineWriter writer(
      [&](std::vector<common::QueuedLine>& lines, std::size_t dropped) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        dropped_seen += dropped;
        lines_seen += lines.size();
      },
      64 * 1024);
  ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, "first"}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  // The sink is stuck; a hundred thousand lines still go through add.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(writer.add(common::QueuedLine{common::now(), 0, std::string(100, 'x')}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  writer.stop();
  EXPECT_GT(dropped_seen, 0u);
  EXPECT_EQ(lines_seen + dropped_seen, 100001u);
}

TEST(WriteBounded, GivesUpOnAPipeNobodyReadsAndOnAFullDisk) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  EXPECT_FALSE(common::write_bounded(fds[1], big, 100ms));
  ::close(fds[0]);
  ::close(fds[1]);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(common::write_bounded(full, "a line\n", 100ms));
  ::close(full);
}

// Standard output and error pointed at a file for the life of the object.
class RedirectedConsole {
 public:
  explicit RedirectedConsole(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~RedirectedConsole() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(ConsoleInTheBackground, ManyThreadsKeepEveryLineAndTurningItOffWritesWhatWaits) {
  test_support::TempDir dir;
  const std::string path = dir.str("console.txt");
  {
    RedirectedConsole console(path);
    common::write_lines_in_background(true);
    log_from_threads([](int t, int seq) {
      if (seq % 2) common::log_error("{}", line_text(t, seq));
      else common::log_info("{}", line_text(t, seq));
    });
    common::log_info("the last line");
    common::write_lines_in_background(false);
  }
  const auto lines = split_lines(test_support::read_file(path));
  expect_whole_and_in_order(lines, std::string(common::kLogPrefix));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string(common::kLogPrefix) + "the last line");
}

TEST(ConsoleInTheBackground, AConsoleOnAFullDiskHoldsNoCallerBack) {
  {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(full, 1);
    ::close(full);
    common::write_lines_in_background(true);
    for (int i = 0; i < 10000; ++i) common::log_info("line {}", i);
    common::write_lines_in_background(false);
    common::log_info("written on the caller's thread, to the full disk too");
    std::clearerr(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  SUCCEED();  // reached: neither the writer nor a caller hung or died
}

// A child made by fork has no writer thread: its lines are written at once,
// so one logged just before it ends is not lost.
TEST(ConsoleInTheBackground, AForkedChildWritesItsOwnLinesAtOnce) {
  test_support::TempDir dir;
  const std::string path = dir.str("console.txt");
  {
    RedirectedConsole console(path);
    common::write_lines_in_background(true);
    common::log_info("parent before");
    const pid_t pid = ::fork();
    if (pid == 0) {
      common::log_info("child line");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    common::write_lines_in_background(false);
  }
  const std::string text = test_support::read_file(path);
  EXPECT_NE(text.find(std::string(common::kLogPrefix) + "child line\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(common::kLogPrefix) + "parent before\n"), std::string::npos) << text;
}

// A process that crashes while console lines still wait for the console's
// thread (held here on the stream's lock, as a slow terminal would) writes
// them, whole, stamped and in order, before the signal takes its course.
// The child's standard error goes to a file the parent reads once it died.
[[noreturn]] void crash_with_lines_waiting(const std::filesystem::path& console_file, void (*crash)()) {
  const int console = ::open(console_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (console < 0 || ::dup2(console, STDERR_FILENO) < 0) std::_Exit(3);
  common::stamp_console_lines(true);
  common::write_lines_in_background(true);
  common::write_console_lines_at_crash();
  ::flockfile(stderr);
  // The console's thread takes this line, then waits for the stream.
  common::log_error("held back");
  std::this_thread::sleep_for(300ms);
  for (int seq = 1; seq <= 40; ++seq) common::log_error("waiting line {}", seq);
  crash();
  std::_Exit(4);
}

TEST(ConsoleAtCrash, LinesStillWaitingAreWrittenBeforeTheSignalTakesItsCourse) {
  const struct {
    const char* name;
    void (*crash)();
  } crashes[] = {
      {"abort", [] { std::abort(); }},
      {"terminate", [] { std::terminate(); }},
      {"SIGSEGV", [] { std::raise(SIGSEGV); }},
      {"SIGBUS", [] { std::raise(SIGBUS); }},
      {"SIGFPE", [] { std::raise(SIGFPE); }},
      {"SIGILL", [] { std::raise(SIGILL); }},
  };
  test_support::TempDir scratch;
  for (const auto& c : crashes) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = scratch.path() / c.name;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) crash_with_lines_waiting(file, c.crash);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Ended by the signal, or by a sanitizer's report of it.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3 &&
                                        WEXITSTATUS(status) != 4))
        << status;
    const std::string said = test_support::read_file(file);
    std::size_t after = 0;
    for (int seq = 1; seq <= 40; ++seq) {
      const std::string line = "[Vellumark] waiting line " + std::to_string(seq) + "\n";
      const std::size_t at = said.find(line, after);
      ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line << said;
      // "2026-12-19 05:46:17.123 " in front of it.
      ASSERT_GE(at, 24u) << said;
      const std::string stamp = said.substr(at - 24, 24);
      EXPECT_TRUE(stamp[4] == '-' && stamp[7] == '-' && stamp[10] == ' ' && stamp[13] == ':' && stamp[16] == ':' &&
                  stamp[19] == '.' && stamp[23] == ' ')
          << stamp;
      after = at + line.size();
    }
  }
}

}  // namespace
