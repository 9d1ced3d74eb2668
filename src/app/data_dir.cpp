#include "app/data_dir.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

namespace app {

std::string base_dir() {
  if (const char* dir = std::getenv("VELLUMARK_CONFIG_DIR")) return dir;
  return g_get_user_data_dir();
}

std::string default_db_path() {
  return (std::filesystem::path(base_dir()) / "RodazavurAdure" / "memory.db").string();
}

}  // namespace app
