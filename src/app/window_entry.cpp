// The one name the desktop window's library exports: built into that
// library only, never into the program.
#include "app/desktop_start.hpp"
#include "app/window_module.hpp"

extern "C" __attribute__((visibility("default"))) const app::WindowEntry* rodazavur_adure_window_entry() {
  static const app::WindowEntry entry{app::desktop_register_autostart, app::desktop_register_command_handler,
                                      app::desktop_register_tray, app::desktop_open_main_window};
  return &entry;
}
