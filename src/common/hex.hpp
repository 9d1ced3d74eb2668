// Hexadecimal text and the secure random source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Lower-case hex, two characters per byte, high nibble first.
std::string hex_encode(const void* data, std::size_t size);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(bytes.data(), bytes.size()); }
inline std::string hex_encode(const std::vector<std::uint8_t>& bytes) {
  return hex_encode(bytes.data(), bytes.size());
}

// Accepts either case; no value for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// True when every character is 0-9, a-f or A-F (and the text is not empty).
bool is_hex(std::string_view text);

// Bytes from the operating system's cryptographically secure source.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace common
