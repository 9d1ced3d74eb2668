/*
 * Fills the table of callables through which the start-up reaches its subsystems, fitting each
 * subsystem's signature and error type to the one its member declares. The lambdas capture
 * nothing, so a copy of the table holds no reference that could end before it; the state stays in
 * the subsystems. Building the table also sets a process-wide check in device sync.
 * install_connector_hooks is a separate step, which run_application takes before the set-up hook.
 */
#include "app/backend_hooks.hpp"

#include <mutex>
#include <set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/graph_links.hpp"
#include "db/settings.hpp"
#include "db/tasks/recurrence.hpp"
#include "app/network.hpp"
#include "app/retirement.hpp"
#include "app/update_release.hpp"
#include "app/window_module.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/hooks.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/pairing_code.hpp"
#include "mcp_tools/sync_status_tool.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/pairing.hpp"
#include "device_sync/service.hpp"
#include "device_sync/status/report.hpp"
#include "device_sync/trace.hpp"
#include "ingestion/watcher/watcher.hpp"

namespace app {

BackendHooks standin_backend_hooks() {
  BackendHooks h;

  h.backfill_attended_triples = [](const std::string& db_path) -> db::DbResult<void> {
    TRY(db::backfill_attended_triples(db_path));
    return {};
  };

  h.named_watch_root = [](const std::string& db_path,
                           const std::string& watch_path) -> common::Result<std::string, std::string> {
    auto taken = db::take_named_watch_root(db_path, watch_path);
    if (!taken) return common::Err(taken.error().to_string_unredacted());
    if (taken->replaced)
      common::log_info("Watching '{}' as named, in place of '{}' (its index of files outside '{}' is removed)",
                       taken->root, *taken->replaced, taken->root);
    // The answer is the root that was taken, not the watch_path argument, so a caller goes on with
    // this value.
    return taken->root;
  };

  h.start_watcher = [](const std::string& watch_path, const std::string& db_path,
                        common::AppHandle app) -> TextResult {
    if (auto started = ingestion::start_watcher(watch_path, db_path, app); !started)
      return common::Err(started.error().display());
    return {};
  };

  h.retirement_refresh = [] { (void)retirement::refresh(); };
  h.spawn_retirement_monitor = [](common::AppHandle app) { spawn_retirement_monitor(std::move(app)); };
  // Asks the slot on each call, so a copy of the hooks made earlier still sees a later change.
  h.version_retired = [] { return retired::info().has_value(); };

  h.start_mcp_server = [](const std::string& db_path, const std::string& watch_path,
                          const std::string& bind_address, common::AppHandle app) -> TextResult {
    static std::once_flag tools_flag;
    // The flag is static, so all copies of the hook share it and a second start of the connector
    // does not install the tools again. This comes before the start, so that the table is in place
    // when the connector begins to serve.
    std::call_once(tools_flag, [] {
      mcp_tools::install_tool_table();
      mcp_tools::set_sync_status_report(device_sync::status::report);
    });
    auto started = mcp_server::start_mcp_server(db_path, watch_path, bind_address, std::move(app));
    // The bare reason ("port 45999 is in use"): the window and the log
    // each put it in a sentence of their own.
    if (!started) return common::Err(started.error().text);
    return {};
  };
  h.connector_listening = [] { return mcp_server::server_control_held(); };
  h.mcp_lan_access_enabled = [] { return network::mcp_lan_access_enabled(); };
  h.store_lan_access_allowed = [](bool allowed) { mcp_server::LAN_ACCESS_ALLOWED.store(allowed); };
  h.get_or_create_pairing_code = [] { return mcp_server::pairing::get_or_create_pairing_code(); };

  h.set_device_sync_trace_sink = [](common::AppHandle app) { device_sync::TRACE_SINK.fill(app); };
  // Not a member of the table: this takes effect as soon as the hooks are built, before
  // device_sync_start can be called through them.
  device_sync::set_retired_check([] { return retired::info().has_value(); });
  // The parameter is taken by value because an awaitable runs only once it is awaited or spawned;
  // a reference could by then point to a string that is gone. The start itself has no co_await, so
  // it holds its runtime thread until it returns.
  h.device_sync_start = [](std::string db_path) -> boost::asio::awaitable<TextResult> {
    co_return device_sync::start(db_path);
  };
  h.pair_device = [](std::string db_path, std::string label,
                     std::string code) -> boost::asio::awaitable<common::Result<common::Json, std::string>> {
    // The hook takes the label before the code, pair_with_code the code before the label. All are
    // strings, so the compiler would not notice a swap.
    auto paired = device_sync::pairing::pair_with_code(db_path, code, label);
    if (!paired) co_return common::Err(paired.error());
    common::Json result = common::Json::object();
    result["device_id"] = *paired;
    co_return result;
  };

  h.claim_recurrence_maintenance_slot = db::claim_recurrence_maintenance_slot;
  h.list_recurrence_templates = db::list_recurrence_templates;
  h.generate_recurrence_instances = [](const std::string& db_path, const std::string& template_id) {
    return db::generate_recurrence_instances(db_path, template_id);
  };

  h.register_autostart = window_register_autostart;
  h.register_command_handler = window_register_command_handler;
  h.register_tray = window_register_tray;
  h.open_main_window = window_open_main_window;

  return h;
}

void install_connector_hooks() {
  mcp_server::hooks::set_retired_source([] {
    auto info = retired::info();
    // Evaluated each time the source is asked: a filled slot gives true with its message, an empty
    // one the default state. The download address below is handed over once, as it stands at this
    // call.
    return info ? mcp_server::hooks::RetiredState{true, info->message} : mcp_server::hooks::RetiredState{};
  });
  mcp_server::hooks::set_download_page_url(update_check::download_page_url());
}

}  // namespace app
