// The window's count of indexing under way: how many of the files found
// since indexing was last idle are done, and the folder they come from.
// Every file a walk or a watched change hands over is noted once when found
// and once when finished; when the last one is finished the pass ends and
// the next file found starts a new count.
//
// The "indexing-progress" event carries {root, done, total, running}. It is
// sent when a pass starts, then at most once per interval while files
// remain, and always when the pass ends (running false, done == total): a
// drop of thousands of files is a few events a second, not a few per file.
//
// The console follows a pass on lines "Indexing {root}: {done} of {total}
// files done": one after each batch the writer has stored (note_batch_stored),
// one every few seconds while files that need no storing are done, and one
// when the pass ends (done == total). The files themselves are detail (the
// debug log's).
//
// Thread-safety: every function may be called from any thread; events are
// sent, and lines said, in the order of the counts they carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/json.hpp"

namespace ingestion {

inline constexpr std::string_view kIndexingProgressEventName = "indexing-progress";

void note_files_found(const common::AppHandle& app, const std::string& root, std::size_t count);
void note_file_done(const common::AppHandle& app);
// A batch of files was stored and their outcomes reported.
void note_batch_stored();

// A walk that hands its files over as it finds them: while one is open the
// pass goes on even when every file found so far is done (the walk may
// find more), and its end ends the pass once they are.
void note_walk_begun(const common::AppHandle& app, const std::string& root);
void note_walk_ended(const common::AppHandle& app);

// The count now, in the event's form (running false and zeros when idle).
common::Json indexing_progress_now();

// The least time between two events of a pass; 250 ms unless set.
std::chrono::milliseconds indexing_progress_interval();
void set_indexing_progress_interval(std::chrono::milliseconds interval);

}  // namespace ingestion
