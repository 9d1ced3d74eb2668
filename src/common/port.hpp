// Port numbers given as text (environment variables, settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// A decimal port 0..65535 with at most one leading "+"; nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace common
