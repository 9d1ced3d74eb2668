#include "common/log.hpp"
#include "common/line_writer.hpp"
#include "common/log_once.hpp"
#include "common/time_format.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace common {
namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool> g_stamped{false};

constexpr int kOut = 1;
constexpr int kErr = 2;

void append_line(std::string& into, TimePoint at, std::string_view message) {
  if (g_stamped.load(std::memory_order_relaxed)) into.append(local_console(at)).push_back(' ');
  into.append(kLogPrefix).append(message).push_back('\n');
}

std::FILE* stream_of(int stream) { return stream == kErr ? stderr : stdout; }

// One line on the caller's thread, whole: without a background writer, and
// in a forked child (single-threaded, where the lock may be a copy held by a
// thread that is gone).
void write_now(int stream, std::string_view message) {
  std::string line;
  line.reserve(24 + kLogPrefix.size() + message.size() + 1);
  append_line(line, now(), message);
  std::FILE* out = stream_of(stream);
  if (in_forked_child()) {
    std::fflush(out);
    write_bounded(::fileno(out), line);
    return;
  }
  std::lock_guard<std::mutex> lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// The background writer's sink: each run of lines of one stream in one
// write. Whatever stdio holds (a printf of other code) goes out first.
void write_console_lines(std::vector<QueuedLine>& lines, std::size_t dropped) {
  std::string run;
  int run_stream = 0;
  const auto write_run = [&] {
    if (run.empty()) return;
    std::FILE* out = stream_of(run_stream);
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fflush(out);
    write_bounded(::fileno(out), run);
    run.clear();
  };
  if (dropped > 0) {
    run_stream = kErr;
    append_line(run, now(),
                fmt::format("{} console line(s) left out: the console took them slower than they came", dropped));
  }
  for (const QueuedLine& line : lines) {
    if (line.stream != run_stream) write_run();
    run_stream = line.stream;
    append_line(run, line.at, line.text);
  }
  write_run();
}

// Past this much waiting, the console is not being read (a pipe left full).
LineWriter* make_console_writer() { return new LineWriter(write_console_lines, std::size_t{16} << 20); }

void write_line(int stream, std::string_view message) {
  static std::atomic<LineWriter*> slot{nullptr};
  if (LineWriter* writer = background_writer(slot, make_console_writer))
    if (writer->add(QueuedLine{now(), stream, std::string(message)})) return;
  write_now(stream, message);
}
}  // namespace

namespace {
// Keys often carry words from outside (an agent's name, a session id), so
// what is remembered is bounded: past the bound the oldest key is forgotten,
// and its line may be written once more.
struct SeenKeys {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;
  std::deque<std::set<std::string, std::less<>>::const_iterator> order;
};

bool first_in(SeenKeys& seen, std::string_view key) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  const auto [at, added] = seen.keys.emplace(key);
  if (!added) return false;
  seen.order.push_back(at);
  if (seen.order.size() > kRememberedOnceKeys) {
    seen.keys.erase(seen.order.front());
    seen.order.pop_front();
  }
  return true;
}
}  // namespace

bool first_time_logged(std::string_view message) {
  static auto* seen = new SeenKeys();  // lines may be written while statics are destroyed
  return first_in(*seen, message);
}

bool first_time_for(std::string_view condition) {
  static auto* seen = new SeenKeys();
  return first_in(*seen, condition);
}

void stamp_console_lines(bool on) { g_stamped.store(on, std::memory_order_relaxed); }

namespace {
std::atomic<DetailSink> g_detail_sink{nullptr};
}  // namespace

void set_detail_sink(DetailSink sink) { g_detail_sink.store(sink, std::memory_order_release); }

void log_detail_line(std::string_view message) {
  if (DetailSink sink = g_detail_sink.load(std::memory_order_acquire)) {
    sink(message);
    return;
  }
  write_line(kOut, message);
}

void log_line_out(std::string_view message) { write_line(kOut, message); }
void log_line_err(std::string_view message) { write_line(kErr, message); }

}  // namespace common
