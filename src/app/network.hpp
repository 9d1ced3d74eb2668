// Where agents can reach the connector, and whether other computers may.
//
// The connector always listens on every IPv4 interface; the network-access
// setting decides per request (through LAN_ACCESS_ALLOWED, read by the
// gate). Its effective value, first rule that applies: off while the
// version is retired; VELLUMARK_MCP_LAN when it holds a yes/no word ("1",
// "on", "yes", "true" / "0", "no", "off", "false", trimmed, any case); off
// without a readable last-known configuration; its `mcp_lan_access`; on
// when the configuration lacks that key.
//
// Addresses: the computer's IPv4 addresses (getifaddrs) without loopback
// (127/8) and link-local (169.254/16), split into recommended ones (the
// physical Wi-Fi and Ethernet adapters) and others (virtual machines,
// containers, VPNs, ...), ordered by interface rank, then address text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace network {

struct LanAddress {
  std::string ip;
  std::string interface;
  bool operator==(const LanAddress&) const = default;
};

struct McpEndpointUrls {
  std::string streamable_http;
  std::string sse;
  std::string legacy_rpc;
  std::string health;
};

struct McpSetupInfo {
  std::uint16_t port = 0;
  std::string hostname;
  std::string localhost_base;
  std::vector<LanAddress> recommended_lan_ipv4_addresses;
  std::vector<LanAddress> other_ipv4_addresses;
  std::vector<std::string> lan_ipv4_addresses;
  std::optional<std::string> primary_lan_ipv4;
  McpEndpointUrls localhost_endpoints;
  std::optional<McpEndpointUrls> lan_endpoints;
  bool lan_access = false;

  common::Json to_json() const;
};

// One address of one interface as the operating system lists it; `ipv4`
// false for every other family.
struct InterfaceAddress {
  std::string interface;
  bool ipv4 = false;
  std::uint32_t address = 0;  // host byte order
};

// The interfaces' addresses; empty when they cannot be listed.
std::vector<InterfaceAddress> list_interface_addresses();

struct ClassifiedAddresses {
  std::vector<LanAddress> recommended;
  std::vector<LanAddress> other;
};
ClassifiedAddresses collect_ipv4_addresses(const std::vector<InterfaceAddress>& listed);

int interface_priority(std::string_view interface_name);

McpEndpointUrls endpoints_for_host(std::string_view host, std::uint16_t port);

// The information for `port` from the listed addresses and host name
// (`lan_access` false); the first form reads both from the system.
McpSetupInfo mcp_setup_info(std::uint16_t port);
McpSetupInfo mcp_setup_info(std::uint16_t port, const std::vector<InterfaceAddress>& listed,
                            std::optional<std::string> hostname);

bool mcp_lan_access_enabled();

// Desktop command `get_mcp_setup_info`.
common::Result<common::Json, std::string> get_mcp_setup_info(const app::SharedAppContext& context);

// Desktop command `set_mcp_lan_access`.
common::Result<void, std::string> set_mcp_lan_access(const common::AppHandle& app, bool enabled);

}  // namespace network
