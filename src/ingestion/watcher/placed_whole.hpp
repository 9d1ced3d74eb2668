// Files this program placed in a watched folder whole: written to the end
// under a temporary name, then renamed onto their own name (the files
// device sync receives), and files it removed for good (those device sync
// deletes). Such a change is complete the moment it is heard of, so the
// watcher need not wait for the path to go quiet. A file that anyone
// changes afterwards differs in its inode, size or times (a removed one is
// there again), and then waits as any other; a record nobody asks about is
// forgotten after a minute.
//
// Thread-safe; one lock held only for a map operation.
#pragma once

#include <cstddef>
#include <string>

namespace ingestion {

// Remembers the file as it is now. False when it cannot be looked at.
bool remember_placed_whole(const std::string& path);

// True when the file at `path` is one remembered and still exactly as it was
// then (the same inode, size, modification and change times). The record
// is used up by the answer, whatever it is.
bool take_placed_whole(const std::string& path);

// Remembers that the file at `path` was just removed.
void remember_removed_whole(const std::string& path);

// True when `path` is one remembered removed and nothing is there now; the
// record is used up by the answer, whatever it is.
bool take_removed_whole(const std::string& path);

// Records kept at most of each kind: past it the oldest half is forgotten
// (those files wait the quiet interval as any other).
inline constexpr std::size_t kMostRememberedWhole = 32768;
// How many records are kept now, of both kinds (for tests).
std::size_t remembered_whole_count();

}  // namespace ingestion
