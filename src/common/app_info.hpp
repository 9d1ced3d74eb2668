// Fixed values of the application: names, version, folders and defaults.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

inline constexpr std::string_view kProductName = "Rodazavur Adure";
inline constexpr std::string_view kVersion = "1.8.1";
// Reverse-domain name formed from the product name; also names the
// single-instance lock.
inline constexpr std::string_view kAppIdentifier = "com.rodazavuradure.app";

// Folders and files under the base folder (see data_dir.hpp).
inline constexpr std::string_view kDataFolderName = "RodazavurAdure";
inline constexpr std::string_view kDefaultDbFileName = "memory.db";

inline constexpr std::uint16_t kDefaultMcpPort = 3001;

}  // namespace common
