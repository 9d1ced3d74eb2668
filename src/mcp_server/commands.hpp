// Bodies of the connector's desktop commands that need the application
// context; the command bridge decodes the call and hands over the context.
// The pairing-code commands call mcp_server::pairing directly.
#pragma once

#include <string>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace mcp_server::commands {

// `serve_connector_off_notice`: the notice server on "0.0.0.0:" and the
// context's connector port, whatever the network-access setting (the gate's
// notice tells other devices how to ask for access). Fails only with the
// poisoned-lock text, and then starts nothing.
common::Result<void, std::string> serve_connector_off_notice(const app::SharedAppContext& context);

}  // namespace mcp_server::commands
