#include "db/text_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/text.hpp"

namespace {

// Every answer against the plain one (find in the lower-cased copy), on
// texts of a small alphabet so that near-matches are common, at every length
// round the 16-byte steps and with the match at every place in them.
TEST(TextSearch, AnswersAsAFindInTheLowerCasedCopyWould) {
  std::mt19937 rng(11);
  const std::string ascii_letters = "abAB-z";
  const std::string needle_letters = "abB-";
  std::uniform_int_distribution<int> length(0, 70), word_length(0, 6);
  for (int round = 0; round < 20000; ++round) {
    std::string text, word;
    const int n = length(rng), m = word_length(rng);
    for (int i = 0; i < n; ++i) text += ascii_letters[rng() % ascii_letters.size()];
    for (int i = 0; i < m; ++i) word += needle_letters[rng() % needle_letters.size()];
    const std::string lowered = common::to_lower(text);
    ASSERT_TRUE(db::is_ascii_text(text));
    EXPECT_EQ(db::text_contains(text, word), text.find(word) != std::string::npos) << text << " / " << word;
    EXPECT_EQ(db::ascii_lowered_contains(text, word), lowered.find(word) != std::string::npos)
        << text << " / " << word;
  }
}

TEST(TextSearch, EdgesOfTheTextAndOfAscii) {
  struct Case {
    std::string text, word;
    bool found, found_lowered;
  } cases[] = {
      {"", "", true, true},
      {"abc", "", true, true},
      {"", "a", false, false},
      {"ab", "abc", false, false},
      {std::string(40, 'x') + "NEEDLE", "needle", false, true},   // at the very end
      {"NEEDLE" + std::string(40, 'x'), "needle", false, true},   // at the very start
      {std::string(15, 'x') + "Needle" + std::string(15, 'x'), "Needle", true, false},  // upper case in the word
      {"[\\]^_`@{", "@", true, true},  // the bytes next to the letters stay as they are
      {"AZ", "az", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::text_contains(c.text, c.word), c.found) << c.text << " / " << c.word;
    EXPECT_EQ(db::ascii_lowered_contains(c.text, c.word), c.found_lowered) << c.text << " / " << c.word;
  }
  EXPECT_TRUE(db::is_ascii_text(std::string(33, 'a')));
  EXPECT_FALSE(db::is_ascii_text(std::string(20, 'a') + "\xC3\xA9"));        // past the first block
  EXPECT_FALSE(db::is_ascii_text(std::string(32, 'a') + "\xC3\xA9" + "a"));  // in the tail
  EXPECT_FALSE(db::is_ascii_text("\xE2\x84\xAA"));  // the Kelvin sign, which lower-cases to an ASCII k
}

}  // namespace
