// What the command line asks before anything else starts. "--help" and
// "--version" print their text on standard output and end the program with
// status 0, without a display, a lock or a folder; an argument that is none
// of the program's flags is refused with a line that lists them (status 2),
// so a mistyped "--sevrice" never opens a window or starts a second back end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

// The exit status when the command line is answered here; none when the
// program is to start. `args` includes the program's own name first.
std::optional<int> answer_command_line(const std::vector<std::string>& args);

// The text "--help" prints.
std::string usage_text();

}  // namespace app
