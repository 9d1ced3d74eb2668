// The second of the last local change, process wide, 0 until the first one,
// never persisted, and a count of the changes. The manifest's single-file
// update and tombstone (a file in the device-sync folder) and every write of
// the store's synced records set them; the sync scheduler reads them.
#pragma once

#include <atomic>
#include <cstdint>

namespace device_sync::scheduler {

extern std::atomic<std::int64_t> LAST_LOCAL_CHANGE_AT;
extern std::atomic<std::uint64_t> LOCAL_CHANGE_COUNT;

// Stores the current Unix second (0 when the clock reads before 1970) and
// counts the change. Cheap and lock-free: it runs inside database writes.
void note_local_change();

}  // namespace device_sync::scheduler
