/*
 * The connector commands share one pattern: copy the paths and port out of the context under its
 * lock, release the lock, then do the slow work on the copy. Each step that can fail returns early
 * through TRY, so the remembered on/off flag and the event come after the server step has
 * succeeded. The flag itself is changed by reading the last-known configuration and writing it
 * back whole.
 */
#include "app/connector_commands.hpp"

#include <future>
#include <system_error>

#include "app/last_config.hpp"
#include "app/service_mode.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/hooks.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/notice.hpp"

namespace app::connector_commands {
namespace {

std::string all_interfaces(std::uint16_t port) { return "0.0.0.0:" + std::to_string(port); }

bool wants_persist(std::optional<bool> persist) { return persist.value_or(true); }

// The stop blocks until the server thread has ended, so it runs on a worker
// of its own and the caller waits for that.
common::Result<void, std::string> stop_on_worker() {
  std::future<common::Result<void, std::string>> stopped;
  try {
    // std::launch::async forces a new thread; the default policy could defer the stop and run it
    // inside get(), on the caller's own thread. The catch covers a thread that cannot be created.
    stopped = std::async(std::launch::async, [] { return mcp_server::stop_mcp_server(); });
  } catch (const std::system_error& e) {
    return common::Err(std::string("the connector stop could not be run on a worker thread: ") + e.what());
  }
  return stopped.get();
}

struct Target {
  std::string db_path;
  std::string watch_path;
  std::uint16_t port = 0;
};

// The guard ends with this function, so callers hold no lock while a server thread starts or ends.
common::Result<Target, std::string> copy_target(const app::SharedAppContext& context) {
  auto guard = context->lock();
  if (!guard) return common::Err(guard.error());
  const app::AppContext& ctx = *guard.value();
  return Target{ctx.db_path, ctx.watch_path, ctx.mcp_port};
}

}  // namespace

common::Result<void, std::string> serve_connector_off_notice(const app::SharedAppContext& context) {
  TRY_ASSIGN(Target target, copy_target(context));
  mcp_server::serve_connector_off_notice(all_interfaces(target.port));
  return {};
}

common::Result<std::string, std::string> start_mcp_server(app::Application& app, std::optional<bool> persist) {
  TRY_ASSIGN(Target target, copy_target(app.context));
  // Checked before the start, so a retired program leaves the remembered flag as it was.
  if (auto retired = mcp_server::hooks::retired_info(); retired.retired) {
    mcp_server::serve_connector_off_notice(all_interfaces(target.port));
    return common::Err("This version has been retired, so the AI tool connector cannot start. " + retired.message);
  }
  // The answer waits for the bind: "started" is said only of a connector
  // that agents can reach, and a failure says why.
  TRY(app::start_mcp_server_and_wait(target.db_path, target.watch_path, target.port, app));
  if (wants_persist(persist)) persist_mcp_enabled(true);
  mcp_server::emit_connector_event(app.handle, "connector_start", "AI tool connector started");
  return "MCP Server started on " + all_interfaces(target.port);
}

common::Result<void, std::string> stop_mcp_server(app::Application& app, std::optional<bool> persist) {
  // The stop comes first because the notice server takes the same port. If it fails, no notice is
  // started and the connector stays remembered as it was.
  TRY(stop_on_worker());
  TRY_ASSIGN(Target target, copy_target(app.context));
  mcp_server::serve_connector_off_notice(all_interfaces(target.port));
  if (wants_persist(persist)) persist_mcp_enabled(false);
  mcp_server::emit_connector_event(app.handle, "connector_stop", "AI tool connector stopped; connected agents were disconnected");
  return {};
}

common::Result<std::string, std::string> restart_mcp_server(app::Application& app) {
  TRY(stop_on_worker());
  // Copied after the stop, so a port set while the old thread was ending is the one used.
  TRY_ASSIGN(Target target, copy_target(app.context));
  TRY(app::start_mcp_server_and_wait(target.db_path, target.watch_path, target.port, app));
  persist_mcp_enabled(true);
  mcp_server::emit_connector_event(app.handle, "connector_restart",
                       "AI tool connector restarted on port " + std::to_string(target.port));
  return "MCP Server restarted on " + all_interfaces(target.port);
}

common::Result<void, std::string> set_mcp_port(app::Application& app, std::uint16_t port,
                                               std::optional<bool> persist) {
  // 1023 is refused and 1024 accepted; the 16-bit type sets the upper end.
  if (port < 1024) return common::Err(std::string("Port must be 1024 or higher."));
  Target target;
  {
    auto guard = app.context->lock();
    if (!guard) return common::Err(guard.error());
    app::AppContext& ctx = *guard.value();
    ctx.mcp_port = port;
    target = Target{ctx.db_path, ctx.watch_path, port};
  }
  // A failed save does not fail the command: the context already holds the new port for the next
  // start.
  if (wants_persist(persist)) (void)app::persist_last_known_config(target.db_path, target.watch_path, port);
  return {};
}

void persist_mcp_enabled(bool enabled) {
  auto config = app::read_last_known_config();
  // A missing, unreadable or invalid file gives no value here, so it is left untouched rather than
  // replaced.
  if (!config) return;
  config->mcp_enabled = enabled;
  (void)app::write_last_known_config(*config);
}

}  // namespace app::connector_commands
