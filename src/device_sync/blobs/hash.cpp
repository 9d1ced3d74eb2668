#include "device_sync/blobs/hash.hpp"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "common/hex.hpp"
#include "device_sync/blobs/file_io.hpp"

namespace device_sync::blobs {

namespace {

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

common::Result<Hash, std::string> parse_base32(std::string_view text) {
  Hash h;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto pos = kBase32.find(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (pos == std::string_view::npos)
      return common::Err("invalid character '" + std::string(1, c) + "' at position " + std::to_string(i));
    acc = (acc << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      h.bytes[out++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  // 52 characters carry 260 bits: the last 4 must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return common::Err(std::string("non-zero trailing bits in base-32 hash"));
  return h;
}

}  // namespace

std::string Hash::to_hex() const { return common::hex_encode(bytes.data(), bytes.size()); }

common::Result<Hash, std::string> parse_hash(std::string_view text) {
  if (text.size() == 64) {
    auto raw = common::hex_decode(text);
    if (!raw) return common::Err(std::string("not a hash: invalid hex digits"));
    Hash h;
    std::memcpy(h.bytes.data(), raw->data(), 32);
    return h;
  }
  if (text.size() == 52) return parse_base32(text);
  return common::Err("not a hash: expected 64 hex or 52 base-32 characters, got " + std::to_string(text.size()));
}

Hasher::Hasher() { blake3_hasher_init(&state_); }

void Hasher::update(const void* data, std::size_t size) { blake3_hasher_update(&state_, data, size); }

Hash Hasher::finalize() const {
  Hash h;
  blake3_hasher_finalize(&state_, h.bytes.data(), h.bytes.size());
  return h;
}

Hash hash_bytes(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

common::Result<Hash, std::string> hash_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Err(errno_text());
  Hasher hasher;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = read_some(fd.get(), buf.data(), buf.size());
    if (!n) return common::Err(n.error());
    if (*n == 0) return hasher.finalize();
    hasher.update(buf.data(), *n);
  }
}

}  // namespace device_sync::blobs
