/*
 * Converts bytes to hex text and back, with one digit reader shared by decoding and checking, and
 * draws random bytes from OpenSSL, throwing when that fails.
 */
#include "common/hex.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace common {

std::string hex_encode(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // An even length keeps index 2 * i + 1 inside the text; empty text decodes to an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    // Tested before the merge, where -1 would blend into a byte; "7f" gives 7 << 4 | 15 = 127.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_hex(std::string_view text) {
  // The loop alone would accept empty text; odd lengths pass here, though hex_decode refuses them.
  if (text.empty()) return false;
  for (char c : text)
    if (nibble(c) < 0) return false;
  return true;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  // A count of zero skips the generator and returns this empty.
  std::vector<std::uint8_t> out(count);
  // A failing system random source leaves nothing safe to do.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random source unavailable");
  return out;
}

}  // namespace common
