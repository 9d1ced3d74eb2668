#include "mcp_server/lifecycle.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/hooks.hpp"
#include "mcp_server/notice.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {
namespace {

constexpr const char* kAlreadyRunning = "MCP Server is already running. Skipping duplicate startup.";

struct ControlSlot {
  std::mutex mutex;
  std::optional<ServerControl> control;
};

ControlSlot& server_control() {  // SERVER_CONTROL
  static ControlSlot slot;
  return slot;
}

struct SpawnerSlot {
  std::mutex mutex;
  ServerSpawner spawner;
};

SpawnerSlot& spawner_slot() {
  static SpawnerSlot slot;
  return slot;
}

common::Result<std::thread, std::string> spawn(std::string address, std::shared_ptr<const http::Router> router,
                                               ShutdownReceiver shutdown) {
  ServerSpawner spawner;
  {
    std::lock_guard<std::mutex> lock(spawner_slot().mutex);
    spawner = spawner_slot().spawner;
  }
  if (spawner) return spawner(std::move(address), std::move(router), std::move(shutdown));
  return spawn_server(std::move(address), std::move(router), std::move(shutdown));
}

void log_both(const std::string& line) {
  common::log_info("{}", line);
  write_to_debug_log(line);
}

}  // namespace

std::string McpServerError::display() const {
  return (kind == Kind::StartFailed ? "MCP server failed to start: " : "Access control violation for agent: ") + text;
}

common::Result<void, McpServerError> start_mcp_server(const std::string& db_path, const std::string& watch_path,
                                                      const std::string& addr, common::AppHandle app) {
  stop_notice_server();

  if (hooks::retired_info().retired) {
    log_both(fmt::format("This version has been retired; the connector will not start on {}. Update Rodazavur Adure.",
                         addr));
    serve_connector_off_notice(addr);
    return {};
  }
  if (IS_SERVER_RUNNING.load()) {
    write_to_debug_log(kAlreadyRunning);
    common::log_info("{}", kAlreadyRunning);
    return {};
  }
  if (probe_vellumark_mcp(addr)) {
    IS_SERVER_RUNNING.store(true);
    log_both(fmt::format("MCP server already reachable at {} (another Vellumark instance). Reusing.", addr));
    return {};
  }
  if (IS_SERVER_RUNNING.exchange(true)) {
    write_to_debug_log(kAlreadyRunning);
    common::log_info("{}", kAlreadyRunning);
    return {};
  }

  common::log_info("Trace logs are being written to: {}", debug_log_path());
  write_to_debug_log(fmt::format("Starting MCP Server on {} - Database: {} - Watch: {}", addr, db_path, watch_path));
  common::set_runtime_paths(db_path, watch_path);

  McpState state = McpState::create(db_path, watch_path, std::move(app));
  install_message_dispatcher();
  auto router = std::make_shared<const http::Router>(build_connector_router(std::move(state)));

  auto [sender, receiver] = shutdown_channel();
  auto thread = spawn(addr, std::move(router), std::move(receiver));
  if (!thread) {
    // Nothing serves: leave the flag clear so that the next start can try.
    IS_SERVER_RUNNING.store(false);
    common::log_error("{}", thread.error());
    write_to_debug_log(thread.error());
    return common::Err(McpServerError::start_failed(thread.error()));
  }

  std::optional<ServerControl> older;
  {
    std::lock_guard<std::mutex> lock(server_control().mutex);
    older = std::move(server_control().control);
    server_control().control.emplace(std::move(thread).value(), std::move(sender));
  }
  // `older` (an ended thread's handle) is let go here, outside the lock.
  return {};
}

common::Result<void, std::string> stop_mcp_server() {
  stop_notice_server();

  std::optional<ServerControl> taken;
  {
    std::lock_guard<std::mutex> lock(server_control().mutex);
    taken.swap(server_control().control);
  }
  if (!taken) {
    if (IS_SERVER_RUNNING.load()) return common::Err(std::string(kAnotherInstanceStopError));
    return {};
  }

  taken->stop_and_join();
  {
    // Dropping every sending end ends every open stream; the senders are
    // released after the lock.
    std::map<std::string, std::shared_ptr<SseSender>> dropped;
    auto sessions = shared_sse_sessions();
    {
      std::lock_guard<std::mutex> lock(sessions->mutex);
      dropped.swap(sessions->streams);
    }
  }
  IS_SERVER_RUNNING.store(false);
  write_to_debug_log("MCP Server stopped.");
  common::log_info("MCP server stopped.");
  return {};
}

bool server_control_held() {
  std::lock_guard<std::mutex> lock(server_control().mutex);
  return server_control().control.has_value();
}

void set_server_spawner(ServerSpawner spawner) {
  std::lock_guard<std::mutex> lock(spawner_slot().mutex);
  spawner_slot().spawner = std::move(spawner);
}

}  // namespace mcp_server
