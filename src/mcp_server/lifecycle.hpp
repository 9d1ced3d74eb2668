// The connector's life: the slot that holds the running connector's thread
// handle (SERVER_CONTROL), its start and its stop. The connector and the
// connector-off notice server take turns on the port: every start and stop
// first stops the notice server.
//
// Start, in this order: notice server off; while the version is retired the
// notice server takes the address instead; a running flag already set means
// a duplicate start (skipped); a connector of any instance already
// answering the health route is reused, never started twice (flag set, no
// thread); then the flag is claimed by an atomic exchange, the runtime
// paths are recorded, a fresh McpState and router are built, the message
// dispatcher is installed and the server thread is started. It returns once
// the thread has bound its listener, so a success means agents can reach
// it. A bind that fails (the port held by another program) is StartFailed
// with the reason ("port 45999 is in use"), the flag clear and the slot
// untouched; when the port turns out to hold another instance's connector
// the start succeeds as a reuse. A thread that cannot be created is
// reported as StartFailed and leaves the flag clear, so a later start can
// try again.
//
// Stop: notice server off; the handle is taken out of the slot, signalled
// and joined; SSE_SESSIONS is emptied (which ends every open stream); the
// flag is cleared. Without a handle but with the flag set, the port is
// another instance's connector and the stop refuses. Blocks its caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/server_thread.hpp"

namespace mcp_server {

struct McpServerError {
  enum class Kind { StartFailed, AccessDenied };
  Kind kind = Kind::StartFailed;
  std::string text;

  static McpServerError start_failed(std::string text) { return {Kind::StartFailed, std::move(text)}; }
  static McpServerError access_denied(std::string text) { return {Kind::AccessDenied, std::move(text)}; }
  std::string display() const;
};

inline constexpr const char* kAnotherInstanceStopError =
    "The connector on this port belongs to another Rodazavur Adure instance; stop it there.";

common::Result<void, McpServerError> start_mcp_server(const std::string& db_path, const std::string& watch_path,
                                                      const std::string& addr, common::AppHandle app);

common::Result<void, std::string> stop_mcp_server();

// Whether SERVER_CONTROL holds a handle (for status and tests).
bool server_control_held();

// The routine that creates the server thread; spawn_server unless a test
// puts another in (an empty function puts spawn_server back). The thread
// tells `on_bound` or `on_failed`, once, how its bind went.
using ServerSpawner = std::function<common::Result<std::thread, std::string>(
    std::string address, std::shared_ptr<const http::Router> router, ShutdownReceiver shutdown, OnBound on_bound,
    OnBindFailed on_failed)>;
void set_server_spawner(ServerSpawner spawner);

}  // namespace mcp_server
