#include "common/time_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace {

using namespace std::chrono;

common::TimePoint at(std::int64_t secs, std::int64_t nanos) {
  return common::TimePoint(seconds(secs) + nanoseconds(nanos));
}

TEST(TimeFormat, UtcFormsAndFractions) {
  // 2026-12-19T04:46:17 UTC
  const std::int64_t t = 1797655577;
  EXPECT_EQ(common::utc_millis_z(at(t, 123456789)), "2026-12-19T04:46:17.123Z");
  EXPECT_EQ(common::utc_millis_z(at(t, 0)), "2026-12-19T04:46:17.000Z");
  EXPECT_EQ(common::utc_zero_offset(at(t, 0)), "2026-12-19T04:46:17+00:00");
  EXPECT_EQ(common::utc_zero_offset(at(t, 120000000)), "2026-12-19T04:46:17.120+00:00");
  EXPECT_EQ(common::utc_zero_offset(at(t, 123456000)), "2026-12-19T04:46:17.123456+00:00");
  EXPECT_EQ(common::utc_zero_offset(at(t, 123456789)), "2026-12-19T04:46:17.123456789+00:00");
}

TEST(TimeFormat, ParsesWhatItWritesAndOffsets) {
  auto tp = at(1797655577, 123456000);
  EXPECT_EQ(common::parse_rfc3339(common::utc_zero_offset(tp)), tp);
  EXPECT_EQ(common::parse_rfc3339(common::local_offset(tp)), tp);
  EXPECT_EQ(common::parse_rfc3339("2026-12-19T06:46:17.123456+02:00"), tp);
  EXPECT_FALSE(common::parse_rfc3339("2026-12-19 04:46"));
  EXPECT_FALSE(common::parse_rfc3339("2026-12-19T04:46:17"));  // no offset
}

TEST(TimeFormat, LocalCompactShape) {
  std::string s = common::local_compact_now();
  ASSERT_EQ(s.size(), 15u);
  EXPECT_EQ(s[8], '-');
}

TEST(Text, CaseMappingTrimAndLossyUtf8) {
  EXPECT_EQ(common::to_upper("straße"), "STRASSE");
  EXPECT_EQ(common::to_lower("ÀÉÎ Straße"), "àéî straße");
  EXPECT_EQ(common::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(common::trim("\u00a0 hi \t\n"), "hi");
  EXPECT_EQ(common::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(common::char_count("héllo"), 5u);
  // A replacement holding the needle is not rescanned; an empty needle changes nothing.
  EXPECT_EQ(common::replace_every("{x}-{x}", "{x}", "{x}{x}"), "{x}{x}-{x}{x}");
  EXPECT_EQ(common::replace_every("aaa", "aa", ""), "a");
  EXPECT_EQ(common::replace_every("abc", "", "z"), "abc");
}

// Every ASCII byte, at every offset from a non-ASCII letter, folds as
// it does alone (runs of ASCII are folded several bytes at a time).
TEST(Text, LowerCaseOfEveryAsciiByteAtEveryOffset) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t before = 0; before < 20; ++before)
    for (std::size_t after = 0; after < 20; after += 3)
      for (int first = 0; first < 128; first += 5) {
        std::string text, expected;
        for (std::size_t i = 0; i < before + after; ++i) {
          if (i == before) {
            text += "\u00c9";  // É
            expected += "\u00e9";
          }
          const char c = static_cast<char>((first + static_cast<int>(i) * 7) % 128);
          text += c;
          expected += fold(c);
        }
        ASSERT_EQ(common::to_lower(text), expected) << before << " " << after << " " << first;
      }
}

// Counting and cutting take runs of ASCII several bytes at a time: across
// every length of run and every kind of byte after it, they agree with a
// walk of one sequence at a time (a lone invalid byte counts one).
TEST(Text, CountsAndCutsOfMixedTextAgreeWithAWalkOfOneSequenceAtATime) {
  const std::vector<std::pair<std::string, bool>> others = {
      {"\u00e9", true}, {"\u20ac", true}, {"\U0001F600", true}, {"\xff", false}, {"\x80", false}};
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    bool valid = true;
    std::size_t first_high = std::string::npos;
    const int pieces = static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) {
      const std::size_t run = rng() % 20;
      for (std::size_t i = 0; i < run; ++i) text += static_cast<char>(rng() % 128);
      const auto& [piece, piece_valid] = others[rng() % others.size()];
      if (first_high == std::string::npos) first_high = text.size();
      text += piece;
      valid = valid && piece_valid;
    }
    for (std::size_t i = rng() % 20; i > 0; --i) text += static_cast<char>(rng() % 128);
    std::vector<std::size_t> ends = {0};  // byte offset after each character
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t len = common::utf8_sequence_length(text, pos);
      pos += len ? len : 1;
      ends.push_back(pos);
    }
    ASSERT_EQ(common::char_count(text), ends.size() - 1) << round;
    ASSERT_EQ(common::is_valid_utf8(text), valid) << round;
    ASSERT_EQ(common::ascii_prefix_length(text), std::min(first_high, text.size())) << round;
    for (std::size_t k = 0; k <= ends.size(); ++k)
      ASSERT_EQ(common::first_chars(text, k).size(), ends[std::min(k, ends.size() - 1)]) << round << " " << k;
  }
}

TEST(Ids, UuidAndHex) {
  std::string v4 = common::uuid_v4();
  EXPECT_EQ(v4.size(), 36u);
  EXPECT_EQ(v4[14], '4');
  EXPECT_NE(v4, common::uuid_v4());
  // RFC 4122 example value for the DNS namespace and "python.org".
  EXPECT_EQ(common::uuid_v5(common::kUuidNamespaceDns, "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(common::hex_encode(std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(common::hex_decode("01AB").value(), (std::vector<std::uint8_t>{0x01, 0xab}));
  EXPECT_FALSE(common::hex_decode("0g"));
  EXPECT_EQ(common::random_bytes(32).size(), 32u);
}

// Before, a time outside the nanosecond clock's span wrapped around to an
// unrelated one.
TEST(TimeFormat, TimesOutsideTheClocksSpanHaveNoValue) {
  for (const char* text : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(common::parse_rfc3339(text).has_value()) << text;
  for (const char* text : {"1678-01-01T00:00:00Z", "2262-01-01T00:00:00Z"})
    EXPECT_TRUE(common::parse_rfc3339(text).has_value()) << text;
}

}  // namespace
