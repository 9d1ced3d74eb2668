// The desktop start path: the shell's members of the start-up hooks. The
// shell is made once, when the first of them needs it (GTK then starts on
// the main thread), and lives until the process ends. A display that cannot
// be opened leaves no shell: the tray is skipped and opening the window
// answers the error, which ends the start-up.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace app {

struct Application;

void desktop_register_autostart(const std::vector<std::string>& autostart_args);
// Installs the page's commands and makes app.handle the page's event sink.
void desktop_register_command_handler(Application& app);
void desktop_register_tray(Application& app);
common::Result<bool, std::string> desktop_open_main_window(Application& app, bool show);

}  // namespace app
