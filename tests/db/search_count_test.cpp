// How many chunks the window's search found in all, beside the best hits it
// shows: every full-text match counted once (source code left out, as the
// search leaves it out), the shown hits found by meaning alone added, and a
// keyword scan stopped at its cap said to hold more.
#include "db/search_count.hpp"

#include <gtest/gtest.h>

#include "db/search.hpp"
#include "search_test_fixture.hpp"

namespace {

using search_test::axis;
using search_test::fixed;
using search_test::Index;
using search_test::mix;
using search_test::mode;

enum Topic : std::size_t { kGarden = 0, kOther = 1 };

class SearchCount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::size_t noise = 100;
    // More notes about the garden than the full-text step keeps.
    for (int n = 0; n < 150; ++n)
      index_.add({"g" + std::to_string(n), "Garden note " + std::to_string(n) + " about the roses.",
                  "notes/garden-" + std::to_string(n) + ".md", "2024-01-01 00:00:00", mix(kGarden, 0.5f, noise++)});
    // Source code holding the word: the search does not show it.
    for (int n = 0; n < 5; ++n)
      index_.add({"c" + std::to_string(n), "garden = load_garden()  # line " + std::to_string(n), "tools/garden.py",
                  "2024-01-01 00:00:00", mix(kOther, 0.5f, noise++)});
    // Close in meaning to the query, without its word.
    for (int n = 0; n < 3; ++n)
      index_.add({"m" + std::to_string(n), "Seeds and soil for the spring beds, part " + std::to_string(n) + ".",
                  "notes/spring.md", "2024-01-01 00:00:00", mix(kGarden, 0.99f, noise++)});
  }

  Index index_;
};

TEST_F(SearchCount, FoundCountsEveryMatchOnceBesideTheHitsShown) {
  struct Case {
    const char* query;
    std::size_t found;  // 0: as many as are shown
    bool at_least;
  };
  const std::vector<Case> cases = {
      // 150 notes match, 100 are kept by the full-text step, some more come
      // back through the vector step; the three found by meaning alone add.
      {"garden", 150 + 3, false},
      {"roses", 150 + 3, false},
      // A few matches: the hits are all there is.
      {"spring", 0, false},
      // No whole word matches: the keyword scan finds the notes by a part of
      // a word and stops at 100.
      {"arde", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = db::hybrid_search_with_filters(index_.db_path(), c.query, mode(db::SearchMode::Hybrid),
                                               fixed(axis(kGarden)));
    ASSERT_TRUE(hits.ok()) << hits.error().to_string_unredacted();
    ASSERT_FALSE(hits->empty());
    auto total = db::count_search_matches(index_.db_path(), c.query, *hits);
    ASSERT_TRUE(total.ok()) << total.error().to_string_unredacted();
    EXPECT_EQ(total->found, c.found ? c.found : hits->size()) << hits->size() << " shown";
    EXPECT_GE(total->found, hits->size());
    EXPECT_EQ(total->at_least, c.at_least);
  }
}

TEST_F(SearchCount, AQueryWithoutTokensOrADatabaseThatCannotBeOpened) {
  auto blank = db::count_search_matches(index_.db_path(), "   ", {});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->found, 0u);
  auto missing = db::count_search_matches((std::filesystem::path(index_.db_path()).parent_path() / "none" / "m.db").string(),
                                          "garden", {});
  EXPECT_FALSE(missing.ok());
}

}  // namespace
