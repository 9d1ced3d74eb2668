// The whole search on a small vault with known vectors: the cascade of text
// steps, the file-name supplement, the vector step, filters and ranking.
#include <gtest/gtest.h>

#include "db/search.hpp"
#include "search_test_fixture.hpp"

namespace {

using common::Json;
using db::SearchMode;
using search_test::axis;
using search_test::fixed;
using search_test::ids;
using search_test::Index;
using search_test::mix;
using search_test::mode;
using search_test::search_ok;
using search_test::types;
using Strings = std::vector<std::string>;

// Topics are axes of the embedding space; each chunk's vector has a chosen
// similarity with its topic's axis and a private noise axis.
enum Topic : std::size_t { kBudget = 0, kTravel = 1, kPeople = 2, kPay = 3, kGarden = 4, kCode = 5 };

class SearchRetrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    std::size_t noise = 100;
    auto add = [&](const char* id, const char* content, std::optional<std::string> file, const char* created,
                   Topic topic, float similarity) {
      index_.add({id, content, file, created, mix(topic, similarity, noise++)});
    };
    index_.create_file("notes/budget-2024.md");
    add("b1", "The budget for 2024 covers travel and equipment.", "notes/budget-2024.md", "2024-01-10 09:00:00",
        kBudget, 0.95f);
    add("b2", "Quarterly budget review: Q3 spending stayed under plan.", "notes/budget-2024.md",
        "2024-01-11 09:00:00", kBudget, 0.85f);
    add("b3", "Budget spreadsheet export", "data/budget.csv", "2024-01-12 09:00:00", kBudget, 0.6f);
    add("t1", "Travel itinerary for the Lisbon trip in May.", "notes/travel.md", "2024-02-01 09:00:00", kTravel,
        0.9f);
    add("t2", "Hotel bookings and flights for Lisbon.", "notes/travel.md", "2024-02-02 09:00:00", kTravel, 0.85f);
    add("e1", "Switching the team e-mail to the new provider.", "notes/provider-switch.md", "2024-03-01 09:00:00",
        kCode, 0.5f);
    add("s1", "Rename variables to snake_case in the parser.", "code/parser_notes.txt", "2024-03-02 09:00:00",
        kCode, 0.6f);
    add("c1", "echo budget totals", "code/report.sh", "2024-03-03 09:00:00", kBudget, 0.5f);
    add("a1", "Ada Lovelace wrote the first published algorithm.", "people/ada_lovelace_bio.md",
        "2024-04-01 09:00:00", kPeople, 0.9f);
    add("a2", "Notes on the analytical engine by Ada.", "people/ada_lovelace_bio.md", "2024-04-02 09:00:00",
        kPeople, 0.8f);
    add("a3", "More about Ada and Babbage.", "people/ada_lovelace_bio.md", "2024-04-03 09:00:00", kPeople, 0.75f);
    add("a4", "Outreach plan: write to the Lovelace society.", "people/outreach_plan.md", "2024-04-04 09:00:00",
        kPeople, 0.6f);
    add("a5", "Summary for the application.", "people/resume_ada.pdf", "2024-04-05 09:00:00", kPeople, 0.7f);
    add("p1", "My salary expectations and bonus targets.", "comp/compensation_preference.md",
        "2024-05-01 09:00:00", kPay, 0.9f);
    add("p2", "Market salary research for engineers.", "comp/salary_research.md", "2024-05-02 09:00:00", kPay,
        0.8f);
    add("g1", "Tomatoes need full sun and steady watering.", "garden/tomatoes.md", "2024-06-01 09:00:00", kGarden,
        0.9f);
    add("g2", "Compost turns kitchen scraps into soil.", "garden/compost.md", "2024-06-02 09:00:00", kGarden, 0.6f);
    add("d1", "Summary of the budget notes, written by an agent.", "derived/budget-summary.md",
        "2024-07-01 09:00:00", kBudget, 0.75f);
    add("n1", "A loose note about watering the garden.", std::nullopt, "2024-07-02 09:00:00", kGarden, 0.5f);
    add("v1", "Nothing in common by words", "notes/misc.md", "2024-07-03 09:00:00", kTravel, 0.36f);
    add("v2", "Too far to count", "notes/misc.md", "2024-07-04 09:00:00", kTravel, 0.3f);
    index_.mark_derived("derived/budget-summary.md");
    index_.add_person("Ada Lovelace");
  }

  db::SearchHits search(const std::string& query, db::SearchFilters f, Topic topic = kBudget) {
    return search_ok(index_.db_path(), query, f, fixed(axis(topic)));
  }

  Index index_;
};

