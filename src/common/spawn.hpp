// Starting a program as a process of its own, free of this one's signal
// state: what this process blocks or handles is its own business, so the
// child starts with no signal blocked and every signal at its default.
#pragma once

#include <spawn.h>

namespace common {

// Initialises `attr` so (posix_spawnattr_init done here; the caller
// destroys it), with `more_flags` (POSIX_SPAWN_SETSID, ...) set as well.
void init_fresh_spawn_attributes(posix_spawnattr_t& attr, short more_flags = 0);

}  // namespace common
