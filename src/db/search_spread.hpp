// Work of one search spread over helper threads that are idle at the time.
//
// `spread_search_work(tasks, run)` calls run(0) .. run(tasks - 1), each once,
// on the calling thread and on whichever of a few process-wide helpers are
// idle when it starts, and returns when every call has returned. A helper
// busy with another search's work is not waited for: concurrent searches
// keep to their own threads, and a lone search gets the idle cores. The
// helpers (a quarter of the cores, at most three, none on four cores or
// fewer) start with the first call; in a forked child the caller does all
// the work.
#pragma once

#include <cstddef>
#include <functional>

namespace db {

void spread_search_work(std::size_t tasks, const std::function<void(std::size_t)>& run);

}  // namespace db
