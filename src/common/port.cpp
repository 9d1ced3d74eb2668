/*
 * Strips one optional plus sign, requires digits alone, then leaves conversion and the range check
 * to std::from_chars.
 */
#include "common/port.hpp"

#include <charconv>
#include <system_error>

namespace common {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // above 65535
  return port;
}

}  // namespace common
