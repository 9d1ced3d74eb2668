#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Words are split at every kind of white space the text may hold: ASCII
// and Unicode spaces alike, and nowhere else (a byte that is not UTF-8 is
// part of a word).
TEST(SplitWhiteSpace, EveryKindOfSpaceSplitsAndNothingElse) {
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n\r\v\f", {}},
      {"one", {"one"}},
      {"  one two\tthree\nfour\r\nfive  ", {"one", "two", "three", "four", "five"}},
      {"no\u00a0break", {"no", "break"}},
      {"next\u0085line", {"next", "line"}},
      {"wide\u3000space and\u2003em\u202fnarrow", {"wide", "space", "and", "em", "narrow"}},
      {"line\u2028para\u2029end", {"line", "para", "end"}},
      {"café über\u00a0naïve", {"café", "über", "naïve"}},
      {"zero\u200bwidth", {"zero\u200bwidth"}},           // not white space
      {"bad\xff byte \xc3", {"bad\xff", "byte", "\xc3"}},  // invalid bytes stay in their words
      {"\x1f\x7f", {"\x1f\x7f"}},                           // control characters that are not space
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (std::string_view word : common::split_white_space(c.text)) got.emplace_back(word);
    EXPECT_EQ(got, c.words) << testing::PrintToString(c.text);
  }
}

}  // namespace
