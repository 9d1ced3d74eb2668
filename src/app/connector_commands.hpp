// Bodies of the connector's desktop commands that need the application
// context; the command bridge decodes the call and hands over the
// application (its context, event handle and hooks). The pairing-code
// commands call mcp_server::pairing directly. Every failure is the error
// text the user interface shows.
//
// start, stop and restart block their caller while the old server thread
// ends (stop and restart) and run as tasks of the shared runtime, never on
// the event-loop thread; set_mcp_port and serve_connector_off_notice answer
// at once. `persist` absent counts as true.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/application.hpp"
#include "common/result.hpp"

namespace app::connector_commands {

// `serve_connector_off_notice`: the notice server on "0.0.0.0:" and the
// context's connector port, whatever the network-access setting (the gate's
// notice tells other devices how to ask for access). Fails only with the
// poisoned-lock text, and then starts nothing.
common::Result<void, std::string> serve_connector_off_notice(const app::SharedAppContext& context);

// `start_mcp_server`: "MCP Server started on 0.0.0.0:{port}" once the
// connector listens (or another instance's connector answers there); a port
// it cannot take is the error, with the reason ("port 45999 is in use"),
// and then nothing is remembered and no event is sent. While retired the
// notice server takes the port and the retirement message is the error.
common::Result<std::string, std::string> start_mcp_server(app::Application& app, std::optional<bool> persist);

// `stop_mcp_server`: stops the connector, puts the notice server on the
// port, remembers the connector as off.
common::Result<void, std::string> stop_mcp_server(app::Application& app, std::optional<bool> persist);

// `restart_mcp_server`: "MCP Server restarted on 0.0.0.0:{port}" once the
// new connector listens; otherwise the reason, with the old one stopped (the
// window then moves the port back and restarts).
common::Result<std::string, std::string> restart_mcp_server(app::Application& app);

// `set_mcp_port`: 1024 and above; takes effect at the next start.
common::Result<void, std::string> set_mcp_port(app::Application& app, std::uint16_t port,
                                               std::optional<bool> persist);

// Remembers in the last-known configuration whether the connector is on;
// does nothing without a configuration file. Failures are ignored.
void persist_mcp_enabled(bool enabled);

}  // namespace app::connector_commands
