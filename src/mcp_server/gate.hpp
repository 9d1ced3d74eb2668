// The network access gate in front of every MCP route of the connector.
//
// Order of the tests, always the same:
//   1. a request with an Origin header (a web page) is refused unless its
//      origin is listed in VELLUMARK_MCP_ALLOWED_ORIGINS (read per request);
//   2. a request from another computer while network access is off gets the
//      network-access-off notice;
//   3. a loopback request whose Host names this computer (or that has no
//      Host) passes;
//   4. every other request must carry the pairing code (header
//      x-vellumark-pairing-code, else the raw query value pairing_code); ten
//      wrong or missing codes from one address lock it out until 60 s after
//      its counting window opened.
// The gate prints and logs nothing; its refusals are JSON-RPC error bodies
// with data.reason and a null id. The failure table is bounded at 10,000
// addresses: expired windows are dropped first, then the oldest of those not
// locked out (the oldest of all only when every entry is locked), so a
// flood of new addresses cannot wipe the lockouts that are in force.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "mcp_server/http_router.hpp"

namespace mcp_server {

// LAN_ACCESS_ALLOWED: requests from other computers may be served.
inline std::atomic<bool> LAN_ACCESS_ALLOWED{false};

namespace pairing {

inline constexpr std::string_view kAllowedOriginsEnv = "VELLUMARK_MCP_ALLOWED_ORIGINS";
inline constexpr std::string_view kPairingCodeHeader = "x-vellumark-pairing-code";
inline constexpr std::string_view kPairingCodeQueryKey = "pairing_code";
inline constexpr std::chrono::seconds kLockoutWindow{60};
inline constexpr std::uint32_t kMaxFailures = 10;
inline constexpr std::size_t kMaxFailureEntries = 10000;
inline constexpr std::size_t kNoticeBodyLimit = 65536;

enum class GateDecision { RefuseBrowserOrigin, RefuseAmbiguousHost, NetworkAccessOff, Pass, NeedPairingCode };

GateDecision gate_decision(const http::Headers& headers, bool client_is_loopback,
                           bool network_access_allowed);

// The refusal body {jsonrpc, error{code, message, data{reason}}, id: null}
// as a JSON response; code -32029 for 429, else -32001.
http::Response gate_rejection(std::uint16_t status, std::string_view reason, std::string_view message);

struct RateLimitEntry {
  std::chrono::steady_clock::time_point window_started_at;
  std::uint32_t failures = 0;
};

bool is_locked_out(const http::asio::ip::address& address);
void record_failure(const http::asio::ip::address& address);
std::size_t failure_entry_count();

// The raw (not percent-decoded) value of the first `key=` part of a query.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

http::asio::awaitable<http::Reply> require_pairing_code_for_lan(http::RequestContext& ctx,
                                                                http::Handler next);
http::Layer gate_layer();

// The monotonic clock the lockout reads; tests move it by hand.
using GateClock = std::function<std::chrono::steady_clock::time_point()>;
void set_gate_clock(GateClock clock);  // an empty clock puts the real one back

}  // namespace pairing
}  // namespace mcp_server
