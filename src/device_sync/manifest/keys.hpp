// How a vault file is named and described in the sync manifest: its key
// (path relative to the device-sync folder, components joined by "/"), its
// modification second, and the names that never travel as files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace device_sync::manifest {

// Files above this size (500 MiB) are never hashed and never get or change
// a row; they are listed as skipped instead (scanner.hpp).
inline constexpr std::uintmax_t kMaxSyncedFileSize = 524'288'000;

// None when `path` does not start with `folder`'s components or a remaining
// component is not UTF-8; the folder itself gives "".
std::optional<std::string> relative_path_key(const std::filesystem::path& folder, const std::filesystem::path& path);

// Whole seconds since the epoch, the fraction dropped; 0 before 1970.
std::int64_t unix_mtime(const struct stat& st);

// "tasks/..." and "outcomes/..." with a non-empty second segment: mirror
// files that sync rebuilds from task records instead of copying.
bool is_derived_mirror_path(std::string_view key);

// A key whose last segment ends with ".conflict" or contains ".conflict."
// (case-sensitive): a conflict copy made by file sync.
bool is_conflict_copy_key(std::string_view key);

}  // namespace device_sync::manifest
