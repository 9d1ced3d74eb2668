// Giving the heap that a large file took back to the system once it is
// freed. Each preparing thread allocates from an arena of its own, and an
// arena keeps what was freed in it: after a few large files every arena
// held its own high-water mark, and the process kept the sum of them (two
// to three times what was in use). Thread-safe.
#pragma once

#include <cstddef>

namespace ingestion {

// Returns the free pages of every arena to the system when `freed_bytes`
// (what was just released) is large enough to be worth the walk over the
// heap; otherwise does nothing.
void give_back_freed_memory(std::size_t freed_bytes);

// At the end of a run of writing: the idle database handles' page caches
// (the bulk writer's 48 MB above all) are freed and the heap's free pages
// returned to the system, so an idle service holds what it uses.
void give_back_idle_memory();

}  // namespace ingestion
