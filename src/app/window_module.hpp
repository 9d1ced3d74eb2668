// The desktop window lives in a library of its own beside the program,
// "rodazavur-adure-window.so", with GTK, WebKit and the tray's libraries
// behind it: the service never loads them (some 170 libraries that took
// most of its start-up to bind). The program loads the library the first
// time desktop mode asks for the window; these are the start-up hooks that
// forward to it.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace app {

struct Application;

// What the window's library hands the program (the desktop start path).
struct WindowEntry {
  void (*register_autostart)(const std::vector<std::string>& autostart_args);
  void (*register_command_handler)(Application& app);
  void (*register_tray)(Application& app);
  common::Result<bool, std::string> (*open_main_window)(Application& app, bool show);
};

// The library's one exported name.
inline constexpr const char* kWindowEntrySymbol = "rodazavur_adure_window_entry";
inline constexpr const char* kWindowLibraryName = "rodazavur-adure-window.so";

void window_register_autostart(const std::vector<std::string>& autostart_args);
// Service mode has no window: nothing is loaded and the page's commands
// are not installed.
void window_register_command_handler(Application& app);
void window_register_tray(Application& app);
// Without the library (or with one that does not load) the error names it,
// which ends the start-up.
common::Result<bool, std::string> window_open_main_window(Application& app, bool show);

}  // namespace app
