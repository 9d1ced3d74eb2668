// The pairing code, the stored address hints and the pairing window.
//
// Code: "<device id> [relay URL] <secret> [socket addr ...]", one space
// between fields; a reader splits on any whitespace. The relay URL is there
// only when the device has a relay; a code without one must name at least
// one address. The secret is 32
// lowercase hex digits (16 random bytes) drawn when the window opens; the
// initiator proves it over the pairing stream, so knowing a device's id (which
// every peer sees) is not enough to pair with it.
// Hints: relay URL text, and a compact JSON array of socket addresses, the
// one last reached first (a dial tries it first); either part may be
// absent, never "[]".
// Window: open for 300 s after open_pairing_window and until one device has
// paired through it. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "device_sync/transport/peer_addr.hpp"

namespace device_sync::pairing {

inline constexpr std::chrono::seconds kPairingWindow{300};
inline constexpr std::size_t kSecretHexDigits = 32;

struct PairingCode {
  transport::PeerAddr peer;  // a relay URL, addresses, or both
  std::string secret;        // 32 lowercase hex digits
};

std::string format_pairing_code(const std::string& device_id, const std::optional<std::string>& relay_url,
                                const std::string& secret, const std::vector<transport::SocketAddr>& addrs);
common::Result<PairingCode, std::string> parse_pairing_code(std::string_view code);

struct AddressHints {
  std::optional<std::string> relay_part;
  std::optional<std::string> address_part;
};
AddressHints format_address_hints(const std::optional<std::string>& relay_url,
                                  const std::vector<transport::SocketAddr>& addrs);
common::Result<transport::PeerAddr, std::string> parse_address_hints(const std::string& device_id,
                                                                     const std::optional<std::string>& relay_part,
                                                                     const std::optional<std::string>& address_part);

// Opens (or restarts) the window with a new one-time secret and returns it.
std::string open_pairing_window();
bool pairing_window_open();
// Uses the window up when `secret` is its secret and it is open: true once.
bool consume_pairing_window(std::string_view secret);

// For tests: the window as if it had been opened `age` ago with `secret`.
void set_pairing_window_for_test(std::chrono::steady_clock::duration age, std::string secret);
void clear_pairing_window_for_test();

}  // namespace device_sync::pairing
