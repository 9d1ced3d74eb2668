// The tray icon (an application indicator on the session bus) and its menu:
// "toggle" titled "Show/Hide Rodazavur Adure", a separator, "quit" titled "Quit".
// Indicators open their menu on a click rather than reporting it, so the
// middle click (the indicator's secondary activation) also toggles the
// window. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace desktop::shell {

inline constexpr std::string_view kTrayToggleId = "toggle";
inline constexpr std::string_view kTrayToggleTitle = "Show/Hide Rodazavur Adure";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitTitle = "Quit";

struct Tray {
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

// `on_item` receives the id of the menu item clicked.
Tray make_tray(std::function<void(std::string_view item_id)> on_item);
void destroy_tray(GObject* indicator, GtkWidget* menu);

}  // namespace desktop::shell
