/*
 * The base folder comes from the environment variable, else from GLib's user data folder, else the
 * current directory; the data folder and the default database path are built on it.
 */
#include "app/data_dir.hpp"

#include <glib.h>

#include "app/app_info.hpp"
#include "app/env.hpp"

namespace app {

std::filesystem::path config_base_dir() {
  if (auto dir = env_text("VELLUMARK_CONFIG_DIR")) return *dir;
  const char* data_home = g_get_user_data_dir();
  if (data_home && *data_home) return data_home;
  return ".";
}

std::string base_dir() { return config_base_dir().string(); }

std::filesystem::path data_dir() { return config_base_dir() / kDataFolderName; }

std::string default_db_path() { return (data_dir() / kDefaultDbFileName).string(); }

}  // namespace app
