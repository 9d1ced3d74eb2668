#include "mcp_server/lifecycle.hpp"

#include <chrono>
#include <condition_variable>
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
                                               ShutdownReceiver shutdown, OnBound on_bound, OnBindFailed on_failed) {
  ServerSpawner spawner;
  {
    std::lock_guard<std::mutex> lock(spawner_slot().mutex);
    spawner = spawner_slot().spawner;
  }
  if (spawner)
    return spawner(std::move(address), std::move(router), std::move(shutdown), std::move(on_bound),
                   std::move(on_failed));
  return spawn_server(std::move(address), std::move(router), std::move(shutdown), std::move(on_bound),
                      std::move(on_failed));
}

// How the server thread's bind went: nothing once bound, else the reason.
// The first report counts; a thread that ends without one is a failure.
class BindOutcome {
 public:
  OnBound bound_callback() {
    return [shared = shared_](const http::tcp::endpoint&) { shared->report(std::nullopt); };
  }
  OnBindFailed failed_callback() {
    return [shared = shared_](const std::string& reason) { shared->report(reason); };
  }
  // False when no report came in time.
  bool wait() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->ready.wait_for(lock, kBindReportLimit, [&] { return shared_->reported; });
  }
  std::optional<std::string> failure() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->failure;
  }

 private:
  // Bounds a wait that only a thread dying unseen could make long.
  static constexpr auto kBindReportLimit = std::chrono::seconds(30);
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    bool reported = false;
    std::optional<std::string> failure;
    void report(std::optional<std::string> outcome) {
      std::lock_guard<std::mutex> lock(mutex);
      if (reported) return;
      reported = true;
      failure = std::move(outcome);
      ready.notify_all();
    }
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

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
    log_both(fmt::format("MCP server already reachable at {} (another Rodazavur Adure instance). Reusing.", addr));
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
  BindOutcome outcome;
  auto thread = spawn(addr, std::move(router), std::move(receiver), outcome.bound_callback(),
                      outcome.failed_callback());
  if (!thread) {
    // Nothing serves: leave the flag clear so that the next start can try.
    IS_SERVER_RUNNING.store(false);
    common::log_error("{}", thread.error());
    write_to_debug_log(thread.error());
    return common::Err(McpServerError::start_failed(thread.error()));
  }
  // Success is told only once agents can reach the port.
  const bool reported = outcome.wait();
  std::optional<std::string> failure =
      reported ? outcome.failure() : std::string("the connector did not report whether it could listen");
  if (failure) {
    std::thread ended = std::move(thread).value();
    // A thread that reported its failure is leaving; one that never
    // reported is told to stop, and ends once it looks.
    sender.send();
    ended.join();
    // The bind's probe may have found another instance's connector there.
    if (reported && IS_SERVER_RUNNING.load()) return {};
    IS_SERVER_RUNNING.store(false);
    return common::Err(McpServerError::start_failed(*failure));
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
