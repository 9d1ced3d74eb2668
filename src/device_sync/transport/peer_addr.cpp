/*
 * Turns text into checked socket addresses, relay URLs and device ids, and brings addresses into
 * forms that can be compared or counted. The parsers hand back either the value or an error text,
 * and both address parsers pass their port digits to one strict helper. Formatting puts brackets
 * around IPv6 hosts and the socket parser demands them, so formatted text reads back. The
 * functions work on their arguments alone and share no state.
 */
#include "device_sync/transport/peer_addr.hpp"

#include <algorithm>
#include <charconv>

#include "device_sync/identity.hpp"

namespace device_sync::transport {

namespace {

// Accepts one to five digits and nothing else: from_chars takes no sign or space for an unsigned
// value, and the end check refuses trailing characters. "080" gives 80, "65536" parses but fails
// the range check, and 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string format_socket_addr(const SocketAddr& addr) {
  const auto ip = addr.address();
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(addr.port());
  return ip.to_string() + ":" + std::to_string(addr.port());
}

common::Result<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return common::Err("invalid socket address syntax: " + std::string(text));
    // In "[::1]:443" the "]:" is found at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where "::1:443" could not be split
    // into host and port without guessing.
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
      return common::Err("invalid socket address syntax: " + std::string(text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return common::Err("invalid IP address: " + std::string(host));
  if ((text.front() == '[') != ip.is_v6()) return common::Err("invalid socket address syntax: " + std::string(text));
  const auto port_number = parse_port(port);
  if (!port_number) return common::Err("invalid port: " + std::string(port));
  return SocketAddr(ip, *port_number);
}

common::Result<RelayUrl, std::string> parse_relay_url(std::string_view text) {
  std::string_view rest;
  std::uint16_t default_port = 0;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
    default_port = 80;
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
    default_port = 443;
  } else {
    return common::Err(std::string("relay URL must start with http:// or https://"));
  }
  // With no path, query or fragment, find_first_of gives npos and substr keeps the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return common::Err(std::string("relay URL has no host"));
  RelayUrl url;
  url.text = std::string(text);
  url.port = default_port;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Err(std::string("relay URL has an unclosed IPv6 host"));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return common::Err(std::string("relay URL has a malformed host"));
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return common::Err(std::string("relay URL has no host"));
  for (char c : host)
    if (c == ' ' || c == '@' || static_cast<unsigned char>(c) < 0x21)
      return common::Err(std::string("relay URL has an invalid host"));
  // The second test catches "host:", where a colon with no digits is an error and does not fall
  // back to the default port.
  if (!port.empty() || authority.back() == ':') {
    const auto number = parse_port(port);
    if (!number) return common::Err("relay URL has an invalid port: " + std::string(port));
    url.port = *number;
  }
  url.host = std::string(host);
  return url;
}

common::Result<std::string, std::string> parse_device_id(std::string_view text) {
  if (text.size() != 64) return common::Err("expected 64 hex digits, got " + std::to_string(text.size()));
  if (!identity::is_device_id(text)) return common::Err(std::string("not lowercase hexadecimal"));
  return std::string(text);
}

void normalize_addresses(std::vector<SocketAddr>& addrs) {
  // unique drops only equal neighbours, so the sort must come first.
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

boost::asio::ip::address sender_block(const boost::asio::ip::address& addr) {
  if (!addr.is_v6()) return addr;
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  // Clears the low 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::, the same key for every
  // host in that /64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace device_sync::transport
