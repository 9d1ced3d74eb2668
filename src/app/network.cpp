/*
 * Works out the addresses under which the connector can be reached and keeps the network-access
 * setting. The system's interface list is filtered, split into recommended and other addresses and
 * sorted; the first recommended address then supplies the LAN endpoint URLs, and the result goes
 * out as JSON. The setting is stored in the last-known configuration, while LAN_ACCESS_ALLOWED
 * holds its effective value for the running process, so a change writes the file first and then
 * recomputes the flag.
 */
#include "app/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "app/last_config.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/hooks.hpp"

namespace network {
namespace {

using common::Json;

// Matched as substrings of the lower-cased interface name, so entries must be lower case; "tun"
// also catches "tun0".
constexpr std::array<std::string_view, 20> kVirtualInterfaceWords = {
    "vethernet", "virtualbox", "vmware", "hyper-v", "hyperv",  "docker", "wsl",      "loopback",  "bluetooth", "tap",
    "tun",       "nordlynx",   "hamachi", "zerotier", "tailscale", "npcap", "vpn", "pseudo", "bridge", "default switch"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_other_address(const std::string& lowered_name, std::uint32_t address) {
  for (auto word : kVirtualInterfaceWords)
    if (contains(lowered_name, word)) return true;
  const unsigned a = address >> 24, b = (address >> 16) & 0xFF, c = (address >> 8) & 0xFF;
  if (a == 192 && b == 168 && (c == 33 || c == 56 || c == 59 || c == 122)) return true;
  return a == 172 && b >= 16 && b <= 31 && interface_priority(lowered_name) <= 50;
}

// std::unique compares neighbours only, so the list must be sorted first; of equal neighbours the
// first stays, with its interface name.
void drop_repeated_neighbours(std::vector<LanAddress>& list) {
  list.erase(std::unique(list.begin(), list.end(), [](const LanAddress& a, const LanAddress& b) { return a.ip == b.ip; }),
             list.end());
}

Json endpoints_json(const McpEndpointUrls& urls) {
  Json out = Json::object();
  out["streamable_http"] = urls.streamable_http;
  out["sse"] = urls.sse;
  out["legacy_rpc"] = urls.legacy_rpc;
  out["health"] = urls.health;
  return out;
}

Json addresses_json(const std::vector<LanAddress>& list) {
  Json out = Json::array();
  for (const auto& entry : list) {
    Json item = Json::object();
    item["ip"] = entry.ip;
    item["interface"] = entry.interface;
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string> system_hostname() {
  // gethostname need not terminate a truncated name; the zeroed byte beyond the length passed
  // does.
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace

// Absent optionals are written as null, so the set of keys stays the same.
Json McpSetupInfo::to_json() const {
  Json out = Json::object();
  out["port"] = port;
  out["hostname"] = hostname;
  out["localhost_base"] = localhost_base;
  out["recommended_lan_ipv4_addresses"] = addresses_json(recommended_lan_ipv4_addresses);
  out["other_ipv4_addresses"] = addresses_json(other_ipv4_addresses);
  out["lan_ipv4_addresses"] = lan_ipv4_addresses;
  out["primary_lan_ipv4"] = primary_lan_ipv4 ? Json(*primary_lan_ipv4) : Json(nullptr);
  out["localhost_endpoints"] = endpoints_json(localhost_endpoints);
  out["lan_endpoints"] = lan_endpoints ? endpoints_json(*lan_endpoints) : Json(nullptr);
  out["lan_access"] = lan_access;
  return out;
}

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  for (ifaddrs* entry = head; entry; entry = entry->ifa_next) {
    // An interface may be listed without an address, and reading its family would then dereference
    // null.
    if (!entry->ifa_addr) continue;
    InterfaceAddress item;
    // Copied, as freeifaddrs releases the list's strings.
    item.interface = entry->ifa_name ? entry->ifa_name : "";
    if (entry->ifa_addr->sa_family == AF_INET) {
      item.ipv4 = true;
      item.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    out.push_back(std::move(item));
  }
  ::freeifaddrs(head);
  return out;
}

// The first match wins, so the broad "en" (as in "enp3s0", 85) comes after "ethernet". "eth"
// counts only at the start of the name: "veth12ab" gets 50.
int interface_priority(std::string_view interface_name) {
  const std::string name = common::ascii_lower(interface_name);
  if (contains(name, "wi-fi") || contains(name, "wifi") || contains(name, "wlan")) return 100;
  if (contains(name, "ethernet") || name.rfind("eth", 0) == 0) return 90;
  if (contains(name, "en")) return 85;
  if (contains(name, "local area connection")) return 80;
  return 50;
}

ClassifiedAddresses collect_ipv4_addresses(const std::vector<InterfaceAddress>& listed) {
  ClassifiedAddresses out;
  for (const auto& entry : listed) {
    if (!entry.ipv4 || (entry.address >> 24) == 127) continue;
    std::string ip = dotted(entry.address);
    if (ip.rfind("169.254.", 0) == 0) continue;
    LanAddress address{std::move(ip), entry.interface};
    if (is_other_address(common::ascii_lower(entry.interface), entry.address))
      out.other.push_back(std::move(address));
    else
      out.recommended.push_back(std::move(address));
  }
  std::stable_sort(out.recommended.begin(), out.recommended.end(), [](const LanAddress& a, const LanAddress& b) {
    const int pa = interface_priority(a.interface), pb = interface_priority(b.interface);
    if (pa != pb) return pa > pb;
    return a.ip < b.ip;
  });
  std::stable_sort(out.other.begin(), out.other.end(),
                   [](const LanAddress& a, const LanAddress& b) { return a.ip < b.ip; });
  drop_repeated_neighbours(out.recommended);
  drop_repeated_neighbours(out.other);
  return out;
}

McpEndpointUrls endpoints_for_host(std::string_view host, std::uint16_t port) {
  const std::string base = "http://" + std::string(host) + ":" + std::to_string(port);
  return McpEndpointUrls{base + "/mcp", base + "/sse", base + "/rpc", base + "/health"};
}

McpSetupInfo mcp_setup_info(std::uint16_t port, const std::vector<InterfaceAddress>& listed,
                            std::optional<std::string> hostname) {
  ClassifiedAddresses addresses = collect_ipv4_addresses(listed);
  McpSetupInfo info;
  info.port = port;
  // The name ends up in JSON, which must be UTF-8; a missing or malformed name becomes
  // "localhost".
  info.hostname = hostname && common::is_valid_utf8(*hostname) ? *hostname : "localhost";
  info.localhost_base = "http://127.0.0.1:" + std::to_string(port);
  // Copies the address texts before the next line moves the list away.
  for (const auto& entry : addresses.recommended) info.lan_ipv4_addresses.push_back(entry.ip);
  info.recommended_lan_ipv4_addresses = std::move(addresses.recommended);
  info.other_ipv4_addresses = std::move(addresses.other);
  // With no recommended address both LAN members stay empty, even if other addresses were found.
  if (!info.lan_ipv4_addresses.empty()) {
    info.primary_lan_ipv4 = info.lan_ipv4_addresses.front();
    info.lan_endpoints = endpoints_for_host(*info.primary_lan_ipv4, port);
  }
  info.localhost_endpoints = endpoints_for_host("127.0.0.1", port);
  return info;
}

McpSetupInfo mcp_setup_info(std::uint16_t port) {
  return mcp_setup_info(port, list_interface_addresses(), system_hostname());
}

// Evaluated anew on each call, including the file read; nothing is cached here.
bool mcp_lan_access_enabled() {
  if (mcp_server::hooks::retired_info().retired) return false;
  // An unrecognised word such as "maybe" matches neither list and leaves the decision to the
  // configuration.
  if (auto word = common::env_text("VELLUMARK_MCP_LAN")) {
    const std::string value = common::ascii_lower(common::trim(*word));
    if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
    if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  }
  const auto config = app::read_last_known_config();
  if (!config) return false;
  return config->mcp_lan_access.value_or(true);
}

common::Result<Json, std::string> get_mcp_setup_info(const app::SharedAppContext& context) {
  std::uint16_t port = 0;
  {
    // The context stays locked only while the port is copied, not during the interface listing and
    // file read below.
    auto guard = context->lock();
    if (!guard) return common::Err(guard.error());
    port = (*guard.value()).mcp_port;
  }
  McpSetupInfo info = mcp_setup_info(port);
  info.lan_access = mcp_lan_access_enabled();
  return info.to_json();
}

common::Result<void, std::string> set_mcp_lan_access(const common::AppHandle& app, bool enabled) {
  // Only turning access on is refused after retirement; turning it off still goes through.
  if (enabled && mcp_server::hooks::retired_info().retired)
    return common::Err(
        std::string("This version has been retired, so network access stays off. Update Rodazavur Adure to use it."));
  const std::string no_configuration =
      "Finish setting up your vault first; there is no saved configuration to update yet.";
  // The whole record is read, changed in one member and written back, so the other settings
  // survive.
  auto config = app::read_last_known_config();
  if (!config) return common::Err(no_configuration);
  config->mcp_lan_access = enabled;
  if (!app::write_last_known_config(*config)) return common::Err(no_configuration);
  // Stores the effective value, not `enabled`: with VELLUMARK_MCP_LAN=0 the flag is off even after
  // access is turned on. A failed write has returned before this point, leaving the flag as it
  // was.
  mcp_server::LAN_ACCESS_ALLOWED.exchange(mcp_lan_access_enabled());
  mcp_server::emit_connector_event(
      app, "connector_network_access",
      enabled ? "Network access turned on: other devices can use the connector with the pairing code"
              : "Network access turned off: only this computer can use the connector; other devices are told how "
                "to ask for access");
  return {};
}

}  // namespace network
