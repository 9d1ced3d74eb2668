// The threads of this process that were not there when it began: what its
// stop left running. Read from /proc/self/task, so it counts every thread,
// a library's too, whoever started it (but GLib's own, which live as long
// as the process by design).
#pragma once

#include <string>
#include <vector>

namespace app {

// Remembers the threads running now (those the libraries start as they
// load) as the ones that were there from the start.
void note_threads_at_start();

// The others still running, but the calling one: "name (id)" each.
std::vector<std::string> threads_started_since_start();

}  // namespace app
