/*
 * Checks that float vectors turn into little-endian bytes, four per float, and come back with the
 * same bits.
 */
#include "db/embedding_blob.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace {

// Compares bytes because == on floats would fail for a NaN against itself and would accept 0.0 for
// -0.0.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(EmbeddingBlob, IsLittleEndianVectorThatReadsBack) {
  std::vector<float> v = {1.0f, -2.5f};
  auto blob = db::embedding_blob(v);
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0x20, 0xc0}));
  EXPECT_EQ(db::blob_to_f32_vec(blob).value(), v);
}

TEST(BlobToF32Vec, ReadsLittleEndianFloatsOfWholeLengthsOnly) {
  // An empty blob is refused as well, although 0 is a multiple of 4; 1537 is one byte more than a
  // full 384-float vector.
  for (std::size_t n : {0u, 1u, 3u, 5u, 1537u}) {
    std::vector<std::uint8_t> blob(n, 0x41);
    EXPECT_FALSE(db::blob_to_f32_vec(blob)) << n;
  }
  auto one = db::blob_to_f32_vec(std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<float>{1.0f});

  // A stored vector comes back bit for bit, odd values included.
  std::vector<float> values(384);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 384.0f - 0.5f;
  values[0] = -0.0f;
  values[1] = std::bit_cast<float>(0x7FC00123u);  // a NaN with a payload
  values[2] = std::bit_cast<float>(0x00000001u);  // the smallest subnormal
  values[3] = std::numeric_limits<float>::infinity();
  std::vector<std::uint8_t> blob;
  for (float f : values) {
    auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting takes the lowest byte first on any host, so the expected bytes do not depend on the
    // machine's own byte order.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  ASSERT_EQ(blob.size(), 1536u);
  EXPECT_EQ(db::embedding_blob(values), blob);
  auto back = db::blob_to_f32_vec(blob);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 384u);
  EXPECT_TRUE(bit_equal(*back, values));
}

}  // namespace
