// Where file sync may write in the vault, and the conflict copies it makes.
//
// A peer's relative path is joined under the local root only when it has no
// absolute or ".." component and its deepest existing folder resolves
// (links followed) inside the resolved root. Conflict copies sit beside the
// file: P + ".conflict", else P + ".conflict." + Unix seconds, else that name
// + "." + a counter, always the first free one, and every copy is created
// exclusively without following a link at its name, so no copy ever replaces
// another file.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace device_sync::sync {

common::Result<std::filesystem::path, std::string> safe_join_relative_path(const std::filesystem::path& root,
                                                                          const std::string& relative_path);

// The first of the conflict-copy names of `path` at which nothing exists.
std::filesystem::path conflict_backup_path(const std::filesystem::path& path);

// Whether a regular file beside `path` named after it + ".conflict..." has
// the content hash `hash` (64 hex digits).
bool has_conflict_backup_with_hash(const std::filesystem::path& path, const std::string& hash);

// Moves the file to a free conflict-copy name (rename without replacing;
// copy and remove across file systems); the copy's path.
common::Result<std::filesystem::path, std::string> move_to_backup(const std::filesystem::path& path);
// Copies the file's bytes to a free conflict-copy name; the copy's path.
// Errors read "backing up {path}: {error}".
common::Result<std::filesystem::path, std::string> copy_to_backup(const std::filesystem::path& path);

}  // namespace device_sync::sync
