// Start at login: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) named after the
// product, whose command line starts this executable with the registered
// arguments ("--minimized"). The folder is read from the environment at each
// call. Not thread-safe against itself; the shell calls it on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace desktop::shell {

std::filesystem::path autostart_entry_path();

// The entry's text; `exe` and `args` are quoted as the desktop entry format
// asks, so a path with blanks, quotes or '%' still starts this program.
std::string autostart_entry_text(const std::string& exe, const std::vector<std::string>& args);

// The path of the running executable.
std::string current_executable();

common::Result<void, std::string> enable_autostart(const std::vector<std::string>& args);
common::Result<void, std::string> disable_autostart();
bool autostart_enabled();

}  // namespace desktop::shell
