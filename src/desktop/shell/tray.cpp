/*
 * Builds the tray indicator and its two-item menu, and takes both down again. Each item carries
 * its id as object data, and activating it passes that id to one handler shared by the whole menu.
 * The icon goes through a file, with a stock icon as fallback.
 */
#include "desktop/shell/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

#include "common/app_info.hpp"
#include "common/log.hpp"
#include "desktop/shell/static_files.hpp"
#include "platform/atomic_file.hpp"

namespace desktop::shell {

namespace {

using ItemHandler = std::function<void(std::string_view)>;

// The indicator takes its icon from a file: the compiled-in image is written
// to the user's runtime folder once per start.
std::filesystem::path write_tray_icon() {
  // Every failure returns an empty path, which make_tray reads as a sign to use the stock icon.
  const StaticFile* icon = shell_assets().find("/app-icon.png");
  if (!icon) return {};
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / common::kAppIdentifier;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return {};
  const std::filesystem::path file = folder / (std::string(common::kAppIdentifier) + ".png");
  if (auto written = platform::replace_file_atomically(file, icon->data); !written) {
    common::log_error("The tray icon could not be written: {}", written.error());
    return {};
  }
  return file;
}

GtkWidget* menu_item(GtkWidget* menu, std::string_view title, std::string_view id, ItemHandler* handler) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(title).c_str());
  // The item keeps its own copy of the id, freed together with the item.
  g_object_set_data_full(G_OBJECT(item), "ra-item-id", g_strdup(std::string(id).c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer data) {
                     const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(clicked), "ra-item-id"));
                     (*static_cast<ItemHandler*>(data))(item_id ? item_id : "");
                   }),
                   handler);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

Tray make_tray(std::function<void(std::string_view item_id)> on_item) {
  Tray tray;
  tray.menu = gtk_menu_new();
  // A new widget's reference is floating; sinking it gives the Tray its own, which destroy_tray
  // releases.
  g_object_ref_sink(tray.menu);
  auto* handler = new ItemHandler(std::move(on_item));
  // The menu owns the handler and the items only borrow it, so it lives as long as the menu.
  g_object_set_data_full(G_OBJECT(tray.menu), "ra-item-handler", handler,
                         +[](gpointer data) { delete static_cast<ItemHandler*>(data); });
  GtkWidget* toggle = menu_item(tray.menu, kTrayToggleTitle, kTrayToggleId, handler);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), gtk_separator_menu_item_new());
  menu_item(tray.menu, kTrayQuitTitle, kTrayQuitId, handler);
  gtk_widget_show_all(tray.menu);

  const std::filesystem::path icon = write_tray_icon();
  const std::string id(common::kAppIdentifier);
  // The icon is named without folder or ".png"; it is found because the file bears the same id and
  // its folder is set as theme path below.
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon.empty() ? "application-x-executable" : id.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon.empty()) app_indicator_set_icon_theme_path(indicator, icon.parent_path().c_str());
  app_indicator_set_title(indicator, std::string(common::kProductName).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
  // A secondary click, usually the middle button, activates the toggle item.
  app_indicator_set_secondary_activate_target(indicator, toggle);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray.indicator = G_OBJECT(indicator);
  return tray;
}

// Destroying the menu makes other holders let go of it; the unref then drops the reference taken
// in make_tray.
void destroy_tray(GObject* indicator, GtkWidget* menu) {
  if (indicator) g_object_unref(indicator);
  if (menu) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

}  // namespace desktop::shell
