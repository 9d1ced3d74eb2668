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
// finds) without writing to the database, then hands it to the one writer,
// which stores the files that are ready in one transaction, each under a
// savepoint of its own: the old chunks removed, the new chunks and tables,
// the graph link, the file cache (with the time and size read before
// processing began), the "File_Added" timeline entry and the semantic
// stage's entities; a failure anywhere leaves that file as it was stored
// before, the others of the transaction unaffected. The "ingestion-status"
// events follow the commit. One path is processed by one thread at a time:
// a second arrival while the path is in the in-flight set is dropped with a
// console line, not queued. At most preparation_slot_count() files are
// being prepared and at most 32 prepared ones wait for the writer; the
// others wait for a slot before they report "processing".
//
// All of it runs on the caller's thread and never fails; problems become
// console lines or a "failed" event.
#pragma once

#include <set>
#include <string>

#include "common/app_handle.hpp"
#include "common/poison_mutex.hpp"

namespace ingestion {

// Whether the path is the profile file: named "profile.md" in any ASCII case
// and lying directly in the recorded vault folder, both folders compared
// with their links resolved. The profile reader handles it; it is never
// indexed.
bool is_recorded_profile_file(const std::string& path);

void handle_discovered_file(const std::string& path, const std::string& db_path, const common::AppHandle& app);

void process_file_with_status(const std::string& path, const std::string& db_path, const common::AppHandle& app);

// Makes sure the knowledge graph links the profile to the file's entity; a
// failure is printed.
void relink_cached_file_to_graph(const std::string& db_path, const std::string& path);

// The writer's turn (one per process), held for the object's life: a file's
// transaction, a purge. Reentrant on one thread: a turn taken inside a turn
// costs nothing.
class ProcessingTurn {
 public:
  ProcessingTurn();
  ~ProcessingTurn();
  ProcessingTurn(const ProcessingTurn&) = delete;
  ProcessingTurn& operator=(const ProcessingTurn&) = delete;
};

// How many files are prepared side by side: one per core, at most 8.
std::size_t preparation_slot_count();

// How many files may be in hand at once: those being prepared and the
// prepared ones waiting for the writer (at most 32). What a walk of a folder
// keeps going side by side.
std::size_t files_in_flight_count();

// The process-wide in-flight set: paths compared as exact texts.
common::PoisonMutex<std::set<std::string>>& processing_paths();

}  // namespace ingestion
