#include "app/desktop_bridge.hpp"

#include <exception>
#include <future>
#include <memory>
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

template <class T>
boost::asio::awaitable<void> settle_into(boost::asio::awaitable<T> work, std::shared_ptr<std::promise<T>> done) {
  try {
    done->set_value(co_await std::move(work));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Runs a coroutine body to its end on the shared runtime. Task rows already
// run on one of its threads; the pool has at least two, so the coroutine
// always finds one free. An exception reaches the bridge, which rejects the
// invocation.
template <class T>
T run_awaitable(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<T> work) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  boost::asio::co_spawn(runtime, settle_into(std::move(work), done), boost::asio::detached);
  return result.get();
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
  host.services.bootstrap_file_watcher = [&app](const std::string& watch_path, const std::string& db_path,
                                                common::AppHandle) {
    bootstrap_file_watcher(watch_path, db_path, app);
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
  bodies["check_for_update"] = [&app](const Args&, const CallEnv& env) -> Reply {
    return run_awaitable(app.runtime, ::check_for_update(env.app));
  };
  bodies["get_retirement_status"] = [&app](const Args&, const CallEnv& env) -> Reply {
    return run_awaitable(app.runtime, ::get_retirement_status(env.app));
  };
  return host;
}

}  // namespace app
