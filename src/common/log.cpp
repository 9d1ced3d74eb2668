#include "common/log.hpp"
#include "common/line_writer.hpp"
#include "common/log_once.hpp"
#include "common/time_format.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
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
// Seconds east of UTC of the local time, as the console's thread last saw
// it: a crash cannot ask the time zone (that takes a lock).
std::atomic<long> g_utc_offset{0};

void note_utc_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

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
  note_utc_offset();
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

std::atomic<LineWriter*> g_console_slot{nullptr};

void write_line(int stream, std::string_view message) {
  if (LineWriter* writer = background_writer(g_console_slot, make_console_writer))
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

void stamp_console_lines(bool on) {
  if (on) note_utc_offset();
  g_stamped.store(on, std::memory_order_relaxed);
}

namespace {

// ---- The console's last lines at a crash ----
// Everything below runs in a signal handler: no allocation, no lock waited
// for, nothing of stdio; write(2) and poll(2) only.

// `value` as `width` digits at `out`.
char* put_digits(char* out, long value, int width) {
  for (int index = width - 1; index >= 0; --index, value /= 10) out[index] = static_cast<char>('0' + value % 10);
  return out + width;
}

// "2026-12-19<between>05:46:17.123" for `at` in local time, from the offset
// the console's thread last saw: the days to a civil date by arithmetic
// alone.
char* put_local_time(char* out, TimePoint at, char between) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() +
                     g_utc_offset.load(std::memory_order_relaxed) * 1000;
  const long long millis_of_day = ((since % 86'400'000) + 86'400'000) % 86'400'000;
  long long days = (since - millis_of_day) / 86'400'000;
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long day = static_cast<long>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const long month = static_cast<long>(month_index < 10 ? month_index + 3 : month_index - 9);
  const long year = static_cast<long>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  out = put_digits(out, year, 4);
  *out++ = '-';
  out = put_digits(out, month, 2);
  *out++ = '-';
  out = put_digits(out, day, 2);
  *out++ = between;
  out = put_digits(out, static_cast<long>(millis_of_day / 3'600'000), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<long>(millis_of_day / 60'000 % 60), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<long>(millis_of_day / 1000 % 60), 2);
  *out++ = '.';
  return put_digits(out, static_cast<long>(millis_of_day % 1000), 3);
}

// "2026-12-19 05:46:17.123 ", as the console's lines are stamped.
char* put_stamp(char* out, TimePoint at) {
  out = put_local_time(out, at, ' ');
  *out++ = ' ';
  return out;
}

void write_line_at_crash(const QueuedLine& line) {
  const int fd = line.stream == kErr ? STDERR_FILENO : STDOUT_FILENO;
  char head[64];
  char* end = head;
  if (g_stamped.load(std::memory_order_relaxed)) end = put_stamp(end, line.at);
  for (char c : kLogPrefix) *end++ = c;
  write_at_crash(fd, head, static_cast<std::size_t>(end - head));
  write_at_crash(fd, line.text.data(), line.text.size());
  write_at_crash(fd, "\n", 1);
}

std::atomic<bool> g_crash_written{false};

// The other writers whose lines are written at a crash, after the
// console's: filled before any crash, read in the handler without a lock.
constexpr std::size_t kCrashSlots = 4;
struct CrashSlot {
  std::atomic<std::atomic<LineWriter*>*> slot{nullptr};
  std::atomic<CrashLineWrite> write{nullptr};
};
CrashSlot g_crash_slots[kCrashSlots];
std::mutex g_crash_slots_mutex;  // between those registering only

void write_waiting_at_crash() {
  if (in_forked_child()) return;  // the parent's lines, copied by the fork: not this process's
  if (g_crash_written.exchange(true)) return;
  if (LineWriter* writer = g_console_slot.load(std::memory_order_acquire)) (void)writer->write_waiting_at_crash(write_line_at_crash);
  for (const CrashSlot& crash : g_crash_slots) {
    const CrashLineWrite write = crash.write.load(std::memory_order_acquire);
    std::atomic<LineWriter*>* slot = crash.slot.load(std::memory_order_acquire);
    if (write == nullptr || slot == nullptr) continue;
    if (LineWriter* writer = slot->load(std::memory_order_acquire)) (void)writer->write_waiting_at_crash(write);
  }
}

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_before[NSIG];  // what each fatal signal did before ours
std::terminate_handler g_terminate_before = nullptr;

void on_fatal_signal(int signal_number) {
  const int saved_errno = errno;
  write_waiting_at_crash();
  // Its course as before (the default: the process ends, a core perhaps;
  // under a sanitizer, its report): raised again, delivered once this
  // returns. A fault raises itself again as the instruction runs again.
  ::sigaction(signal_number, &g_before[signal_number], nullptr);
  ::raise(signal_number);
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  write_waiting_at_crash();
  if (g_terminate_before != nullptr) g_terminate_before();
  std::abort();
}

}  // namespace

void write_at_crash(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    pollfd wanted{fd, POLLOUT, 0};
    if (::poll(&wanted, 1, 100) <= 0) return;  // nobody takes it: left out
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

char* put_offset_stamp_at_crash(char* out, TimePoint at) {
  out = put_local_time(out, at, 'T');
  const long offset = g_utc_offset.load(std::memory_order_relaxed);
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  *out++ = offset < 0 ? '-' : '+';
  out = put_digits(out, minutes / 60, 2);
  *out++ = ':';
  return put_digits(out, minutes % 60, 2);
}

void write_too_at_crash(std::atomic<LineWriter*>& slot, CrashLineWrite write) {
  std::lock_guard<std::mutex> lock(g_crash_slots_mutex);
  note_utc_offset();
  for (CrashSlot& crash : g_crash_slots) {
    if (crash.slot.load(std::memory_order_relaxed) == &slot) return;
    if (crash.slot.load(std::memory_order_relaxed) != nullptr) continue;
    crash.write.store(write, std::memory_order_release);
    crash.slot.store(&slot, std::memory_order_release);
    return;
  }
}

void write_console_lines_at_crash() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_terminate_before = std::set_terminate(on_terminate);
    for (int signal_number : kFatalSignals) {
      struct sigaction ours {};
      ours.sa_handler = on_fatal_signal;
      sigemptyset(&ours.sa_mask);
      ::sigaction(signal_number, &ours, &g_before[signal_number]);
    }
  });
}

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
