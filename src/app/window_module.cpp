/*
 * Forwards the start-up hooks to a table of functions obtained from a shared library. window_entry
 * loads the library on first demand and keeps the outcome, good or bad, in one static
 * WindowLibrary; window_register_autostart alone never triggers the load, it stores its arguments
 * for later. That state has no lock, so the hooks must be called from one thread.
 */
#include "app/window_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "app/application.hpp"
#include "platform/program_path.hpp"

namespace app {

namespace {

struct WindowLibrary {
  std::vector<std::string> autostart_args{"--minimized"};
  const WindowEntry* entry = nullptr;
  std::string error;  // why there is no entry
  bool tried = false;
};

WindowLibrary& library() {
  static WindowLibrary window;
  return window;
}

// Loaded on the event-loop thread, once; every symbol is bound now, so a
// library that does not match this program fails here with its reason
// instead of at some later click.
const WindowEntry* window_entry() {
  WindowLibrary& window = library();
  if (window.tried) return window.entry;
  // Set before the attempt, so a failure is remembered too: later calls return null without
  // another dlopen, and error keeps the first reason.
  window.tried = true;
  const std::string path = platform::program_sibling(kWindowLibraryName);
  if (path.empty()) {
    window.error = "the desktop window's library cannot be found: the program's own path is unknown";
    return nullptr;
  }
  // The handle is not kept, because entry points into the library, which has to stay loaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* why = ::dlerror();
    window.error = fmt::format("the desktop window's library cannot be loaded: {}", why ? why : path);
    return nullptr;
  }
  using EntryFunction = const WindowEntry* (*)();
  auto entry = reinterpret_cast<EntryFunction>(::dlsym(handle, kWindowEntrySymbol));
  window.entry = entry ? entry() : nullptr;
  if (!window.entry) {
    window.error = fmt::format("{} is not this program's window library", path);
    return nullptr;
  }
  // Delivers the arguments stored before the load, or the default ones.
  window.entry->register_autostart(window.autostart_args);
  return window.entry;
}

}  // namespace

void window_register_autostart(const std::vector<std::string>& autostart_args) {
  library().autostart_args = autostart_args;
  if (library().entry) library().entry->register_autostart(autostart_args);
}

void window_register_command_handler(Application& app) {
  if (app.flags.service) return;
  // A failed load is passed over here; window_open_main_window is the hook that reports it.
  if (const WindowEntry* entry = window_entry()) entry->register_command_handler(app);
}

void window_register_tray(Application& app) {
  if (const WindowEntry* entry = window_entry()) entry->register_tray(app);
}

common::Result<bool, std::string> window_open_main_window(Application& app, bool show) {
  const WindowEntry* entry = window_entry();
  if (!entry) return common::Err(library().error);
  return entry->open_main_window(app, show);
}

}  // namespace app
