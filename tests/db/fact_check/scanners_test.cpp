// The citation readers and the line scanners of the claim checker.
#include "db/fact_check/scanners.hpp"

#include <gtest/gtest.h>

#include "db/fact_check/patterns.hpp"

namespace {

using db::fact_check::CheckedFact;
using db::fact_check::TextSet;
namespace fc = db::fact_check;

// The parser lowercases ids and reads an optional @V suffix as a number, so "fact-AB12@V3" gives
// id "fact-ab12", version 3 and ref "fact-ab12@v3". Without a suffix the version stays unset and
// ref() is the bare id.
TEST(CitationComments, ReferencesVersionsAndTheNoFactMarker) {
  auto parsed = fc::parse_comment(" fact-AB12@V3, fact-cd34 ");
  ASSERT_EQ(parsed.citations.size(), 2u);
  EXPECT_EQ(parsed.citations[0].id, "fact-ab12");
  EXPECT_EQ(parsed.citations[0].version, 3);
  EXPECT_EQ(parsed.citations[0].ref(), "fact-ab12@v3");
  EXPECT_EQ(parsed.citations[1].ref(), "fact-cd34");
  EXPECT_FALSE(parsed.citations[1].version);
  EXPECT_FALSE(parsed.needs_no_fact);

  // A version too long for 64 bits is no version.
  auto huge = fc::parse_comment("fact-ab12@v1234567890123456789012345");
  // The id survives when its version can't be stored; ref() then drops the suffix as if none had
  // been written.
  EXPECT_EQ(huge.citations.at(0).ref(), "fact-ab12");

  struct Case {
    const char* text;
    TextSet refs;
    bool marker;
  };
  const Case cases[] = {
      {"x <!-- FACTS: fact-AB12@V3, fact-cd34 --> y", {"fact-ab12@v3", "fact-cd34"}, false},
      {"<!-- facts: none -->", {}, true},
      {"<!--fact:N/A-->", {}, true},
      {"<!-- fact:  None  -->", {}, true},
      {"<!-- facts: none, fact-ab12 -->", {"fact-ab12"}, false},
      {"<!-- fact -->", {}, false},
      {"<!-- factsheet: fact-ab12 -->", {}, false},
      {"<!-- facts\n: fact-a1\n-->", {"fact-a1"}, false},
      {"<!-- fact: fact-a1 --> and <!-- fact: fact-b2 -->", {"fact-a1", "fact-b2"}, false},
      {"<!-- fact: fact-a1@v2 --> <!-- fact: fact-a1 -->", {"fact-a1", "fact-a1@v2"}, false},
      // An opener without a header before a real comment.
      {"<!-- note --> <!-- facts: fact-c3 -->", {"fact-c3"}, false},
  };
  // cited_refs and the marker are checked apart, as a comment can give neither. "none" and "N/A"
  // count when they stand alone: "none, fact-ab12" yields the ref and no marker. A ref with a
  // version and the same id without one stay two entries.
  for (const Case& c : cases) {
    EXPECT_EQ(fc::cited_refs(c.text), c.refs) << c.text;
    // A text may hold several comments, so the marker is gathered over all the matches.
    bool marker = false;
    for (const auto& m : fc::comment_matches(c.text)) marker = marker || fc::parse_comment(m.body).needs_no_fact;
    EXPECT_EQ(marker, c.marker) << c.text;
  }
  // Ids leave out the version and ignore case, so two different refs to one fact fold into one
  // entry.
  EXPECT_EQ(fc::cited_ids("<!-- fact: fact-A1@v2 --> <!-- fact: fact-a1 -->"), TextSet{"fact-a1"});
}

TEST(CitationComments, UnclosedOpenersAreScannedOnceNotOncePerOpener) {
  // A megabyte of openers that never close: no match, found by one pass (a
  // backtracking search would retry every opener to the end of the text).
  std::string text;
  while (text.size() < 1000000) text += "<!-- facts: fact-ab ";
  EXPECT_TRUE(fc::comment_matches(text).empty());
  EXPECT_FALSE(fc::has_citation_comment(text));
  EXPECT_TRUE(fc::cited_ids(text).empty());
  // One closer at the very end completes a single match, however many openers stand before it.
  text += "-->";
  EXPECT_EQ(fc::comment_matches(text).size(), 1u);
}

TEST(LineScanners, NumbersDatesAndWords) {
  // Commas between digits are dropped as thousands separators, which is why "2019,2020" is
  // expected as 20192020 and not as two years.
  EXPECT_EQ(fc::numbers_in("Raised $1,250,000 (up 12.5%) in 2019,2020"), (TextSet{"12.5", "1250000", "20192020"}));
  // Decimals keep their zeros (3.50), a hyphen separates two numbers, and "1.2.3" splits into 1.2
  // and 3.
  EXPECT_EQ(fc::numbers_in("1,200 and 3.50 and 45% and 2019-2021 and 1.2.3"),
            (TextSet{"1.2", "1200", "2019", "2021", "3", "3.50", "45"}));
  // A day between month and year is skipped, so "may 5, 2020" gives the same entry as "May 2020".
  // Months shrink to three letters, and a year without a month gives nothing.
  EXPECT_EQ(fc::month_years_in("May 2020 and may 5, 2020 and Dec. 31st 2019"), (TextSet{"dec 2019", "may 2020"}));
  EXPECT_EQ(fc::month_years_in("Sept 5th, 2020; JUNE 2021; june 12 2021; Mar. 2020; in 2020"),
            (TextSet{"jun 2021", "mar 2020", "sep 2020"}));
  // The result begins and ends with a space, so a search for a word wrapped in spaces also matches
  // at either end of a line.
  EXPECT_EQ(fc::normalize_words(""), " ");
  EXPECT_EQ(fc::normalize_words("C++ & Go"), " c go ");
  EXPECT_EQ(fc::normalize_words("Sr. Software-Engineer!"), " sr software engineer ");
  EXPECT_EQ(fc::normalize_words("Ärztin ÜBER"), " ärztin über ");
}

TEST(LineScanners, StringFieldsPickListedKeysHoldingLetters) {
  // One field passes. 5 is no string, "--" holds no letter and "team" is not a listed key. The key
  // matches without regard to case but comes back as written, while the value is trimmed.
  const common::Json fields = {{"Job_Title", "  Staff Engineer "}, {"title", 5}, {"role", "--"}, {"team", "Core"}};
  auto picked = fc::string_fields(fields, fc::title_field_keys());
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].first, "Job_Title");
  EXPECT_EQ(picked[0].second, "Staff Engineer");
}

