/*
 * Keeps the process-wide stamp and count that tell the scheduler's threads about local changes.
 */
#include "device_sync/scheduler/local_change.hpp"

#include <chrono>

namespace device_sync::scheduler {

std::atomic<std::int64_t> LAST_LOCAL_CHANGE_AT{0};
std::atomic<std::uint64_t> LOCAL_CHANGE_COUNT{0};

void note_local_change() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  LAST_LOCAL_CHANGE_AT.store(now > 0 ? static_cast<std::int64_t>(now) : 0);
  // Raised after the stamp is stored, so a thread that sees the new count also sees this stamp or
  // a later one.
  LOCAL_CHANGE_COUNT.fetch_add(1);
}

}  // namespace device_sync::scheduler
