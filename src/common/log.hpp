// Console diagnostics. Every line carries the "[Vellumark] " prefix; info goes
// to standard output, warnings and errors to standard error. Thread-safe: one
// line is written whole. The program's entry points turn on the local time
// in front of every line ("2026-12-19 05:46:17.123 [Vellumark] ..."), so a
// console or a service's journal says when each thing happened; library
// code run on its own (tests) writes the lines without it.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstddef>
#include <string_view>

#include "common/time_format.hpp"

namespace common {

class LineWriter;
struct QueuedLine;

inline constexpr std::string_view kLogPrefix = "[Vellumark] ";

// Whether lines start with the local time; off until an entry point turns it on.
void stamp_console_lines(bool on);

// For a program's entry point: when the process ends abnormally (SIGABRT,
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, or std::terminate), the console lines
// still waiting for the console's own thread are written first, as far as
// that can be done without waiting, and the signal then takes the course it
// had before. SIGKILL cannot be caught: what waits then is lost.
void write_console_lines_at_crash();

// Another of the process's writers (its `background_writer` slot) whose
// waiting lines are also handed, at such an end, to `write`: a function
// safe in a signal handler (no allocation, no lock waited for), such as one
// built on the two below. Registering the same slot again changes nothing;
// a few slots at most.
using CrashLineWrite = void (*)(const QueuedLine& line);
void write_too_at_crash(std::atomic<LineWriter*>& slot, CrashLineWrite write);
// All of `data` to `fd`, or as much as it takes within a moment each time.
void write_at_crash(int fd, const char* data, std::size_t size);
// "2026-12-19T05:46:17.123+01:00" (29 characters) for `at` in local time at
// `out`, from the offset the console last saw; returns the end.
char* put_offset_stamp_at_crash(char* out, TimePoint at);

void log_line_out(std::string_view message);
void log_line_err(std::string_view message);

// Per-file detail (what was read, extracted and stored of each file): a
// long pass over thousands of files leaves the console to its progress
// lines, and the detail goes to the sink start-up installs (the debug log).
// Without one (library code run on its own), it is an info line.
using DetailSink = void (*)(std::string_view line);
void set_detail_sink(DetailSink sink);
void log_detail_line(std::string_view message);

template <class... Args>
void log_detail(fmt::format_string<Args...> f, Args&&... args) {
  log_detail_line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_line_out(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  log_line_err(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace common
