// How many processors the process may run on: its scheduling affinity (what
// taskset, a cgroup's cpuset or a service manager's CPUAffinity leave it),
// not the machine's count. Every pool of worker threads sizes itself here.
#pragma once

#include <cstddef>

namespace common {

// At least 1.
std::size_t usable_cores();

// Lowers the calling thread's priority a few steps (never above the
// lowest): for work nobody waits on, so that on busy cores the threads
// someone waits for (an agent's request, the writer holding the write
// turn) run first. Only this thread changes; threads it starts later
// inherit it.
void lower_this_threads_priority();

// Names the calling thread as `top -H`, perf and gdb show it (at most 15
// characters are kept).
void name_this_thread(const char* name);

}  // namespace common
