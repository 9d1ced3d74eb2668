// Waiting for the line the window's page driver reports on stdout.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "program.hpp"
#include "shell_session.hpp"

namespace ui_e2e {

// The text after `marker` up to the end of its line, once the program has
// written the whole line; the test's main context runs meanwhile, so the
// window keeps drawing while it waits.
inline std::optional<std::string> reported_line(e2e::Program& program, const std::string& marker,
                                                std::chrono::milliseconds limit) {
  std::optional<std::string> line;
  shell_test::pump_until(
      [&] {
        const std::string out = program.out();
        const auto at = out.find(marker);
        const auto end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) line = out.substr(at + marker.size(), end - at - marker.size());
        return line.has_value();
      },
      limit);
  return line;
}

}  // namespace ui_e2e
