#include "app/desktop_bridge.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "app/ai_tools.hpp"
#include "app/application.hpp"
#include "app/connector_commands.hpp"
#include "app/last_config.hpp"
#include "app/network.hpp"
#include "app/recurrence_maintenance.hpp"
#include "app/retirement.hpp"
#include "app/service_mode.hpp"
#include "app/update_check.hpp"
#include "common/log.hpp"
#include "desktop/commands/frame.hpp"
#include "mcp_server/pairing_code.hpp"
#include "mcp_server/server_thread.hpp"

namespace app {

namespace {

using common::Json;
using desktop::Args;
using desktop::CallEnv;
using desktop::Reply;

Reply text_reply(common::Result<std::string, std::string> result) {
  if (!result) return common::Err(std::move(result).error());
  return Json(std::move(*result));
}

Reply null_reply(common::Result<void, std::string> result) {
  if (!result) return common::Err(std::move(result).error());
  return Json(nullptr);
}

boost::asio::awaitable<Reply> as_reply(boost::asio::awaitable<Json> work) { co_return co_await std::move(work); }

// Runs a coroutine body to its end on an event loop of its own, on the pool
// for blocking work. The task row's runtime thread then waits as it does for
// any blocking command, while the coroutine needs no runtime thread: waiting
// on the runtime for work queued behind such waits would starve a small
// pool. An exception ends as the pool's "task {id} panicked ..." rejection.
Reply run_to_end(const CallEnv& env, boost::asio::awaitable<Reply> work) {
  std::optional<Reply> reply;
  auto ran = desktop::commands::run_blocking_void(env, [&] {
    boost::asio::io_context loop;
    std::exception_ptr error;
    boost::asio::co_spawn(
        loop, [&]() -> boost::asio::awaitable<void> { reply.emplace(co_await std::move(work)); },
        [&error](std::exception_ptr e) { error = e; });
    loop.run();
    if (error) std::rethrow_exception(error);
  });
  if (!ran) return common::Err(std::move(ran).error());
  return std::move(*reply);
}

}  // namespace

desktop::Host make_desktop_host(Application& app,
                                std::function<bool(const std::string&, const std::string&)> confirm) {
  desktop::Host host;
  host.context = app.context;
  host.runtime = app.runtime;

  host.services.bootstrap_database = [&app](const std::string& db_path) {
    return bootstrap_database(db_path, app.hooks);
  };
  // Waited for, so that the window hears whether the folder is watched.
  host.services.bootstrap_file_watcher = [&app](const std::string& watch_path, const std::string& db_path,
                                                common::AppHandle) -> desktop::TextResult {
    auto started = app.hooks.start_watcher(watch_path, db_path, app.handle);
    if (started)
      common::log_info("File watcher started successfully");
    else
      common::log_error("Failed to start file watcher: {}", started.error());
    return started;
  };
  host.services.persist_last_known_config = [](const std::string& db_path, const std::string& watch_path,
                                               std::uint16_t port) {
    return persist_last_known_config(db_path, watch_path, port);
  };
  host.services.confirm_destructive_action = std::move(confirm);

  auto& bodies = host.bodies;
  bodies["start_mcp_server"] = [&app](const Args& args, const CallEnv&) {
    return text_reply(connector_commands::start_mcp_server(app, args.opt_boolean("persist")));
  };
  bodies["stop_mcp_server"] = [&app](const Args& args, const CallEnv&) {
    return null_reply(connector_commands::stop_mcp_server(app, args.opt_boolean("persist")));
  };
  bodies["restart_mcp_server"] = [&app](const Args&, const CallEnv&) {
    return text_reply(connector_commands::restart_mcp_server(app));
  };
  bodies["set_mcp_port"] = [&app](const Args& args, const CallEnv&) {
    return null_reply(connector_commands::set_mcp_port(app, args.port("port"), args.opt_boolean("persist")));
  };
  bodies["serve_connector_off_notice"] = [](const Args&, const CallEnv& env) {
    return null_reply(connector_commands::serve_connector_off_notice(env.context()));
  };
  bodies["get_mcp_pairing_code"] = [&app](const Args&, const CallEnv&) -> Reply {
    return Json(app.hooks.get_or_create_pairing_code());
  };
  bodies["regenerate_mcp_pairing_code"] = [](const Args&, const CallEnv&) -> Reply {
    return Json(mcp_server::pairing::regenerate_pairing_code());
  };
  bodies["get_mcp_server_status"] = [](const Args&, const CallEnv&) -> Reply {
    return Json(mcp_server::IS_SERVER_RUNNING.load());
  };
  // The page asks here rather than fetching the route itself: the web view
  // may refuse a plain-HTTP load from the app's own secure origin, and a
  // content policy fixed at load cannot follow a port changed since.
  bodies["probe_mcp_health"] = [](const Args& args, const CallEnv&) -> Reply {
    return Json(mcp_server::probe_vellumark_mcp("127.0.0.1:" + std::to_string(args.port("port"))));
  };
  bodies["get_mcp_setup_info"] = [](const Args&, const CallEnv& env) {
    return network::get_mcp_setup_info(env.context());
  };
  bodies["get_mcp_tools_list"] = [](const Args&, const CallEnv&) { return agent_connect::get_mcp_tools_list(); };
  bodies["set_mcp_lan_access"] = [](const Args& args, const CallEnv& env) {
    return null_reply(network::set_mcp_lan_access(env.app, args.boolean("enabled")));
  };
  bodies["detect_installed_agents"] = [](const Args&, const CallEnv&) -> Reply {
    return agent_connect::detect_installed_agents().get();
  };
  bodies["connect_agent"] = [](const Args& args, const CallEnv&) {
    return text_reply(
        agent_connect::connect_agent(args.text("agentId"), args.text("streamableHttpUrl"), args.text("sseUrl")));
  };
  bodies["reopen_agent"] = [](const Args& args, const CallEnv&) {
    return null_reply(agent_connect::reopen_agent(args.text("agentId")).get());
  };
  bodies["start_recurrence_maintenance"] = [&app](const Args&, const CallEnv&) {
    return text_reply(start_recurrence_maintenance(app));
  };
  bodies["get_last_known_config"] = [](const Args&, const CallEnv&) -> Reply {
    auto status = get_last_known_config();
    if (!status) return common::Err(std::move(status).error());
    return status->has_value() ? std::move(**status) : Json(nullptr);
  };
  bodies["check_for_update"] = [](const Args&, const CallEnv& env) -> Reply {
    return run_to_end(env, ::check_for_update(env.app));
  };
  bodies["get_retirement_status"] = [](const Args&, const CallEnv& env) -> Reply {
    return run_to_end(env, as_reply(::get_retirement_status(env.app)));
  };
  return host;
}

}  // namespace app
