// One scheduled pass: for every paired device that is not revoked, newest
// pairing first, the documents, tasks and records phases, one after the
// other. Unlike the sync the user asks for, no failure stops a later phase
// or device; each phase's outcome is recorded for the status report, its
// "scheduled" lines go to standard output, and failures reach the activity
// list through the repeat filter. Returns when every device has been tried:
// true when every phase with every device succeeded.
#pragma once

#include <string>

namespace device_sync::scheduler {

bool sync_all_paired_devices(const std::string& db_path);

}  // namespace device_sync::scheduler
