// How long a background writer (the indexing batches, the sync manifest's
// walk) keeps the write gate's turn before it commits and asks again, so
// that no other writer waits longer than about this for its turn. 200 ms
// unless set. Thread-safe.
#pragma once

#include <chrono>

namespace db {

std::chrono::milliseconds write_batch_budget();
void set_write_batch_budget(std::chrono::milliseconds budget);

}  // namespace db
