// Files this program placed in a watched folder whole: written to the end
// under a temporary name, then renamed onto their own name (the files
// device sync receives). Such a file is complete the moment its name
// appears, so the watcher need not wait for it to go quiet. A file that
// anyone changes afterwards differs in its inode, size or times, and then
// waits as any other; a record nobody asks about is forgotten after a
// minute.
//
// Thread-safe; one lock held only for a map operation.
#pragma once

#include <string>

namespace ingestion {

// Remembers the file as it is now. False when it cannot be looked at.
bool remember_placed_whole(const std::string& path);

// True when the file at `path` is one remembered and still exactly as it was
// then (the same inode, size, modification and change times). The record
// is used up by the answer, whatever it is.
bool take_placed_whole(const std::string& path);

}  // namespace ingestion