TEST_F(SearchRetrieval, BlankQueryGivesAnEmptyListAndNoConsoleLine) {
  test_support::CaptureStdout out;
  EXPECT_TRUE(search(" \n\t ", mode(SearchMode::Hybrid)).empty());
  EXPECT_EQ(out.finish(), "");
}

TEST_F(SearchRetrieval, EachModeRunsItsSteps) {
  struct Case {
    SearchMode mode;
    const char* query;
    Topic topic;
    Strings ids;
    Strings types;
    const char* trace;
  } cases[] = {
      // Full-text hits; the vector step finds the same chunks again, so they
      // stay full-text hits and get their similarity from the enrichment.
      {SearchMode::Hybrid, "budget", kBudget, {"b1", "b2", "d1", "b3"},
       {"fts_bm25", "fts_bm25", "fts_bm25", "fts_bm25"},
       "hybrid_search query of 6 characters, 1 token(s), mode=hybrid\n"
       "hybrid_search FTS returned 5 results\n"
       "hybrid_search vector similarity returned 5 results\n"},
      {SearchMode::Keyword, "Lisbon", kTravel, {"t2", "t1"}, {"fts_bm25", "fts_bm25"},
       "hybrid_search query of 6 characters, 1 token(s), mode=keyword\n"
       "hybrid_search FTS returned 2 results\n"},
      // Semantic: vectors only, by similarity, the one at 0.36 kept and 0.3 not.
      {SearchMode::Semantic, "Lisbon", kTravel, {"t1", "t2", "v1"},
       {"vector_similarity", "vector_similarity", "vector_similarity"},
       "hybrid_search query of 6 characters, 1 token(s), mode=semantic\n"
       "hybrid_search vector similarity returned 3 results\n"},
  };
  for (const auto& c : cases) {
    test_support::CaptureStdout out;
    search_test::TraceCapture trace;
    auto hits = search(c.query, mode(c.mode), c.topic);
    EXPECT_EQ(trace.finish(), c.trace) << c.query;
    EXPECT_EQ(out.finish(), "") << "the steps stay off the console";
    EXPECT_EQ(ids(hits), c.ids) << c.query;
    EXPECT_EQ(types(hits), c.types) << c.query;
    for (const auto& h : search_test::records(hits)) {
      EXPECT_EQ(h.contains("vector_similarity"), c.mode != SearchMode::Keyword) << h.dump();
      EXPECT_EQ((--h.end()).key(), "relevance_score");
    }
  }

  // Where the similarity sits: behind search_type for vector hits, behind
  // provenance when the ranking filled it in.
  auto semantic = search_test::records(search("Lisbon", mode(SearchMode::Semantic), kTravel));
  std::vector<std::string> keys;
  for (const auto& item : semantic[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"chunk_id", "content", "source_file", "title", "document_type", "created_at",
                           "search_type", "vector_similarity", "provenance", "relevance_score"}));
  EXPECT_EQ(semantic[0]["relevance_score"], 90);
  auto hybrid = search_test::records(search("budget", mode(SearchMode::Hybrid)));
  keys.clear();
  for (const auto& item : hybrid[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"chunk_id", "content", "source_file", "title", "document_type", "date_modified",
                           "created_at", "search_type", "provenance", "vector_similarity", "relevance_score"}));
}

