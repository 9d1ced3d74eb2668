/*
 * Decides whether a request goes on to the wrapped handler, and counts failed pairing codes per
 * client address. The layer asks gate_decision(), which judges the headers and two flags, then
 * turns the answer into a refusal, a notice or the code check. The lockout is tested before the
 * code is read, so a right code does not lift it. Two process-wide slots, the failure table and
 * the replaceable clock, have a mutex each; the time is taken before the table is locked, so the
 * two are never held together.
 */
#include "mcp_server/gate.hpp"

#include <map>
#include <mutex>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"
#include "mcp_server/notice.hpp"
#include "mcp_server/pairing_code.hpp"

namespace mcp_server::pairing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOriginRefused =
    "Requests from a web page are refused: MCP clients are not browsers. If you run a "
    "browser-based MCP client on purpose, add its origin to VELLUMARK_MCP_ALLOWED_ORIGINS.";
constexpr std::string_view kRateLimited =
    "Too many failed pairing-code attempts from this address \u2014 wait up to 60 seconds and try "
    "again.";
constexpr std::string_view kCodeRefused =
    "Requests from another device must include a valid pairing code \u2014 send it as the "
    "X-Vellumark-Pairing-Code header or a ?pairing_code= query param. Find the current code in "
    "Rodazavur Adure's Setup page under LAN access.";

struct FailureTable {
  std::mutex mutex;  // PAIRING_FAILURES, held for one short map operation
  std::map<asio::ip::address, RateLimitEntry> entries;
};

FailureTable& pairing_failures() {
  static FailureTable table;
  return table;
}

struct ClockSlot {
  std::mutex mutex;
  GateClock clock;
};

ClockSlot& clock_slot() {
  static ClockSlot slot;
  return slot;
}

// Copies the clock under the lock and calls it after, so a clock that itself calls
// set_gate_clock() does not deadlock.
Clock::time_point gate_now() {
  GateClock clock;
  {
    std::lock_guard<std::mutex> lock(clock_slot().mutex);
    clock = clock_slot().clock;
  }
  return clock ? clock() : Clock::now();
}

// The window runs from its first failure and later ones do not extend it. At exactly 60 s it still
// holds; it has expired only past that.
bool window_expired(const RateLimitEntry& entry, Clock::time_point now) {
  return now - entry.window_started_at > kLockoutWindow;
}

bool origin_allowed(std::string_view origin) {
  const auto listed = common::env_text(std::string(kAllowedOriginsEnv).c_str());
  if (!listed) return false;
  const std::string& allowed = *listed;
  // Both sides are trimmed and lowercased, then compared whole: a listed origin without a port
  // does not cover the same name with one.
  const std::string wanted = common::ascii_lower(common::trim(origin));
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = allowed.find(',', start);
    std::string_view piece = std::string_view(allowed).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (common::ascii_lower(common::trim(piece)) == wanted) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// A port, when given, is a number up to 65535; anything else after the name
// (a "@", a path, a second colon) makes the whole value foreign.
bool is_port_text(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // test; "65536" gets through the loop and fails there.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Splits the value into name and port: "[::1]:8080" gives name "::1" and rest ":8080", and
// "localhost:8080" gives "localhost" and the same rest. An unbracketed "::1" is split at its first
// colon and refused, as ":1" is no port.
bool host_is_local(std::string_view host_value) {
  std::string_view value = common::trim(host_value);
  std::string_view name;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    name = value.substr(1, close - 1);
    rest = value.substr(close + 1);
    // Only an IPv6 literal goes in brackets.
    if (name.find(':') == std::string_view::npos) return false;
  } else {
    const std::size_t colon = value.find(':');
    name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || !is_port_text(rest.substr(1)))) return false;
  if (name.empty()) return false;
  const std::string host = common::ascii_lower(name);
  if (host == "localhost") return true;
  // The leading dot keeps the match on a label boundary: "app.localhost" is local, "mylocalhost"
  // is not.
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() >= kSuffix.size() && host.compare(host.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return true;
  // Names are not resolved: only a literal loopback address passes, and with the error code any
  // other text yields false instead of an exception.
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && http::is_loopback(ip);
}

// Drops expired windows, then (while still full) the oldest window that
// is not locked out, and only when every entry is locked the oldest of all,
// so a flood of one-off addresses evicts its own entries, not a lockout.
void make_room(std::map<asio::ip::address, RateLimitEntry>& entries, Clock::time_point now) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (window_expired(it->second, now)) it = entries.erase(it);
    else ++it;
  }
  // A caller adding one address to a table of 10,000 needs at most one round here, and none when
  // an expired window was dropped above.
  while (entries.size() >= kMaxFailureEntries) {
    auto oldest = entries.end();
    auto oldest_unlocked = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const auto started = it->second.window_started_at;
      if (oldest == entries.end() || started < oldest->second.window_started_at) oldest = it;
      if (it->second.failures < kMaxFailures &&
          (oldest_unlocked == entries.end() || started < oldest_unlocked->second.window_started_at))
        oldest_unlocked = it;
    }
    entries.erase(oldest_unlocked != entries.end() ? oldest_unlocked : oldest);
  }
}

asio::awaitable<http::Reply> pass_on(http::Handler next, http::RequestContext& ctx) {
  http::Reply reply = co_await next(ctx);
  co_return reply;
}

}  // namespace