TEST(LineScanners, SeniorityAddedToEveryOccurrenceOfATitleIsInflation) {
  CheckedFact fact;
  fact.fields = {{"title", "Engineer"}};
  const std::vector<const CheckedFact*> facts = {&fact};
  struct Case {
    const char* line;
    const char* word;  // nullptr: no finding
  };
  // In the third line the first "Engineer" stands without a seniority word, and that one plain use
  // is enough to clear the title.
  const Case cases[] = {
      {"Senior Engineer at Acme", "senior"},
      {"Sr. Engineer at Acme", "sr"},
      {"Engineer, then Senior Engineer", nullptr},
      {"Engineering lead", nullptr},
      {"Engineer at Acme", nullptr},
  };
  for (const Case& c : cases) {
    auto found = fc::inflated_titles(fc::normalize_words(c.line), facts);
    if (!c.word) {
      EXPECT_TRUE(found.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.line;
    EXPECT_EQ(found[0].first, "title_inflation");
    // The title is quoted as the fact spells it, the added word as it stands in the normalised
    // line, hence "senior Engineer".
    EXPECT_EQ(found[0].second, std::string("The title 'Engineer' appears here as '") + c.word +
                                   " Engineer', which adds a seniority word the fact doesn't state.");
  }
  CheckedFact numeric;
  // Neither value can serve as a title: 42 is a number and "..." has no letters. So "Senior 42"
  // raises nothing, although 42 follows a seniority word.
  numeric.fields = {{"title", 42}, {"role", "..."}};
  EXPECT_TRUE(fc::inflated_titles(fc::normalize_words("Senior 42"), {&numeric}).empty());
}

}  // namespace
