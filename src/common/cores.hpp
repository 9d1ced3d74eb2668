// How many processors the process may run on: its scheduling affinity (what
// taskset, a cgroup's cpuset or a service manager's CPUAffinity leave it),
// not the machine's count. Every pool of worker threads sizes itself here.
#pragma once

#include <cstddef>

namespace common {

// At least 1.
std::size_t usable_cores();

}  // namespace common
