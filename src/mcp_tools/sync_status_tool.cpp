// get_sync_status: one sentence on whether this vault stays in step with
// the user's other devices, with the whole report beside it.
#include "mcp_tools/sync_status_tool.hpp"

#include <fmt/format.h>

#include <mutex>

#include "db/watch_roots.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;

std::mutex g_report_mutex;
SyncStatusReport g_report;

common::Result<Json, std::string> current_report(const std::string& db_path) {
  SyncStatusReport report;
  {
    std::lock_guard<std::mutex> lock(g_report_mutex);
    report = g_report;
  }
  return report ? report(db_path) : stand_in_sync_report(db_path);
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
  if (const Json* unsynced = arg(*report, "unsynced_roots"); unsynced && unsynced->is_array() && !unsynced->empty())
    text += fmt::format(" {} additional watched folder(s) are not synced (only the first folder syncs).",
                        unsynced->size());
  mcp_server::emit_mcp_log(state, agent_id, client_ip, "get_sync_status", "", message, "Returned: " + summary);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*report));
}

}  // namespace

void set_sync_status_report(SyncStatusReport report) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  g_report = std::move(report);
}

common::Result<Json, std::string> stand_in_sync_report(const std::string& db_path) {
  auto roots = db::list_watch_roots(db_path);
  if (!roots) return common::Err(roots.error().display());
  Json report = Json::object();
  report["state"] = "off";
  report["enabled_in_settings"] = false;
  report["summary"] =
      "Device sync is not available in this version yet, so this vault is not kept in step with other devices.";
  report["any_problem"] = false;
  report["devices"] = Json::array();
  report["revoked_devices"] = 0;
  report["synced_root"] = roots->empty() ? Json(nullptr) : roots->front();
  Json unsynced = Json::array();
  for (std::size_t i = 1; i < roots->size(); ++i) unsynced.push_back((*roots)[i]);
  report["unsynced_roots"] = std::move(unsynced);
  return report;
}

void add_sync_status_tool(Handlers& handlers) { handlers["get_sync_status"] = tool_get_sync_status; }

}  // namespace mcp_tools
