// The one place where the start-up reaches the subsystems it starts: the
// knowledge graph, the document index, the vault watcher, version
// retirement, the MCP connector, device sync, recurring tasks and the
// desktop shell. Each member is one operation of that subsystem with the
// signature the start-up needs.
//
// `standin_backend_hooks()` gives the hooks of this build. Where a subsystem
// has not landed yet its member is a stand-in that does nothing and says so
// on the console (once per process), or fails with a "not built yet" text
// that the caller prints; wiring a subsystem in means pointing its members
// at the real functions in backend_hooks.cpp. Tests pass their own hooks.
//
// Hooks are copied into every task that uses them, so a copy must stay
// usable on any thread for the life of the process. The shell members run
// on the event-loop thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "db/error.hpp"

namespace app {

struct Application;

using TextResult = common::Result<void, std::string>;

struct BackendHooks {
  // Knowledge graph: links the user profile to every indexed file.
  std::function<db::DbResult<void>(const std::string& db_path)> backfill_attended_triples;

  // Document index: the folder watched for the given database and the
  // folder the user named (which takes the place of the primary watch root
  // when it differs), or why that cannot be.
  std::function<common::Result<std::string, std::string>(const std::string& db_path, const std::string& watch_path)>
      named_watch_root;

  // Vault watcher: starts watching; returns once the watcher is set up.
  std::function<TextResult(const std::string& watch_path, const std::string& db_path, common::AppHandle app)>
      start_watcher;

  // Version retirement.
  std::function<void()> retirement_refresh;  // re-evaluates the state, no network
  std::function<void(common::AppHandle app)> spawn_retirement_monitor;
  std::function<bool()> version_retired;  // whether the retired-info slot holds a value

  // MCP connector.
  // Returns once the connector listens, or with the reason it cannot.
  using StartMcpServer = std::function<TextResult(const std::string& db_path, const std::string& watch_path,
                                                  const std::string& bind_address, common::AppHandle app)>;
  StartMcpServer start_mcp_server;
  // Whether this process's own connector serves (a start may instead have
  // found another instance's there).
  std::function<bool()> connector_listening;
  std::function<bool()> mcp_lan_access_enabled;
  std::function<void(bool allowed)> store_lan_access_allowed;  // the connector's network gate flag
  std::function<std::string()> get_or_create_pairing_code;

  // Device sync. `device_sync_start` and `pair_device` run on the shared
  // async runtime.
  std::function<void(common::AppHandle app)> set_device_sync_trace_sink;  // set-once; later calls lose
  std::function<boost::asio::awaitable<TextResult>(std::string db_path)> device_sync_start;
  std::function<boost::asio::awaitable<common::Result<common::Json, std::string>>(
      std::string db_path, std::string label, std::string pairing_code)>
      pair_device;

  // Recurring tasks.
  std::function<bool(const std::string& db_path)> claim_recurrence_maintenance_slot;
  std::function<db::DbResult<std::vector<std::string>>(const std::string& db_path)> list_recurrence_templates;
  std::function<db::DbResult<std::vector<common::Json>>(const std::string& db_path, const std::string& template_id)>
      generate_recurrence_instances;

  // Desktop shell. `open_main_window` creates window "main" hidden and shows
  // it when asked; it answers whether a window is open (the event loop then
  // runs until the application exits) or the creation error.
  std::function<void(const std::vector<std::string>& autostart_args)> register_autostart;
  std::function<void(Application& app)> register_command_handler;
  std::function<void(Application& app)> register_tray;  // desktop mode only
  std::function<common::Result<bool, std::string>(Application& app, bool show)> open_main_window;
};

BackendHooks standin_backend_hooks();

// Points the lower layers' start-up hooks at this build's modules: the
// connector's view of the retirement state and its download page.
void install_connector_hooks();

}  // namespace app
