/*
 * Converts embeddings between float vectors and stored bytes, with one bulk copy for encoding on
 * little-endian machines and bit shifts elsewhere.
 */
#include "db/embedding_blob.hpp"

#include <bit>
#include <cstring>

namespace db {

std::vector<std::uint8_t> embedding_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  // On a little-endian machine the floats already lie in the blob's order.
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
    return out;
  }
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    // Lowest byte first: 1.0f, bits 0x3F800000, becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::optional<std::vector<float>> blob_to_f32_vec(std::span<const std::uint8_t> blob) {
  if (blob.size() < 4 || blob.size() % 4 != 0) return std::nullopt;
  std::vector<float> v(blob.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = decode_blob_float(blob.data() + 4 * i);
  return v;
}

}  // namespace db
