/*
 * Copies the connector port out under the context lock, then starts the notice server on all IPv4
 * interfaces once the lock is released.
 */
#include "mcp_server/commands.hpp"

#include "mcp_server/notice.hpp"

namespace mcp_server::commands {

common::Result<void, std::string> serve_connector_off_notice(const app::SharedAppContext& context) {
  std::uint16_t port = 0;
  {
    auto guard = context->lock();
    if (!guard) return common::Err(guard.error());
    port = (*guard.value()).mcp_port;
  }
  mcp_server::serve_connector_off_notice("0.0.0.0:" + std::to_string(port));
  return {};
}

}  // namespace mcp_server::commands
