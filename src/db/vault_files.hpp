// Which files of the watched folders the system touches, and the one source
// of the (modification-time text, size) pair the file cache compares.
// The name tests are pure: they read no file and keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace db {

// A folder name a walk of a watch root does not enter (".git",
// "node_modules", "build" and the rest of the 22), ignoring ASCII case.
bool is_ignored_folder_name(std::string_view name);

// True for files below an ignored folder (anywhere up to the file-system
// root), lock files of package managers, the system's own database, key,
// backup and temporary files, and office-suite lock and owner files, and
// for the running installation's own files (is_installation_file with the
// recorded runtime database), whatever their names.
bool path_is_ignored(std::string_view path);

// Whether the path is one of the files of the installation whose database is
// `db_path`: the database with its "-wal", "-shm" and "-journal", the key
// files named by VELLUMARK_DB_KEY_FILE and VELLUMARK_DEVICE_KEY_FILE, and
// anything in the blob store folder beside the database. Links are resolved
// (the file system is read only for a path whose name could be one of
// these), so another name for the same place counts too. Opening such a file
// through a second handle would drop the service's own SQLite locks: a
// process's POSIX locks on a file go with any of its descriptors closed.
bool is_installation_file(std::string_view path, const std::string& db_path);

// Whether the extension (lower-cased) is one of the source-code kinds.
bool is_source_code_file(std::string_view path);

// Whether the extension is one that ingestion processes: documents, source
// code, audio and video.
bool is_supported_vault_file(std::string_view path);

// The file's modification time as RFC 3339 local time with its offset
// (fraction digits as the clock gives them) and its size, links followed.
// Never fails: unreadable metadata gives ("", 0).
std::pair<std::string, std::uint64_t> file_mtime_and_size(const std::string& path);

}  // namespace db
