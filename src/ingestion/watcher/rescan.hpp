// Rescans and watch-root management.
//
// A rescan (on a thread of its own; several may run at once) lists the watch
// roots, purges the records of files that are gone or now ignored (keeping
// those under a root whose folder is missing), then for each enabled root:
// present → its missing flag is cleared, the primary root gets its primary
// steps (profile file, device-sync manifest, tombstone purges), and it is
// walked (the manifest's rescan riding on the walk that indexes it);
// missing and not primary → flagged missing, not walked; missing and
// primary → recreated and walked. Finally every indexed file is linked to
// the profile. The primary root is the enabled root equal to the device-sync
// folder, else the first root listed.
//
// Adding a root refuses protected folders (home, per-user configuration and
// data folders, the default database folder, "/", "/etc", "/usr", "/System",
// "/Library") and folders containing one, stores it, watches it live and
// ingests it on its own thread. Removing one stops its live watch before
// storage is asked, and watches it again when storage refuses.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "db/error.hpp"
#include "ingestion/watcher/sync_manifest.hpp"

namespace ingestion {

void rescan_all_watch_roots(const std::string& db_path, const common::AppHandle& app);

// How many rescans and walks of newly added roots are running.
std::size_t background_walks_running();

// Waits for the walks running to end and joins their threads.
void end_walks();

// Walks one root depth first (links not followed below the root, ignored
// folders not entered, the root included) and hands every regular file to
// handle_discovered_file as it finds it, several files at once (on the
// preparing threads of ingestion/watcher/preparers.hpp, while the prepared
// files wait for the writer), so the first files are stored while the walk
// goes on; the files found are counted as they are found. Returns when all
// are done.
// With `manifest`, it hears of every file and unreadable folder, the files
// it wants are hashed on the preparing threads (each by the thread that
// handles it for the index) and their rows written with the writer's
// batches, and it is ended once the walk is.
void ingest_root_directory(const std::string& root, const std::string& db_path, const common::AppHandle& app,
                           SyncManifestWalk* manifest = nullptr);

// What a rescan does for the primary root: its primary steps, the walk that
// indexes it with the manifest's rescan riding on it, then the purges of old
// tombstones; returns when all are done.
void index_primary_root(const std::string& root, const std::string& db_path, const common::AppHandle& app);

// Gives the number of files purged (0 on any failure, which is printed).
std::size_t purge_stale_file_records(const std::string& db_path, const std::vector<common::Json>& roots);

// The protected folders as listed (not canonical), in the order they are tested.
std::vector<std::string> protected_watch_folders();

common::Result<common::Json, std::string> add_watch_root(const std::string& db_path, const std::string& path,
                                                         const common::AppHandle& app);

db::DbResult<std::size_t> remove_watch_root(const std::string& db_path, const std::string& root_id);

}  // namespace ingestion
