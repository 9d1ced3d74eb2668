// Headless service mode (--service): the whole back end without window or
// tray, configured from the environment and, for what it leaves open, from
// the last-known configuration. Runs once, on the event-loop thread, inside
// the set-up hook. Order of bootstrap_service_mode:
//   1. context   2. remembered configuration   3. paths: VELLUMARK_DB_PATH,
//   VELLUMARK_WATCH_PATH (each independently, else the file's), port:
//   VELLUMARK_MCP_PORT when it parses, else the file's, else 3001
//   4. a missing path: message, exit 1   5-6. context and runtime paths
//   7. database (failure: message, exit 1)   8. primary watch root
//   9-10. context and runtime paths again   11. configuration saved
//   12. connector, waited for   13. watcher   14. device sync when asked
//   15. a pairing code exists   16-17. closing lines (never the code).
// A remembered configuration that cannot be used and a VELLUMARK_MCP_PORT
// that is no port (1..65535, one leading "+" at most; empty counts as
// unset) end the start with a line naming them, as does a connector that
// still cannot listen after kConnectorStartWindow (or finds another
// installation's connector on its port): a service that answers no agent
// must not look healthy. The watcher and device sync start without
// waiting; a failure of theirs is printed and the service keeps running.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/backend_hooks.hpp"

namespace app {

// How long the service tries to start its connector before it gives up.
inline constexpr std::chrono::seconds kConnectorStartWindow{15};

inline constexpr std::string_view kNoConfigurationLine =
    "--service: no configuration found. Complete onboarding once via the normal desktop app first (or set "
    "VELLUMARK_DB_PATH/VELLUMARK_WATCH_PATH), then install the background service.";

// Ends the process with status 1 when the start is refused (above) or the
// database cannot be prepared; otherwise returns with the back end started.
void bootstrap_service_mode(Application& app);
// The same, returning false instead of exiting (the line is printed).
bool start_service_backend(Application& app);

// The service's clean stop, on SIGTERM or SIGINT once the event loop has
// ended: the threads still starting the watcher and the connector end (a
// bounded wait), then the back end's stop (backend_stop.hpp): the file being
// stored commits or rolls back whole; files still being prepared are
// dropped and indexed at the next start.
void stop_service_backend(Application& app);

// Schema creation and migration, then the graph back-fill (whose failure is
// only printed). Error text: "Failed to initialize database: ...".
common::Result<void, std::string> bootstrap_database(const std::string& db_path, const BackendHooks& hooks);

// Sets the connector's network-access flag, then starts the connector on
// "0.0.0.0:<port>" on a new thread; returns at once.
void bootstrap_mcp_server(const std::string& db_path, const std::string& watch_path, std::uint16_t port,
                          Application& app);
// The same start on the calling thread, returned once the connector listens
// or cannot: the reason it cannot ("port 45999 is in use").
common::Result<void, std::string> start_mcp_server_and_wait(const std::string& db_path, const std::string& watch_path,
                                                            std::uint16_t port, Application& app);

// Starts the vault watcher on a new thread; returns at once.
void bootstrap_file_watcher(const std::string& watch_path, const std::string& db_path, Application& app);

}  // namespace app
