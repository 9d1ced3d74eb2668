// When the full-text index has no row for a query, the keyword and phrase
// steps ask the vocabulary which rows could match instead of reading every
// chunk: a word in no document costs a few lookups, and a substring that is
// there gives exactly the hits the scan of every row gives.
#include <gtest/gtest.h>

#include <random>

#include "db/search_catch_up.hpp"
#include "db/vocabulary_index.hpp"
#include "search_test_fixture.hpp"

namespace {

using search_test::Index;
using search_test::StepCount;

const std::vector<std::string> kWords = {"alpha",  "beta",  "gamma",   "delta", "Straße", "ÉCOLE", "naïve",
                                         "c++",    "50%",   "under_s", "x2024", "Garden", "fence", "timetable"};

// Rows of a few random words, many of one date, so that order among equal
// scores is tested too.
void fill(Index& index, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::uniform_int_distribution<int> len(1, 8);
  for (int r = 0; r < rows; ++r) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += (text.empty() ? "" : (n % 3 ? " " : ", ")) + kWords[pick(rng)];
    index.add({"c" + std::to_string(r), text, std::nullopt, r % 5 ? "2024-01-01 00:00:00" : "2024-02-02 00:00:00",
               std::nullopt});
  }
}

db::SearchHits keyword_search(Index& index, const std::string& query, db::SearchPath path) {
  auto r = db::hybrid_search_with_filters(index.conn(), index.db_path(), query,
                                          search_test::mode(db::SearchMode::Keyword), search_test::fixed({}), path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
  return r.ok() ? *r : db::SearchHits{};
}

TEST(SearchSubstringIndex, AbsentWordReadsNoChunkText) {
  constexpr int kRows = 3000;
  Index index;
  fill(index, kRows, 7);
  (void)keyword_search(index, "alpha", db::SearchPath::Indexed);  // settles the back-fill and the caches
  db::wait_for_search_catch_up();  // what it left to the background worker is loaded too
  for (const char* query : {"qwxzv", "qwxzv plimbrot", "Qwxzv-plimbrot!"}) {
    // Reading every chunk takes several steps a row.
    StepCount count(index.conn(), kRows);
    EXPECT_TRUE(keyword_search(index, query, db::SearchPath::Indexed).empty()) << query;
    EXPECT_EQ(count.heavy, "") << query;
  }
}

// A real vocabulary has a hundred thousand terms: finding that none holds
// a word must not read them all, and a term of a row written since the last
// search is found all the same.
TEST(SearchSubstringIndex, AbsentWordReadsNoVocabularyTermsAndNewTermsAreFound) {
  constexpr int kTerms = 4000;
  Index index;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int r = 0; r < kTerms / 4; ++r) {
    std::string text;
    for (int w = 0; w < 4; ++w) {
      std::string word;
      for (int k = 0; k < 7; ++k) word += static_cast<char>('a' + letter(rng));
      text += (w ? " " : "") + word;
    }
    index.add({"r" + std::to_string(r), text, std::nullopt, "2024-01-01 00:00:00", std::nullopt});
  }
  (void)keyword_search(index, "qwxzvj", db::SearchPath::Indexed);  // settles the back-fill and the caches
  db::wait_for_search_catch_up();  // the vocabulary is loaded off the search's thread
  index.add({"late", "a zebrafish in the garden", std::nullopt, "2024-03-03 00:00:00", std::nullopt});
  for (const char* query : {"0qwxzvj", "0qwxzvj 9plimbrot", "ebrafi", "zebrafish garde"}) {
    db::SearchHits indexed;
    {
      StepCount count(index.conn(), kTerms / 2);
      indexed = keyword_search(index, query, db::SearchPath::Indexed);
      EXPECT_EQ(count.heavy, "") << query;
    }
    EXPECT_EQ(search_test::ids(indexed), search_test::ids(keyword_search(index, query, db::SearchPath::Reference)))
        << query;
    EXPECT_EQ(indexed.empty(), query[0] == '0') << query;
  }
}

