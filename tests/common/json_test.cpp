// dump_compact writes its own text for speed; it must be the library's
// compact text byte for byte, whatever the value holds.
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

namespace {

using common::Json;

std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Pieces of strings: plain text, every escape, UTF-8 of each length, and
// byte sequences that are not UTF-8 (stray continuation, overlong form,
// surrogate, past U+10FFFF, cut short).
const std::vector<std::string> kPieces = {
    "plain", " ", "/", "\"", "\\", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf",
    "\x80", "\xc0\xaf", "\xc1\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xff", "\xfe",
    "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xc3"};

std::string random_text(std::mt19937& rng) {
  std::string text;
  const int pieces = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int k = 0; k < pieces; ++k) text += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
  return text;
}

double random_double(std::mt19937& rng) {
  static const double kSpecial[] = {0.0, -0.0, 1.0, -1.5, 0.1, 1e300, -1e-300, 4.9e-324, 1e21, 123456789.0,
                                    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max()};
  if (rng() % 2) return kSpecial[rng() % std::size(kSpecial)];
  const std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

Json random_value(std::mt19937& rng, int depth) {
  switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: {
      static const std::int64_t kInts[] = {0, -1, 9, 10, -10, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
      return rng() % 2 ? Json(kInts[rng() % std::size(kInts)]) : Json(static_cast<std::int64_t>(rng()) - (1 << 30));
    }
    case 3: return rng() % 2 ? Json(std::numeric_limits<std::uint64_t>::max()) : Json(static_cast<std::uint64_t>(rng()));
    case 4: return random_double(rng);
    case 5: return random_text(rng);
    case 6: {
      Json array = Json::array();
      const int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int k = 0; k < n; ++k) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      const int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int k = 0; k < n; ++k) object[random_text(rng)] = random_value(rng, depth + 1);
      return object;
    }
  }
}

TEST(DumpCompact, WritesTheLibrarysTextForRandomValues) {
  std::mt19937 rng(26);
  for (int n = 0; n < 5000; ++n) {
    const Json value = random_value(rng, 0);
    ASSERT_EQ(common::dump_compact(value), library_dump(value)) << "value " << n;
  }
}

TEST(DumpCompact, WritesTheLibrarysTextForEachPieceAlone) {
  for (const std::string& piece : kPieces) {
    for (const std::string& text : {piece, "a" + piece, piece + "z", piece + piece}) {
      const Json value = Json::object({{text, Json::array({text, 1.25})}});
      EXPECT_EQ(common::dump_compact(value), library_dump(value)) << testing::PrintToString(text);
    }
  }
  // Plain text is passed over eight bytes at a time: each piece at every
  // place of such a step, in runs of plain text of every length around it.
  for (const std::string& piece : kPieces)
    for (std::size_t before = 0; before < 17; ++before)
      for (std::size_t after : {0, 3, 7, 8, 9, 16}) {
        const Json value(std::string(before, 'a') + piece + std::string(after, '~'));
        ASSERT_EQ(common::dump_compact(value), library_dump(value)) << testing::PrintToString(value.get<std::string>());
      }
  const Json binary = Json::binary({1, 2, 3});
  EXPECT_EQ(common::dump_compact(binary), library_dump(binary));
}

}  // namespace
