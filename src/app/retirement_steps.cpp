/*
 * Binds the enforcement steps to the running application and the connector's server functions. The
 * steps run later, from the enforcement coroutine, so they capture what they need by value. Device
 * sync and the remembered configuration are left empty here, which keeps the steps already
 * installed for them.
 */
#include "app/retirement_steps.hpp"

#include "app/retirement_hooks.hpp"
#include "app/service_mode.hpp"
#include "common/log.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/notice.hpp"

namespace app {

void install_retirement_steps(Application& app) {
  retirement::EnforcementHooks steps;
  // Captures the context itself rather than its paths, so each call reads the values current at
  // that moment.
  steps.connector_target = [context = app.context] {
    retirement::ConnectorTarget target;
    auto guard = context->lock();
    if (!guard) {
      common::log_error("{}", guard.error());
      // With the lock refused, the target keeps an empty db_path and the default port; enforcement
      // then starts no connector.
      return target;
    }
    const AppContext& now = *guard.value();
    target.db_path = now.db_path;
    target.watch_path = now.watch_path;
    target.port = now.mcp_port;
    return target;
  };
  steps.stop_connector = [] {
    if (auto stopped = mcp_server::stop_mcp_server(); !stopped)
      common::log_error("Failed to stop MCP server: {}", stopped.error());
  };
  steps.set_lan_access = app.hooks.store_lan_access_allowed;
  steps.lan_access_setting = app.hooks.mcp_lan_access_enabled;
  steps.serve_notice = [](const std::string& address) { mcp_server::serve_connector_off_notice(address); };
  steps.connector_event = [](const common::AppHandle& handle, std::string_view kind, std::string_view message) {
    mcp_server::emit_connector_event(handle, kind, message);
  };
  // The same start as at launch: the flag from the setting, then the
  // connector on its own thread.
  steps.bootstrap_connector = [launched = app](const std::string& db_path, const std::string& watch_path,
                                               std::uint16_t port, common::AppHandle handle) {
    // The captured application is const inside the lambda, so a copy is needed to put in the
    // caller's handle.
    Application copy = launched;
    copy.handle = std::move(handle);
    bootstrap_mcp_server(db_path, watch_path, port, copy);
  };
  retirement::set_enforcement_hooks(std::move(steps));
}

}  // namespace app
