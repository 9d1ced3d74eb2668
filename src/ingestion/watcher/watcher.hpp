// The vault watcher: keeps the index in step with the watched folders while
// the program runs.
//
// start_watcher, in order: records the runtime paths; creates the vault
// folder; makes it the first watch root when there is none; if this process
// already watches, or another process of this user and base folder holds
// the watcher's lock file, only starts a rescan; otherwise takes the lock,
// restores or seeds the profile file, starts a full rescan on its own
// thread, and watches every enabled, existing root recursively with one
// inotify watcher that stays
// installed for the life of the process (watch roots added or removed later
// go through it).
//
// Each changed path is debounced: handled once it has been quiet for 500 ms
// (a file placed whole at once, note_placed_whole) by one debounce thread (alive while any path waits), which hands it to the
// preparing threads (ingestion/watcher/preparers.hpp), so a burst of changes
// takes no thread per path, and never waits for their room (what finds none
// is offered again shortly). A file that exists goes to the discovery of
// handle_discovered_file, a path that is gone is purged from the index with
// everything below it, a group of them at a time (vanished_paths.hpp; files
// of it in flight are looked at again after their pass), a symbolic link is
// reported and not followed; device sync's manifest of the primary root
// hears of each change.
//
// Process-wide state, each behind its own lock held only for a slot or map
// operation and never nested: the running flag, the file lock, the active
// watcher and the debounce map (under which only the record of files placed
// whole is looked at, whose lock takes no other).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/app_handle.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "platform/inotify.hpp"

namespace ingestion {

common::Result<void, IngestionError> start_watcher(const std::string& watch_path, const std::string& db_path,
                                                   const common::AppHandle& app);

// Records an event for the path, and starts the debounce thread when none
// runs.
void schedule_watch_path(const std::string& path, const std::string& db_path, const common::AppHandle& app);

// The file at `path` was just placed whole (written under a temporary
// name, then renamed onto its own): its change is handled without waiting
// for the quiet interval, unless it changes again first (placed_whole.hpp).
void note_placed_whole(const std::string& path);

// The same for a file this program has just removed for good: its purge
// does not wait for the quiet interval, unless the path is back first.
void note_removed_whole(const std::string& path);

// Handles one settled path (with the recorded database when there is one),
// on the caller's thread, returning once it is stored.
void handle_watch_path(const std::string& path, const std::string& db_path, const common::AppHandle& app);

// Purges the records of a path that is gone, and of every file that was
// below it (it may have been a folder), unless it is back by then; a
// failure is tried again until it lands.
void purge_removed_path(const std::string& path, const std::string& db_path);

void note_primary_root_manifest_change(const std::string& db_path, const std::string& path, bool removed);

// Stops watching for good (the process is stopping): the inotify watcher is
// removed, its thread and the debounce thread joined, and events that
// arrive later are dropped. Paths still waiting for their quiet interval
// are dropped (the next scan sees their files); paths being handled go on,
// and the purges of those found gone end before this returns.
void stop_watching();

// Ends every thread the watcher's parts have started (the watcher's own
// reading thread, the debounce thread, the walks, the preparing threads,
// the writer thread, the retries) once the work in hand is done, and joins
// them. The watcher is not started again in this process; the rest start
// again when work comes. For the end of a test program; not after
// stop_storing.
void end_watcher_threads();

// How many paths are waiting for their quiet interval or being handled
// after it.
std::size_t pending_watch_path_count();

// The live watcher slot (empty until start_watcher has installed one).
common::PoisonMutex<std::unique_ptr<platform::RecursiveWatcher>>& active_watcher();

}  // namespace ingestion
