// The base folder of the program's own files and the data folder below it.
// Base folder: VELLUMARK_CONFIG_DIR when it is set to valid UTF-8 text (the
// empty text included: every derived path is then relative to the working
// folder), else the OS per-user local-data folder (XDG data home), else ".".
#pragma once

#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path config_base_dir();
// config_base_dir() as text.
std::string base_dir();
// "<base>/RodazavurAdure": the data folder holding the default database.
std::filesystem::path data_dir();
// "<base>/RodazavurAdure/memory.db"
std::string default_db_path();

}  // namespace platform
