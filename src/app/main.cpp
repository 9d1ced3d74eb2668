// Entry point. Until the desktop shell and the service bootstrap arrive, the
// program prepares its encrypted database at the default location and exits.
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/data_dir.hpp"
#include "common/log.hpp"
#include "db/schema.hpp"

int main(int, char**) {
  const std::string db_path = app::default_db_path();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(db_path).parent_path(), ec);
  if (auto r = db::initialize_schema(db_path); !r) {
    common::log_error("{}", r.error().display());
    return 1;
  }
  common::log_info("Database initialized at: {}", db_path);
  return 0;
}
