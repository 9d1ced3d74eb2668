// The base folder of the program's own files: VELLUMARK_CONFIG_DIR when set,
// else the OS local-data folder.
#pragma once

#include <string>

namespace app {

std::string base_dir();
// "<base>/RodazavurAdure/memory.db"
std::string default_db_path();

}  // namespace app
