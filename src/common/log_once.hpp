// Console lines for conditions that hold for many files at once (no model,
// no configuration file): written once per process, not once per file or
// per chunk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace common {

// How many distinct lines (and conditions) a process remembers having
// written once; the oldest is forgotten past it.
inline constexpr std::size_t kRememberedOnceKeys = 4096;

// Whether the process has not written this very line yet through the _once
// forms. A condition that holds for every file (no model, no configuration
// file) is one console line, not one per file or per chunk.
bool first_time_logged(std::string_view message);

// Whether the process meets `condition` for the first time, for a line whose
// words change from file to file (a confidence figure) while what it reports
// stays the same.
bool first_time_for(std::string_view condition);

template <class... Args>
void log_info_once(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  if (first_time_logged(line)) log_line_out(line);
}
template <class... Args>
void log_error_once(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  if (first_time_logged(line)) log_line_err(line);
}

template <class... Args>
void log_info_once_per(std::string_view condition, fmt::format_string<Args...> f, Args&&... args) {
  if (first_time_for(condition)) log_line_out(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace common
