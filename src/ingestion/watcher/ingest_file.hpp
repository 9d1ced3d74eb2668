// The one entry point for every file the watcher, a rescan or a newly added
// watch root finds, and the guarded run that processes it.
//
// handle_discovered_file, in order: ignored paths stop; "profile.md" (ASCII
// case) directly in the recorded vault folder goes to the profile reader and
// is never indexed; unsupported kinds stop; a file-cache miss (or a failing
// check) processes; a cached skip with the same time and size stays silent;
// a cached file with chunks is relinked to the profile and reported
// "skipped"; a cached file without chunks is processed again.
//
// process_file_with_status is the only writer of ingestion outcomes. It
// prepares the file (extraction, chunks, vectors, what the semantic stage
// finds) without writing to the database, then hands it to the batch
// writer (ingestion/watcher/batch_writer.hpp), which stores it with the
// other files that are ready; the "ingestion-status" events follow the
// commit. One path is processed by one thread at a time: a second arrival
// while the path is in the in-flight set gets a console line and marks the
// path saved again, and once the pass under way ends the file is
// discovered again (and processed when it changed), so the last save is
// the one indexed. At most preparation_slot_count() files are being
// prepared; the others wait for a slot before they report "processing".
// The caller's thread waits for the outcome; the watcher and the walks use
// handle_discovered_file_without_waiting on the preparing threads
// (ingestion/watcher/preparers.hpp) instead.
//
// All of it runs on the caller's thread and never fails; problems become
// console lines or a "failed" event.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "common/app_handle.hpp"
#include "common/poison_mutex.hpp"
#include "db/sqlite.hpp"
#include "db/sync_manifest.hpp"

namespace ingestion {

// Whether the path is the profile file: named "profile.md" in any ASCII case
// and lying directly in the recorded vault folder, both folders compared
// with their links resolved. The profile reader handles it; it is never
// indexed.
bool is_recorded_profile_file(const std::string& path);

void handle_discovered_file(const std::string& path, const std::string& db_path, const common::AppHandle& app);

void process_file_with_status(const std::string& path, const std::string& db_path, const common::AppHandle& app);

// handle_discovered_file for the preparing threads (a walk of many files, a
// watched change): the same steps, but it returns once the file is handed
// to the writer. `ended` runs once the file is done with (its outcome
// reported, and any pass a save during it asked for), on the writer's
// thread, or on this one when there was nothing to process. With
// `manifest_row` (the file's sync manifest row, hashed as it was read), the
// row goes to the writer with the file, or alone when the file needs no
// pass; `ended` then runs once it is written.
void handle_discovered_file_without_waiting(const std::string& path, const std::string& db_path,
                                            const common::AppHandle& app, std::function<void()> ended,
                                            std::optional<db::SyncManifestRow> manifest_row = std::nullopt);

// The row alone to the writer, written with its next batch; `ended` runs
// once the batch is done with it.
void submit_manifest_row(const std::string& path, const std::string& db_path, db::SyncManifestRow row,
                         std::function<void()> ended);

// A path (a file, or a folder with everything below it) was deleted or
// moved away: each of its files in flight is looked at again once its pass
// ends, as after a save, and its records purged if it is gone.
void note_removal_in_flight(const std::string& path);

// Makes sure the knowledge graph links the profile to the file's entity; a
// failure is printed.
void relink_cached_file_to_graph(const std::string& db_path, const std::string& path);
void relink_cached_file_to_graph(db::Connection& conn, const std::string& path);

// How many files are prepared side by side: one per core the process may
// run on.
std::size_t preparation_slot_count();

// The process-wide in-flight set: paths compared as exact texts.
common::PoisonMutex<std::set<std::string>>& processing_paths();

}  // namespace ingestion
