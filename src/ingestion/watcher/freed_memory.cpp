#include "ingestion/watcher/freed_memory.hpp"

#include <malloc.h>

#include "db/connection_pool.hpp"

namespace ingestion {

namespace {

// Below this the walk over every arena costs more than the pages it could
// return; ordinary notes never reach it.
constexpr std::size_t kWorthGivingBack = std::size_t{4} << 20;

}  // namespace

void give_back_freed_memory(std::size_t freed_bytes) {
  if (freed_bytes >= kWorthGivingBack) (void)malloc_trim(0);
}

void give_back_idle_memory() {
  db::release_idle_connection_memory();
  (void)malloc_trim(0);
}

}  // namespace ingestion
