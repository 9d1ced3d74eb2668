// The device-sync report that get_sync_status hands to agents. Device sync
// sits above the tools, so start-up installs its report here; until it
// does, the tool answers with a stand-in report that says sync does not run
// in this version.
#pragma once

#include <functional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mcp_tools {

// database path -> the report object, or an error text. It only reads
// recorded state and never starts a sync.
using SyncStatusReport = std::function<common::Result<common::Json, std::string>(const std::string& db_path)>;
void set_sync_status_report(SyncStatusReport report);  // an empty one restores the stand-in

// The stand-in: sync off, no devices, the first watched folder as the one
// that would sync and the others as not synced.
common::Result<common::Json, std::string> stand_in_sync_report(const std::string& db_path);

}  // namespace mcp_tools
