// The device-sync report that get_sync_status hands to agents. Device sync
// sits beside the tools, so start-up installs its report here; until it
// does, the tool answers with an error.
#pragma once

#include <functional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mcp_tools {

// database path -> the report object, or an error text. It only reads
// recorded state and never starts a sync.
using SyncStatusReport = std::function<common::Result<common::Json, std::string>(const std::string& db_path)>;
void set_sync_status_report(SyncStatusReport report);

}  // namespace mcp_tools
