// Content hashes of the blob store: BLAKE3 of a blob's bytes, 32 bytes.
// The text form is 64 lowercase hex digits; parse_hash also takes the
// 52-character base-32 form (RFC 4648 alphabet, lowercase, no padding) that
// other stores print.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "blake3.h"
#include "common/result.hpp"

namespace device_sync::blobs {

struct Hash {
  std::array<std::uint8_t, 32> bytes{};
  std::string to_hex() const;
  bool operator==(const Hash& other) const { return bytes == other.bytes; }
  bool operator<(const Hash& other) const { return bytes < other.bytes; }
};

common::Result<Hash, std::string> parse_hash(std::string_view text);

// Incremental BLAKE3.
class Hasher {
 public:
  Hasher();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Hash finalize() const;

 private:
  blake3_hasher state_;
};

Hash hash_bytes(std::string_view bytes);
// Reads the file in 65,536-byte pieces; the error is the OS error's text.
common::Result<Hash, std::string> hash_file(const std::filesystem::path& path);

}  // namespace device_sync::blobs
