// The whole-phrase step on a query of common short words (all left out of
// the tokens): most rows hold each word, few the phrase. It must answer as
// the scan of every row does, parts of words at the phrase's two ends
// included, and must not read every row to find that few hold it.
#include <gtest/gtest.h>

#include <random>

#include "db/search_catch_up.hpp"
#include "search_test_fixture.hpp"

namespace {

using search_test::Index;
using search_test::StepCount;

db::SearchHits keyword_search(Index& index, const std::string& query, db::SearchPath path) {
  auto r = db::hybrid_search_with_filters(index.conn(), index.db_path(), query,
                                          search_test::mode(db::SearchMode::Keyword), search_test::fixed({}), path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
  return r.ok() ? *r : db::SearchHits{};
}

void expect_as_scan(Index& index, const std::string& query) {
  const auto indexed = keyword_search(index, query, db::SearchPath::Indexed);
  const auto scanned = keyword_search(index, query, db::SearchPath::Reference);
  EXPECT_EQ(search_test::ids(indexed), search_test::ids(scanned)) << query;
  EXPECT_EQ(search_test::types(indexed), search_test::types(scanned)) << query;
}

TEST(SearchPhrase, RarePhraseOfCommonWordsDoesNotReadEveryRow) {
  constexpr int kRows = 6000;
  Index index;
  index.exec("BEGIN");
  for (int r = 0; r < kRows; ++r) {
    std::string text = "is the plan for now and it is good for all";
    // Every one LIKE '%for is%' keeps, though not all of them as whole words.
    if (r == 10) text = "asked for issues to be";
    if (r == 2000) text = "therefor is it";
    if (r == 4000) text = "FOR IS";
    if (r == 5990) text = "for, is near but not it";  // the index's phrase, not LIKE's
    index.add({"c" + std::to_string(r), text, std::nullopt, "2024-01-01 00:00:0" + std::to_string(r % 7),
               std::nullopt});
  }
  index.exec("COMMIT");
  (void)keyword_search(index, "is the", db::SearchPath::Indexed);  // settles the back-fill and the caches
  db::wait_for_search_catch_up();  // what it left to the background worker is loaded too
  db::SearchHits hits;
  {
    // Reading every row takes several steps a row.
    StepCount count(index.conn(), kRows);
    hits = keyword_search(index, "for is", db::SearchPath::Indexed);
    EXPECT_LT(count.steps, kRows) << count.heavy;
  }
  std::vector<std::string> found = search_test::ids(hits);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"c10", "c2000", "c4000"}));
  expect_as_scan(index, "for is");
}

// Rows of common words and of longer words that end or begin with them,
// with separators LIKE does not cross; more rows than the step reads before
// it asks the index, and more terms ending with "in" than it names one by one.
TEST(SearchPhrase, PhraseHitsAreThoseOfTheScan) {
  Index index;
  std::vector<std::string> words = {"to", "into", "and", "android", "AND", "for", "therefor", "is", "issue",
                                    "Is", "in", "main", "the", "bathe", "of", "often", "a", "b", "x2"};
  for (int n = 0; n < 120; ++n)
    words.push_back(std::string(1, static_cast<char>('a' + n % 26)) + static_cast<char>('a' + n / 26) + "in");
  std::mt19937 rng(17);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> len(2, 9), sep(0, 9);
  index.exec("BEGIN");
  for (int r = 0; r < 1500; ++r) {
    std::string text;
    for (int n = len(rng); n > 0; --n) {
      if (!text.empty()) text += sep(rng) == 0 ? ", " : sep(rng) == 1 ? "-" : " ";
      text += words[pick(rng)];
    }
    index.add({"c" + std::to_string(r), text, std::nullopt, "2024-01-0" + std::to_string(1 + r % 3) + " 00:00:00",
               std::nullopt});
  }
  index.exec("COMMIT");
  for (const char* query : {"to and", "in is", "for is", "the of", "a b", "is in the", "to and for", "of a",
                            "in to", "x2 a", "in xyzzy", "is  to", "to an", "a", "an d"})
    expect_as_scan(index, query);
}

}  // namespace