TEST_F(SearchRetrieval, TextCascadeFallsBackFromFullTextToKeywordsToThePhrase) {
  struct Case {
    SearchMode mode;
    const char* query;
    Strings ids;
    Strings types;
    const char* trace;
  } cases[] = {
      // The full-text engine rejects a bare hyphenated token; the keyword
      // step answers and nothing is said about the failure.
      {SearchMode::Keyword, "e-mail", {"e1"}, {"keyword_or"},
       "hybrid_search query of 6 characters, 1 token(s), mode=keyword\n"
       "hybrid_search keyword OR returned 1 results\n"},
      // Keyword patterns are not escaped: "_" matches any character.
      {SearchMode::Keyword, "snake_case e-mail", {"s1", "e1"}, {"keyword_or", "keyword_or"},
       "hybrid_search query of 17 characters, 2 token(s), mode=keyword\n"
       "hybrid_search keyword OR returned 2 results\n"},
      // No token at all: the whole lower-cased query as one phrase, newest first.
      {SearchMode::Keyword, "TO THE", {"a4", "e1"}, {"phrase_fallback", "phrase_fallback"},
       "hybrid_search query of 6 characters, 0 token(s), mode=keyword\n"
       "hybrid_search phrase fallback returned 2 results\n"},
      // Tokens that nothing holds: keyword step, then the phrase step, then nothing.
      {SearchMode::Keyword, "zebra crossing", {}, {},
       "hybrid_search query of 14 characters, 2 token(s), mode=keyword\n"
       "hybrid_search keyword OR returned 0 results\n"
       "hybrid_search phrase fallback returned 0 results\n"},
      // The hyphen fallback in hybrid mode: the vector step adds the close chunk.
      {SearchMode::Hybrid, "e-mail", {"e1", "s1"}, {"keyword_or", "vector_similarity"},
       "hybrid_search query of 6 characters, 1 token(s), mode=hybrid\n"
       "hybrid_search keyword OR returned 1 results\n"
       "hybrid_search vector similarity returned 2 results\n"},
  };
  for (const auto& c : cases) {
    search_test::TraceCapture trace;
    auto hits = search(c.query, mode(c.mode), kCode);
    EXPECT_EQ(trace.finish(), c.trace) << c.query;
    EXPECT_EQ(ids(hits), c.ids) << c.query;
    EXPECT_EQ(types(hits), c.types) << c.query;
  }

  EXPECT_EQ(search("e-mail", mode(SearchMode::Keyword), kCode)[0].content,
            "Switching the team e-mail to the new provider.");
  auto direct = db::phrase_fallback_search(index_.conn(), "BUDGET SPREADSHEET");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(ids(*direct), (Strings{"b3"}));
}

TEST_F(SearchRetrieval, PersonNameQueryAddsTheFirstChunkOfEachMatchingFileAndCapsHitsPerFile) {
  search_test::TraceCapture trace;
  auto hits = search("lovelace", mode(SearchMode::Keyword));
  std::string steps = trace.finish();
  EXPECT_NE(steps.find("hybrid_search FTS returned 2 results\n"), std::string::npos) << steps;
  // The file named after her gives its first chunk (a1, already a full-text
  // hit), however many chunks it has; her outreach plan matches by text only.
  EXPECT_NE(steps.find("hybrid_search filename supplement returned 1 files\n"), std::string::npos) << steps;
  EXPECT_EQ(ids(hits), (Strings{"a1", "a4"}));

  // "ada" names two files (the bio and the resume): the resume's chunk comes
  // in by its file name, the bio's three chunks are cut to two by the
  // per-file cap, and the outreach plan comes from the vectors alone.
  auto ada = search("ada", mode(SearchMode::Hybrid), kPeople);
  EXPECT_EQ(ids(ada), (Strings{"a5", "a1", "a2", "a4"}));
  EXPECT_EQ(types(ada), (Strings{"filename_match", "fts_bm25", "fts_bm25", "vector_similarity"}));

  // Both words name the bio: still one hit for it, beside the resume's.
  {
    search_test::TraceCapture both_words;
    search("ada lovelace", mode(SearchMode::Keyword));
    EXPECT_NE(both_words.finish().find("hybrid_search filename supplement returned 2 files\n"),
              std::string::npos);
  }

  // Semantic mode never runs the supplement.
  auto semantic = search("ada", mode(SearchMode::Semantic), kPeople);
  EXPECT_EQ(ids(semantic), (Strings{"a1", "a2", "a3", "a5", "a4"}));
}

TEST_F(SearchRetrieval, RankingOrderOnATableOfQueries) {
  struct Case {
    SearchMode mode;
    const char* query;
    Topic topic;
    Strings ids;
  } cases[] = {
      // Name matches, spreadsheet penalty and similarity decide; the derived
      // summary ranks by its lower similarity.
      {SearchMode::Hybrid, "budget", kBudget, {"b1", "b2", "d1", "b3"}},
      // Pay question: the preference file is lifted above the research file,
      // whose name holds the word.
      {SearchMode::Keyword, "salary", kPay, {"p1", "p2"}},
      // A chunk without a source file earns no text terms: the loose note
      // that holds the word ranks below a closer chunk that does not.
      {SearchMode::Hybrid, "watering", kGarden, {"g1", "g2", "n1"}},
      {SearchMode::Semantic, "watering", kGarden, {"g1", "g2", "n1"}},
  };
  for (const auto& c : cases) {
    auto hits = search(c.query, mode(c.mode), c.topic);
    EXPECT_EQ(ids(hits), c.ids) << c.query << " " << mode(c.mode).mode.text();
    std::int64_t previous = INT64_MAX;
    for (const auto& h : hits) {
      ASSERT_TRUE(h.relevance_score);
      EXPECT_LE(*h.relevance_score, previous);
      previous = *h.relevance_score;
    }
  }
}

