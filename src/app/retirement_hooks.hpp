// What the retirement enforcement does to the rest of the system, as a set
// of replaceable steps. The connector (its stop, the connector-off notice,
// the network-access flag and setting, its events), start-up (the
// application context and the connector's start through
// bootstrap_mcp_server) and device sync install their own steps here; until
// a step is installed its stand-in does nothing but say so once on the
// console. The remembered configuration is read directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/app_info.hpp"
#include "common/asio.hpp"

namespace retirement {

// The connector's database and vault paths and port, copied from the
// application context.
struct ConnectorTarget {
  std::string db_path;
  std::string watch_path;
  std::uint16_t port = common::kDefaultMcpPort;
};

struct EnforcementHooks {
  // Copies db_path, watch_path and mcp_port of the application context.
  std::function<ConnectorTarget()> connector_target;
  // Stops the connector; blocking, so it runs on the pool for blocking work.
  std::function<void()> stop_connector;
  // Stores the network-access flag the connector's gate reads.
  std::function<void(bool)> set_lan_access;
  // The user's effective network-access setting.
  std::function<bool()> lan_access_setting;
  // Puts the connector-off notice server on "0.0.0.0:{port}".
  std::function<void(const std::string& address)> serve_notice;
  // Stops device sync when it runs.
  std::function<boost::asio::awaitable<void>()> stop_device_sync;
  // Emits a connector event ("mcp-agent-log") of the given kind.
  std::function<void(const common::AppHandle&, std::string_view kind, std::string_view message)> connector_event;
  // `mcp_enabled` of the remembered configuration; none when there is no
  // configuration or the key is absent.
  std::function<std::optional<bool>()> remembered_connector_enabled;
  // Starts the connector on a thread of its own and returns at once.
  std::function<void(const std::string& db_path, const std::string& watch_path, std::uint16_t port,
                     common::AppHandle app)>
      bootstrap_connector;
};

// Installs the given steps; members left empty keep what was there.
void set_enforcement_hooks(EnforcementHooks hooks);

// Puts every stand-in back (tests).
void reset_enforcement_hooks();

// A copy of the current steps, every member set.
EnforcementHooks enforcement_hooks();

}  // namespace retirement
