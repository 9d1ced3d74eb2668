#include "db/embedding_blob.hpp"

namespace db {

std::vector<std::uint8_t> embedding_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out;
  out.reserve(vector.size() * 4);
  for (float f : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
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
