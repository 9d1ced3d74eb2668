// The second of the last local change in the device-sync folder, process
// wide, 0 until the first one, never persisted. The manifest's single-file
// update and tombstone set it; the sync scheduler reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace device_sync::scheduler {

extern std::atomic<std::int64_t> LAST_LOCAL_CHANGE_AT;

// Stores the current Unix second (0 when the clock reads before 1970).
void note_local_change();

}  // namespace device_sync::scheduler
