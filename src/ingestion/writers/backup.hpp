// Setting a file aside before it is replaced on someone else's behalf.
//
// The file is renamed (not copied) in its own folder to its full path text
// followed by ".before-overwrite-" and the local time "%Y%m%d-%H%M%S"; when
// that name is taken, "-1", "-2", ... is appended to it, the first free one
// used. Then the copies of the file beyond the five newest are removed.
//
// Copies are ordered by the time stamp in their names (and the counter
// within one second, compared as a number), never by bytes, and the copy
// just made is always kept: a clock set back or a counter past "-9" can
// therefore not remove it. Names that begin with the prefix but carry no
// stamp of this form are not copies this system made and are left alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

inline constexpr const char* kBackupMarker = ".before-overwrite-";
inline constexpr std::size_t kBackupsKept = 5;

// The set-aside path, nothing when nothing exists at `path` (links
// followed), or the document-extraction error carrying the full path and
// "Failed to back up existing file before overwrite: {}". Nothing is pruned
// when the rename fails.
common::Result<std::optional<std::string>, IngestionError> backup_before_overwrite(const std::filesystem::path& path);

// Removes the oldest copies of `path` so that at most five remain, never
// `new_copy`. Listing and removal failures are ignored; folders are never
// removed.
void prune_old_backups(const std::filesystem::path& path, const std::filesystem::path& new_copy);

// Moves a set-aside copy back to its file's path after the replacing write
// failed, so the previous version is where it was. False when that failed.
bool restore_backup(const std::string& backup_path, const std::filesystem::path& path);

// Remembers (as a digest) the bytes this process just wrote at `path`, so a
// later rewrite can tell its own file from one a user changed.
void note_own_write(const std::filesystem::path& path, std::string_view bytes);

// Whether the file at `path` holds something other than what this process
// last wrote there: a user's edit, which deserves a copy before it is
// replaced. False when nothing is there; `unnoted` for a path this process
// has not written.
bool edited_since_own_write(const std::filesystem::path& path, bool unnoted);

// The mirror writers' write: nothing when the file already holds the bytes
// (false); else a file the user edited since this process wrote it is set
// aside first, and the bytes are written whole (true). A mirror file this
// process has not written is the program's own and is replaced without a
// copy. The error text of the set-aside or of the write.
common::Result<bool, std::string> write_own_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ingestion
