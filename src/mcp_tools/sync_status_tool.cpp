// get_sync_status: one sentence on whether this vault stays in step with
// the user's other devices, with the whole report beside it.
#include "mcp_tools/sync_status_tool.hpp"

#include <fmt/format.h>

#include <mutex>

#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// Guards g_report, which start-up code may install while a tool call is reading it; both sides
// must hold this lock.
std::mutex g_report_mutex;
SyncStatusReport g_report;

common::Result<Json, std::string> current_report(const std::string& db_path) {
  SyncStatusReport report;
  {
    // The function is copied under the lock and called after it is released, so a slow report does
    // not hold up set_sync_status_report.
    std::lock_guard<std::mutex> lock(g_report_mutex);
    report = g_report;
  }
  // Calling an empty std::function throws std::bad_function_call, so the state before installation
  // becomes an ordinary error here.
  if (!report) return common::Err(std::string("device sync is not part of this program"));
  return report(db_path);
}

Json tool_get_sync_status(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                          Json, Json request_id) {
  auto report = current_report(tool_db_path(state));
  const std::string message = "Agent checked device-sync status";
  if (!report) {
    mcp_server::emit_mcp_log(state, agent_id, client_ip, "get_sync_status", "", message, "Error: " + report.error());
    return mcp_server::mcp_text_error(request_id, "Failed to read sync status: " + report.error());
  }
  const std::string summary = string_or(*report, "summary", "Sync status unavailable");
  std::string text = summary;
  // With two folders in unsynced_roots the text gains " 2 additional watched folder(s) are not
  // synced ..."; a missing, non-array or empty value adds nothing. The log line below keeps the
  // bare summary.
  if (const Json* unsynced = arg(*report, "unsynced_roots"); unsynced && unsynced->is_array() && !unsynced->empty())
    text += fmt::format(" {} additional watched folder(s) are not synced (only the first folder syncs).",
                        unsynced->size());
  mcp_server::emit_mcp_log(state, agent_id, client_ip, "get_sync_status", "", message, "Returned: " + summary);
  // The report is moved out last, because the text above is built from it.
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*report));
}

}  // namespace

void set_sync_status_report(SyncStatusReport report) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  g_report = std::move(report);
}

void add_sync_status_tool(Handlers& handlers) { handlers["get_sync_status"] = tool_get_sync_status; }

}  // namespace mcp_tools
