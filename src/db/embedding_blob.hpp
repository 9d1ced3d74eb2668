// The stored form of an embedding (the `embedding` column of a chunk row):
// the vector's values as little-endian IEEE-754 binary32, one after another,
// no header, so a blob is 4 * dimension bytes. Written by ingestion, read by
// the searches and the vector index; this header is the one definition.
// Pure functions, thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace db {

// The blob of a vector.
std::vector<std::uint8_t> embedding_blob(std::span<const float> vector);

// The vector of a blob; nothing for a blob under 4 bytes or whose length is
// not a multiple of 4. Every value comes back bit for bit (NaN payloads,
// signed zeros, subnormals).
std::optional<std::vector<float>> blob_to_f32_vec(std::span<const std::uint8_t> blob);

// The value whose 4 bytes start at `bytes`, for loops that decode a blob in
// place rather than into a vector of their own.
inline float decode_blob_float(const std::uint8_t* bytes) {
  std::uint32_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, bytes, 4);
  } else {
    bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  }
  return std::bit_cast<float>(bits);
}

}  // namespace db