TEST(SearchSubstringIndex, SubstringHitsAreThoseOfTheScan) {
  Index index;
  fill(index, 600, 11);
  // Parts of words, pieces across words, wildcards, letters outside ASCII in
  // either case, a word too short for the index, and queries with no token
  // (the whole-phrase step).
  const char* queries[] = {"lph",         "ta ga",   "elta, ga", "traße", "straße", "école", "ÉCOLE",
                           "aïv",         "c++ 50%", "50%",      "der_s", "d_r",    "al%a",  "ar",
                           "arden fen",   "x202",    "a b",      "a, b",  "a",      "qq",    "imetab"};
  for (const char* query : queries) {
    const auto indexed = keyword_search(index, query, db::SearchPath::Indexed);
    const auto scanned = keyword_search(index, query, db::SearchPath::Reference);
    EXPECT_EQ(search_test::ids(indexed), search_test::ids(scanned)) << query;
    EXPECT_EQ(search_test::types(indexed), search_test::types(scanned)) << query;
  }
}

// A database of an earlier version: no vocabulary, the substring index of
// then, kept by its triggers. Opening it builds the vocabulary from the
// full-text index and drops the old index.
TEST(SearchSubstringIndex, DatabaseFromBeforeTheVocabularyGetsItFilled) {
  Index index;
  index.exec(
      "DROP TABLE embeddings_terms;"
      "CREATE VIRTUAL TABLE embeddings_trigram USING fts5(content, content='embeddings', content_rowid='rowid', "
      "tokenize='trigram', detail='none', columnsize=0);"
      "CREATE TRIGGER embeddings_trigram_ai AFTER INSERT ON embeddings BEGIN "
      "INSERT INTO embeddings_trigram(rowid, content) VALUES (new.rowid, new.content); END;");
  fill(index, 200, 3);  // no vocabulary to note the words in
  ASSERT_TRUE(db::initialize_schema(index.db_path()).ok());
  EXPECT_EQ(index.rows("SELECT name FROM sqlite_master WHERE name LIKE 'embeddings_trigram%'"),
            std::vector<std::string>{});
  index.exec("DELETE FROM embeddings WHERE rowid % 4 = 0");
  index.add({"late", "a zebrafish in the garden", std::nullopt, "2024-03-03 00:00:00", std::nullopt});
  for (const char* query : {"lph", "ebrafi", "arden fen", "rden"}) {
    const auto indexed = keyword_search(index, query, db::SearchPath::Indexed);
    EXPECT_FALSE(indexed.empty()) << query;
    EXPECT_EQ(search_test::ids(indexed), search_test::ids(keyword_search(index, query, db::SearchPath::Reference)))
        << query;
  }
  EXPECT_EQ(index.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Text without a break (a file of 8 MB with no space, cut into chunks) is a
// term per chunk: a posting for every one of its bytes once made the kept
// vocabulary several times the size of the text. Such terms are still found
// by a piece of them, and ordinary words as before.
TEST(SearchSubstringIndex, TermsWithoutBreaksKeepTheVocabularyNearTheirSize) {
  constexpr int kChunks = 2000;
  constexpr std::size_t kChunkBytes = 4000;
  Index index;
  fill(index, 300, 13);
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> letter(0, 25);
  std::size_t long_bytes = 0;
  std::string marked;
  for (int c = 0; c < kChunks; ++c) {
    std::string run;
    for (std::size_t k = 0; k < kChunkBytes; ++k) run += static_cast<char>('a' + letter(rng));
    if (c == kChunks / 2) marked = run.substr(1234, 12);
    long_bytes += run.size();
    index.add({"long" + std::to_string(c), run, std::nullopt, "2024-01-01 00:00:00", std::nullopt});
  }
  db::clear_vocabulary_index();
  const std::vector<std::string> queries = {"qwxzv0plimbrot", marked, "imetab", "arden fen"};
  for (const std::string& query : queries) {
    const auto indexed = keyword_search(index, query, db::SearchPath::Indexed);
    EXPECT_EQ(search_test::ids(indexed), search_test::ids(keyword_search(index, query, db::SearchPath::Reference)))
        << query;
    EXPECT_EQ(indexed.empty(), query == "qwxzv0plimbrot") << query;
    db::wait_for_search_catch_up();
  }
  ASSERT_GT(db::kept_vocabulary_bytes(), 0u);
  EXPECT_LT(db::kept_vocabulary_bytes(), long_bytes + long_bytes / 4);
}

}  // namespace