TEST_F(SearchRetrieval, FiltersAndTheEmptyResultNotice) {
  struct Case {
    Json args;
    Strings ids;
  } cases[] = {
      {{{"mode", "keyword"}}, {"b1", "b2", "b3"}},  // no derived, no source code
      {{{"mode", "keyword"}, {"include_derived", true}}, {"b1", "b2", "d1", "b3"}},
      {{{"mode", "keyword"}, {"provenance", "derived"}}, {"d1"}},
      {{{"mode", "keyword"}, {"document_type", "source_code"}}, {"c1"}},
      {{{"mode", "keyword"}, {"document_type", "spreadsheet"}}, {"b3"}},
      {{{"mode", "keyword"}, {"source_file", "NOTES/"}}, {"b1", "b2"}},
      // The budget notes were created in range, but their file has been
      // modified since: the file's date counts first.
      {{{"mode", "keyword"}, {"date_to", "2024-01-12"}}, {"b3"}},
  };
  for (const auto& c : cases) {
    auto f = db::SearchFilters::from_json(c.args);
    EXPECT_EQ(ids(search_ok(index_.db_path(), "budget", f, fixed(axis(kBudget)))), c.ids) << c.args.dump();
  }

  // Nothing left is an empty list; the user's notice is built from the request.
  const auto presentation = db::SearchFilters::from_json({{"mode", "keyword"}, {"document_type", "presentation"}});
  EXPECT_TRUE(search_ok(index_.db_path(), "  budget  ", presentation, fixed(axis(kBudget))).empty());
  EXPECT_EQ(db::nothing_found_notice("  budget  ", presentation).dump(),
            R"({"message":"No chunks found matching query","query":"budget","search_type":"none",)"
            R"("mode":"keyword","filters_applied":true})");

  const auto hybrid = db::SearchFilters::from_json({{"include_derived", true}});
  EXPECT_TRUE(search_ok(index_.db_path(), "zebra", hybrid, fixed(axis(10))).empty());
  EXPECT_EQ(db::nothing_found_notice("zebra", hybrid)["mode"], "hybrid");
  EXPECT_EQ(db::nothing_found_notice("zebra", hybrid)["filters_applied"], false);
}

TEST_F(SearchRetrieval, PastedDocumentAsQuerySearchesItsFirstDistinctTokens) {
  // About 2 MB of distinct words after the one that matters; before the cap
  // the full-text parser alone held a core for minutes on such a query.
  std::string query = "budget";
  for (int i = 0; i < 270000; ++i) query += " w" + std::to_string(i);
  ASSERT_GT(query.size(), 2'000'000u);
  db::SearchHits hits;
  {
    test_support::CaptureStdout quiet;  // the console line holds the whole query
    hits = search(query, mode(SearchMode::Keyword));
  }
  EXPECT_EQ(ids(hits), (Strings{"b1", "b2", "d1", "b3"}));
}

TEST_F(SearchRetrieval, StepFailuresAreQueryErrorsAndTheConnectionErrorIsItsOwn) {
  // A chunk whose text is stored as a blob: the full-text step cannot read it
  // and finds nothing; the keyword step fails, and its error is the answer.
  index_.exec("INSERT INTO embeddings (chunk_id, content, created_at) VALUES ('bad', CAST('zebra' AS BLOB), 't')");
  index_.note_terms("zebra");
  auto r = db::hybrid_search_with_filters(index_.db_path(), "zebra", mode(SearchMode::Keyword), fixed(axis(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Query);
  EXPECT_EQ(r.error().display(), "Query execution failed: Invalid column type Blob at index: 1, name: content");

  test_support::TempDir dir;
  auto closed = db::hybrid_search_with_filters(dir.str("missing/folder/memory.db"), "budget",
                                               mode(SearchMode::Hybrid), fixed(axis(0)));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), db::DbError::Kind::Connection);
}

}  // namespace
