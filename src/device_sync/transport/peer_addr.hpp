// A peer's dialable address (device id, optional relay URL, direct socket
// addresses kept sorted and unique) and the text forms of its parts:
// socket addresses as "ip:port" / "[ipv6]:port", relay URLs as
// "http://host:port/" (any http or https URL with a host).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace device_sync::transport {

using SocketAddr = boost::asio::ip::udp::endpoint;

struct RelayUrl {
  std::string text;  // as given, the form that is stored and shown
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const RelayUrl& other) const { return text == other.text; }
};

struct PeerAddr {
  std::string device_id;
  std::optional<RelayUrl> relay_url;
  std::vector<SocketAddr> direct;  // ascending, no duplicates
};

std::string format_socket_addr(const SocketAddr& addr);
common::Result<SocketAddr, std::string> parse_socket_addr(std::string_view text);
common::Result<RelayUrl, std::string> parse_relay_url(std::string_view text);
// Checks the 64 lowercase hex digits of a device id.
common::Result<std::string, std::string> parse_device_id(std::string_view text);

// The block of addresses one sender is taken to hold, for caps per sender:
// an IPv4 address itself (also when written as IPv4-mapped IPv6), and for
// IPv6 its /64, the smallest block a site is given.
boost::asio::ip::address sender_block(const boost::asio::ip::address& addr);

// Sorts and removes duplicates in place.
void normalize_addresses(std::vector<SocketAddr>& addrs);

}  // namespace device_sync::transport
