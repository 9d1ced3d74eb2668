/*
 * Chooses the base folder and builds the data folder and database path on top of it, working them
 * out again on each call.
 */
#include "platform/data_dir.hpp"

#include <glib.h>

#include "common/app_info.hpp"
#include "common/env.hpp"

namespace platform {

std::filesystem::path config_base_dir() {
  if (auto dir = common::env_text("VELLUMARK_CONFIG_DIR")) return *dir;
  const char* data_home = g_get_user_data_dir();
  // Null is tested first, because a path cannot be built from it.
  if (data_home && *data_home) return data_home;
  return ".";
}

std::string base_dir() { return config_base_dir().string(); }

std::filesystem::path data_dir() { return config_base_dir() / common::kDataFolderName; }

std::string default_db_path() { return (data_dir() / common::kDefaultDbFileName).string(); }

}  // namespace platform