GateDecision gate_decision(const http::Headers& headers, bool client_is_loopback,
                           bool network_access_allowed) {
  // Two Host fields name two servers; which one a proxy or a check in front
  // of this one read is anyone's guess, so neither is taken.
  if (headers.count(http::bhttp::field::host) > 1) return GateDecision::RefuseAmbiguousHost;
  // Looks for the field itself first: an Origin with bytes outside plain text must be refused, not
  // taken for a missing one.
  if (headers.find(http::bhttp::field::origin) != headers.end()) {
    auto origin = http::usable_header(headers, "origin");
    if (!origin || !origin_allowed(*origin)) return GateDecision::RefuseBrowserOrigin;
  }
  if (!client_is_loopback && !network_access_allowed) return GateDecision::NetworkAccessOff;
  auto host = http::usable_header(headers, "host");
  if (!host) return client_is_loopback ? GateDecision::Pass : GateDecision::NeedPairingCode;
  // A loopback peer is not enough, since a local proxy or a web name resolving to this computer
  // also connects from loopback; a foreign Host therefore needs the code.
  return client_is_loopback && host_is_local(*host) ? GateDecision::Pass
                                                    : GateDecision::NeedPairingCode;
}

http::Response gate_rejection(std::uint16_t status, std::string_view reason, std::string_view message) {
  common::Json body = common::Json::object();
  body["jsonrpc"] = "2.0";
  body["error"] = common::Json::object();
  body["error"]["code"] = status == 429 ? -32029 : -32001;
  body["error"]["message"] = message;
  body["error"]["data"] = common::Json{{"reason", reason}};
  // The id is null because these refusals go out without the request body having been read.
  body["id"] = nullptr;
  return http::json_response(static_cast<http::bhttp::status>(status), body);
}

bool is_locked_out(const asio::ip::address& address) {
  const auto now = gate_now();
  auto& table = pairing_failures();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.entries.find(address);
  if (found == table.entries.end() || window_expired(found->second, now)) return false;
  // The tenth failure is still answered 401; the next request in the window that needs a code gets
  // 429.
  return found->second.failures >= kMaxFailures;
}

void record_failure(const asio::ip::address& address) {
  const auto now = gate_now();
  auto& table = pairing_failures();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.entries.size() >= kMaxFailureEntries && !table.entries.count(address))
    make_room(table.entries, now);
  // try_emplace leaves an existing entry as it is; if its window has run out, it starts over. Nine
  // failures and a tenth 61 s after the first thus leave a count of 1, not 10.
  auto [it, inserted] = table.entries.try_emplace(address, RateLimitEntry{now, 0});
  if (window_expired(it->second, now)) it->second = RateLimitEntry{now, 0};
  ++it->second.failures;
}

std::size_t failure_entry_count() {
  auto& table = pairing_failures();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.entries.size();
}

// Parts without "=" are passed over, and the first "=" splits: "a&k=x=y" gives "x=y" for k. The
// view points into the query and must not outlive it.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

asio::awaitable<http::Reply> require_pairing_code_for_lan(http::RequestContext& ctx, http::Handler next) {
  const auto& client = ctx.client();
  const bool loopback = http::is_loopback(client);
  const GateDecision decision = gate_decision(ctx.headers(), loopback, LAN_ACCESS_ALLOWED.load());

  if (decision == GateDecision::RefuseBrowserOrigin)
    co_return gate_rejection(403, "browser_origin_refused", kOriginRefused);
  if (decision == GateDecision::RefuseAmbiguousHost)
    co_return gate_rejection(400, "ambiguous_host", "Bad Request: the request names more than one Host.");

  if (decision == GateDecision::NetworkAccessOff) {
    // A body over the limit or one that failed to arrive becomes an empty string, so the notice is
    // still sent.
    http::BodyRead read = co_await ctx.read_body(kNoticeBodyLimit);
    std::string body = read.status == http::BodyStatus::Ok ? std::move(read.body) : std::string();
    co_return notice::mcp_reply(body, network_access_off_notice());
  }

  if (decision == GateDecision::NeedPairingCode) {
    if (client && is_locked_out(client->address()))
      co_return gate_rejection(429, "rate_limited", kRateLimited);
    // A usable header wins even when its code is wrong; the query is looked at only without one.
    std::string code;
    if (auto header = http::usable_header(ctx.headers(), kPairingCodeHeader))
      code = std::string(*header);
    else if (auto from_query = query_param(ctx.query(), kPairingCodeQueryKey))
      code = std::string(*from_query);
    if (!is_valid(code)) {
      if (client) record_failure(client->address());
      co_return gate_rejection(401, "missing_or_invalid_pairing_code", kCodeRefused);
    }
  }
  http::Reply reply = co_await pass_on(std::move(next), ctx);
  co_return reply;
}

http::Layer gate_layer() {
  return [](http::RequestContext& ctx, const http::Handler& next) {
    return require_pairing_code_for_lan(ctx, next);
  };
}

// Takes effect at the next reading. Windows already recorded keep the old clock's times and are
// then measured against the new one.
void set_gate_clock(GateClock clock) {
  std::lock_guard<std::mutex> lock(clock_slot().mutex);
  clock_slot().clock = std::move(clock);
}

}  // namespace mcp_server::pairing
