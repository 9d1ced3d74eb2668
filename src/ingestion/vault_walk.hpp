// The one walk of a watch root: every regular file below it, without
// following links and without entering the folders a watch never enters
// (`db::is_ignored_folder_name`, the root itself included, trailing "/"
// ignored). A folder that cannot be read, or an entry whose type cannot be
// read, is passed over and the walk goes on. Files come in the byte order of
// their paths, a folder's contents right after the folder. Used by the rescan, the index
// status and the concept-bundle test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace ingestion {

// What the walk passes over on purpose: a folder it never enters by its
// name (the root too), a symbolic link (to a file or a folder) it does not
// follow.
enum class PassedOver { IgnoredFolder, Symlink };

// Calls `visit` for each file; `visit` returns false to end the walk.
// Returns false when the walk was ended that way. `unreadable`, when given,
// hears of each folder that could not be opened or read to its end, with
// the error, so a caller can tell "not seen" from "not there". `passed_over`,
// when given, hears of each entry left out on purpose.
bool walk_vault_files(const std::string& root, const std::function<bool(const std::filesystem::path& file)>& visit,
                      const std::function<void(const std::filesystem::path& folder, std::error_code error)>&
                          unreadable = {},
                      const std::function<void(const std::filesystem::path& entry, PassedOver why)>& passed_over = {});

}  // namespace ingestion
