// Without the embedding model every chunk and every query gets the stand-in
// vector of its text. Those vectors resemble one another whatever the texts
// say, so the search must not let them find chunks on their own: a hit then
// needs a text match, and a query matching no text finds nothing.
#include <gtest/gtest.h>

#include "../db/search_test_fixture.hpp"
#include "ingestion/embeddings/embeddings.hpp"

namespace {

using search_test::Index;

db::QueryEmbedder stand_in() {
  return [](std::string_view text) { return embeddings::fallback_embedding(text, "no model in this test"); };
}

class FallbackEmbedderSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* texts[] = {"Quarterly budget review for the garden project", "Notes on sourdough starters",
                           "Meeting with Jonas about the garden fence", "Train timetable to Leipzig"};
    int n = 0;
    for (const char* text : texts) {
      const std::string file = "notes/n" + std::to_string(n) + ".md";
      index_.create_file(file);
      index_.add({"c" + std::to_string(n++), text, file, "2024-01-01 00:00:00",
                  embeddings::fallback_embedding(text, "no model in this test")});
    }
  }
  Index index_;
};

TEST_F(FallbackEmbedderSearch, NonsenseQueryFindsNothingInEveryMode) {
  for (db::SearchMode mode : {db::SearchMode::Hybrid, db::SearchMode::Semantic, db::SearchMode::Keyword}) {
    auto hits = search_test::search_ok(index_.db_path(), "qwxzv plimbrot", search_test::mode(mode), stand_in());
    EXPECT_TRUE(hits.empty()) << mode.text() << " found " << hits.size() << ", first "
                              << (hits.empty() ? "" : hits.front().chunk_id);
  }
}

TEST_F(FallbackEmbedderSearch, OnlyTextMatchesAreHits) {
  auto hits = search_test::search_ok(index_.db_path(), "garden", search_test::mode(db::SearchMode::Hybrid),
                                     stand_in());
  auto found = search_test::ids(hits);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"c0", "c2"}));
  for (const auto& type : search_test::types(hits)) EXPECT_EQ(type, "fts_bm25");
}

}  // namespace
