// The file operations of the agents' writers. New files are created with
// O_EXCL and O_NOFOLLOW, so a write never lands on an existing file or
// follows a link planted at the target; and every target is checked to lie
// really (links resolved) inside the vault before anything is touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ingestion {

// The refusal of a target whose real location is outside the vault.
inline constexpr const char* kOutsideVaultRefusal = "file is outside the vault folders; refused";

// Whether the target (existing or not) lies in the vault once links are
// resolved, through its deepest existing ancestor.
bool target_inside_vault(const std::filesystem::path& vault, const std::filesystem::path& target);

// The mirror writers' target "<vault>/<folder>/<name>", its folder made
// first. The folders are agent-reachable, so a link planted as the folder or
// the file must not carry the write out of the vault: the refusal is
// "Failed to write {what} file: " + kOutsideVaultRefusal, a folder that
// cannot be made "Failed to create {folder} directory: {error}".
common::Result<std::filesystem::path, std::string> mirror_file_target(const std::filesystem::path& vault,
                                                                      std::string_view folder, std::string_view name,
                                                                      std::string_view what);

// Whether the metadata of the path can be read, links followed.
bool exists_following_links(const std::filesystem::path& path);

// Creates `path` (which must not exist, not even as a link) and writes the
// bytes whole. On failure the operating system's error text; a file this call
// created is removed again, so a failed write leaves nothing behind.
common::Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes unless the file already holds exactly them: true when it
// wrote, false when nothing changed, or the error text of the write. The
// file is replaced whole (temporary file and rename).
common::Result<bool, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or the operating system's error text.
common::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace ingestion
