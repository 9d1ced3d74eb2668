// Console diagnostics. Every line carries the "[Vellumark] " prefix; info goes
// to standard output, warnings and errors to standard error. Thread-safe: one
// line is written whole.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace common {

inline constexpr std::string_view kLogPrefix = "[Vellumark] ";

void log_line_out(std::string_view message);
void log_line_err(std::string_view message);

template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_line_out(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  log_line_err(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace common
