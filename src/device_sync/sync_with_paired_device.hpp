// One complete sync with one paired device, as the user asks for it: the
// documents, then the tasks, then the records, each pulled on its own
// connection and merged here. A failed documents phase ends the call; a
// failed tasks or records phase is reported in the result
// (`task_sync_error`, `records_sync_error`) and the next phase still runs.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace device_sync {

// The documents phase's statistics, then the six task members or
// `task_sync_error`, then the twelve records members or `records_sync_error`.
common::Result<common::Json, std::string> sync_with_paired_device(const std::string& db_path,
                                                                  const std::string& device_id);

}  // namespace device_sync
