/*
 * Converts pairing codes and stored address hints to and from text, and holds the process's single
 * pairing window. A code is strict, as a person is there to correct it: one bad field fails the
 * whole parse. Stored addresses are read leniently, skipping entries that do not parse. The window
 * functions share one static Window and take its mutex for their whole check or change;
 * open_pairing_window must have run before consume_pairing_window can succeed.
 */
#include "device_sync/pairing_code.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "common/hex.hpp"
#include "common/json.hpp"

namespace device_sync::pairing {

namespace {

// The pieces are views into `text` and are valid just as long as its buffer is. Runs of
// whitespace, also leading and trailing, give no empty pieces, so a code pasted with line breaks
// still parses.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
  }
  return pieces;
}

// The mutex guards the other three fields. An absent opened_at means no window was opened; `used`
// closes it early, once a device has paired.
struct Window {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> opened_at;
  std::string secret;
  bool used = false;
};

Window& window() {
  static Window w;
  return w;
}

// The caller must hold w.mutex. Elapsed time is cut to whole seconds: 299.9 s counts as 299 and is
// open, 300.0 s is closed. The steady clock keeps changes to the system time from stretching or
// shortening the window.
bool open_locked(const Window& w) {
  if (!w.opened_at || w.used) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *w.opened_at);
  return elapsed < kPairingWindow;
}

}  // namespace

std::string format_pairing_code(const std::string& device_id, const std::optional<std::string>& relay_url,
                                const std::string& secret, const std::vector<transport::SocketAddr>& addrs) {
  // Without addresses the code ends in a space, which split_whitespace drops on reading.
  std::string code = device_id + " " + (relay_url ? *relay_url + " " : std::string()) + secret + " ";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) code += " ";
    code += transport::format_socket_addr(addrs[i]);
  }
  return code;
}

common::Result<PairingCode, std::string> parse_pairing_code(std::string_view text) {
  const auto pieces = split_whitespace(text);
  if (pieces.empty()) return common::Err(std::string("pairing code missing device id"));
  auto id = transport::parse_device_id(pieces[0]);
  if (!id) return common::Err("invalid device id in pairing code: " + id.error());
  // Uppercase digits are refused, matching the lowercase secret that the window is compared with
  // byte for byte.
  const auto is_secret = [](std::string_view piece) {
    bool ok = piece.size() == kSecretHexDigits;
    for (char c : piece) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    return ok;
  };
  if (pieces.size() < 2) return common::Err(std::string("pairing code missing secret"));
  PairingCode code;
  code.peer.device_id = *id;
  // The relay field is there only when the device has one: a secret is 32
  // hex digits, never a URL.
  std::size_t next = 1;
  // For "ID SECRET ADDR" the second piece is a secret and next stays 1; for "ID RELAY SECRET ADDR"
  // it is not, so it is parsed as a relay and next becomes 2. A mistyped secret in a code without
  // a relay is therefore tried as a URL.
  if (!is_secret(pieces[1])) {
    auto relay = transport::parse_relay_url(pieces[1]);
    if (!relay) return common::Err("invalid relay url in pairing code: " + relay.error());
    code.peer.relay_url = *relay;
    next = 2;
  }
  // Catches a code that stops after its relay: two pieces with next at 2.
  if (pieces.size() <= next) return common::Err(std::string("pairing code missing secret"));
  const std::string_view secret = pieces[next];
  if (!is_secret(secret))
    return common::Err(std::string("invalid secret in pairing code: expected 32 lowercase hex digits"));
  code.secret = std::string(secret);
  for (std::size_t i = next + 1; i < pieces.size(); ++i) {
    auto addr = transport::parse_socket_addr(pieces[i]);
    if (!addr) return common::Err("invalid address in pairing code: " + addr.error());
    code.peer.direct.push_back(*addr);
  }
  transport::normalize_addresses(code.peer.direct);
  if (!code.peer.relay_url && code.peer.direct.empty())
    return common::Err(std::string("pairing code has neither a relay nor an address to reach the device"));
  return code;
}

AddressHints format_address_hints(const std::optional<std::string>& relay_url,
                                  const std::vector<transport::SocketAddr>& addrs) {
  AddressHints hints;
  hints.relay_part = relay_url;
  // An empty list leaves address_part absent instead of storing "[]".
  if (!addrs.empty()) {
    common::Json list = common::Json::array();
    for (const auto& addr : addrs) list.push_back(transport::format_socket_addr(addr));
    hints.address_part = list.dump();
  }
  return hints;
}

// The inverse of format_address_hints. A stored relay that does not parse fails the call, while a
// malformed address list is passed over; with no relay and no usable address left, the result is
// the error below.
common::Result<transport::PeerAddr, std::string> parse_address_hints(const std::string& device_id,
                                                                     const std::optional<std::string>& relay_part,
                                                                     const std::optional<std::string>& address_part) {
  transport::PeerAddr peer;
  peer.device_id = device_id;
  if (relay_part) {
    auto relay = transport::parse_relay_url(*relay_part);
    if (!relay) return common::Err("stored relay url is invalid: " + relay.error());
    peer.relay_url = *relay;
  }
  if (address_part) {
    const auto parsed = common::Json::parse(*address_part, nullptr, false);
    if (parsed.is_array())
      for (const auto& item : parsed)
        if (item.is_string())
          if (auto addr = transport::parse_socket_addr(item.get<std::string>()))
            // Stored order counts (the address last reached first); repeats go.
            if (std::find(peer.direct.begin(), peer.direct.end(), *addr) == peer.direct.end())
              peer.direct.push_back(*addr);
  }
  if (!peer.relay_url && peer.direct.empty())
    return common::Err(std::string(
        "no address on record for this device yet -- it needs to successfully reconnect at least once (e.g. "
        "re-pairing) before it can be reached for sync"));
  return peer;
}

// Sixteen random bytes become 32 hex digits. Calling it again restarts the 300 seconds and
// replaces the secret, so the code shown before stops working.
std::string open_pairing_window() {
  const auto bytes = common::random_bytes(kSecretHexDigits / 2);
  std::string secret = common::hex_encode(bytes);
  Window& w = window();
  std::lock_guard lock(w.mutex);
  w.opened_at = std::chrono::steady_clock::now();
  w.secret = secret;
  w.used = false;
  return secret;
}

bool pairing_window_open() {
  Window& w = window();
  std::lock_guard lock(w.mutex);
  return open_locked(w);
}

bool consume_pairing_window(std::string_view secret) {
  Window& w = window();
  std::lock_guard lock(w.mutex);
  // The length test must precede the comparison, which reads secret.size() bytes from both
  // buffers.
  if (!open_locked(w) || secret.size() != w.secret.size()) return false;
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guess was right. A wrong secret leaves the window open.
  if (sodium_memcmp(secret.data(), w.secret.data(), secret.size()) != 0) return false;
  // Set under the same lock as the check, so of two devices arriving together with the right
  // secret just one gets true.
  w.used = true;
  return true;
}

// An age of 300 s or more gives an expired window without waiting for it.
void set_pairing_window_for_test(std::chrono::steady_clock::duration age, std::string secret) {
  Window& w = window();
  std::lock_guard lock(w.mutex);
  w.opened_at = std::chrono::steady_clock::now() - age;
  w.secret = std::move(secret);
  w.used = false;
}

void clear_pairing_window_for_test() {
  Window& w = window();
  std::lock_guard lock(w.mutex);
  w.opened_at.reset();
  w.secret.clear();
  w.used = false;
}

}  // namespace device_sync::pairing
