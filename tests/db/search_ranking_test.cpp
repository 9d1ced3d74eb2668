#include "db/search_ranking.hpp"

#include <gtest/gtest.h>

#include "db/search_hit.hpp"
#include "search_test_fixture.hpp"

namespace {

using common::Json;
using Strings = std::vector<std::string>;
using search_test::Index;

Json file_hit(const std::string& id, const std::string& file, const std::string& content = "",
              const std::string& search_type = "fts_bm25") {
  return db::enrich_chunk_search_result(id, content, "/nowhere/" + file, "t", search_type);
}

std::int64_t score(const db::SearchHits& hits, const std::string& id) {
  for (const auto& h : hits)
    if (h["chunk_id"] == id) return h["relevance_score"].get<std::int64_t>();
  ADD_FAILURE() << "no hit " << id;
  return 0;
}

const std::optional<Strings> kNoPersons = Strings{};

TEST(SearchRanking, PersonTokensFromPersonAndProfileNames) {
  Index index;
  index.add_person("Ada King Lovelace");
  index.add_person("Élodie B", "Person");
  index.add_person("Charles Babbage", "Organization");
  auto tokens = db::load_person_entity_tokens(index.conn());
  ASSERT_TRUE(tokens.ok());
  // The seeded profile "My Profile" comes first (row order); one-byte words are
  // left out; SQL LOWER folds ASCII only, so É stays a capital.
  EXPECT_EQ(*tokens, (Strings{"my", "profile", "my profile", "ada", "king", "lovelace", "ada king lovelace",
                              "Élodie", "Élodie b"}));

  auto& conn = index.conn();
  EXPECT_TRUE(db::is_person_name_query(conn, {"lovelace"}));
  EXPECT_TRUE(db::is_person_name_query(conn, {"budget", "ada"}));
  EXPECT_TRUE(db::is_person_name_query(conn, {"love"}));  // a substring of a person token
  EXPECT_FALSE(db::is_person_name_query(conn, {"élodie"}));
  EXPECT_FALSE(db::is_person_name_query(conn, {"babbage"}));
  EXPECT_FALSE(db::is_person_name_query(conn, {"ada", "king", "lovelace", "ada"}));  // four tokens never
  EXPECT_FALSE(db::is_person_name_query(conn, {}));

  // A display name that is not text makes the whole load fail: no person query.
  index.exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('blob', 99, 'Person', x'41ff')");
  EXPECT_FALSE(db::load_person_entity_tokens(conn).ok());
  EXPECT_FALSE(db::is_person_name_query(conn, {"lovelace"}));
}

TEST(SearchRanking, HeuristicScoreTermsAndStableOrder) {
  // Position only: the first of two equal hits gets one more and stays first.
  auto two = db::rank_search_results({"zzz"}, kNoPersons,
                                     {file_hit("a", "x.md"), file_hit("b", "y.md")});
  EXPECT_EQ(search_test::ids(two), (Strings{"a", "b"}));
  EXPECT_EQ(score(two, "a"), 2);
  EXPECT_EQ(score(two, "b"), 1);
  EXPECT_EQ(two[0].items().begin().key(), "chunk_id");
  EXPECT_EQ((--two[0].end()).key(), "relevance_score");

  struct Case {
    Strings tokens;
    Json hit;
    std::int64_t expected;  // a single hit: position term 1
  } cases[] = {
      // name +20 per token, path +8 when only the path holds it, content +14.
      {{"budget"}, file_hit("h", "budget.md"), 1 + 20},
      {{"nowhere"}, file_hit("h", "x.md"), 1 + 8},
      {{"travel"}, file_hit("h", "x.md", "Travel plans"), 1 + 14},
      // Pay queries: pay table on the name, and +22 when the text holds the pay word.
      {{"salary"}, file_hit("h", "compensation_preference.md"), 1 + 55},
      {{"salary"}, file_hit("h", "salary_research.md", "salary"), 1 + 20 + 14 + 22 - 20},
      {{"benefits"}, file_hit("h", "resume.md", "benefits"), 1 + 14 + 25},
      {{"pay"}, file_hit("h", "x.md", "pay"), 1 + 14 + 22},
      // Spreadsheets lose 10 outside person queries; .xls is not one.
      {{"zzz"}, file_hit("h", "contacts.csv"), 1 - 10},
      {{"zzz"}, file_hit("h", "report.xls"), 1},
      // Similarity: 55 x s truncated toward zero.
      {{"zzz"}, [] { Json h = file_hit("h", "x.md"); h["vector_similarity"] = 0.5; return h; }(), 1 + 27},
      {{"zzz"}, [] { Json h = file_hit("h", "x.md"); h["vector_similarity"] = -0.3; return h; }(), 1 - 16},
      // Without a source file only the position and similarity terms count.
      {{"hello"}, [] { Json h = db::enrich_chunk_search_result("h", "hello", std::nullopt, "t", "x");
                       h["vector_similarity"] = 1; return h; }(), 1 + 55},
  };
  for (const auto& c : cases) {
    auto ranked = db::rank_search_results(c.tokens, kNoPersons, {c.hit});
    EXPECT_EQ(score(ranked, "h"), c.expected) << c.hit.dump();
  }
}

TEST(SearchRanking, PersonQueriesUseThePersonTableAndAtMostTwoHitsPerFile) {
  const std::optional<Strings> persons = Strings{"ada", "lovelace", "ada lovelace"};
  struct Case {
    const char* file;
    const char* search_type;
    std::int64_t expected;
  } cases[] = {
      {"resume_2024.pdf", "fts_bm25", 1 + 60},
      {"outreach_plan.md", "fts_bm25", 1 - 35 + 5},
      {"contacts.csv", "fts_bm25", 1 - 30},
      {"bio_notes.md", "fts_bm25", 1 + 40 + 5},
      {"biography.md", "fts_bm25", 1 + 60 + 5},
      {"letter.docx", "fts_bm25", 1 + 5},
      {"photo.png", "filename_match", 1 + 25},
      {"ada.md", "filename_match", 1 + 20 + 5 + 25},
  };
  for (const auto& c : cases) {
    auto ranked = db::rank_search_results({"ada"}, persons, {file_hit("h", c.file, "", c.search_type)});
    EXPECT_EQ(score(ranked, "h"), c.expected) << c.file;
  }

  db::SearchHits hits;
  for (int i = 0; i < 6; ++i) hits.push_back(file_hit("a" + std::to_string(i), "one.md"));
  hits.push_back(file_hit("b0", "two.md"));
  hits.push_back(Json{{"chunk_id", "n0"}});
  hits.push_back(Json{{"chunk_id", "n1"}});
  hits.push_back(Json{{"chunk_id", "n2"}});
  auto kept = db::diversify_by_source_file(db::rank_search_results({"ada"}, persons, hits));
  EXPECT_EQ(search_test::ids(kept), (Strings{"a0", "a1", "b0", "n0", "n1"}));
}

TEST(SearchRanking, SemanticOrderIsBySimilarityAlone) {
  auto with = [](const char* id, std::optional<double> s) {
    Json h = {{"chunk_id", id}};
    if (s) h["vector_similarity"] = *s;
    return h;
  };
  auto ranked = db::rank_by_vector_similarity(
      {with("a", 0.87), with("none", std::nullopt), with("b", 0.9), with("t1", 0.5), with("t2", 0.5),
       with("neg", -0.125)});
  EXPECT_EQ(search_test::ids(ranked), (Strings{"b", "a", "t1", "t2", "none", "neg"}));
  std::vector<std::int64_t> scores;
  for (const auto& h : ranked) scores.push_back(h["relevance_score"]);
  EXPECT_EQ(scores, (std::vector<std::int64_t>{90, 87, 50, 50, 0, -13}));
}

TEST(SearchRanking, EnrichmentFillsOnlyMissingSimilaritiesFromStoredBlobs) {
  using search_test::axis;
  using search_test::mix;
  Index index;
  index.add({"near", "x", std::nullopt, "t", mix(0, 0.6f, 1)});
  index.add({"none", "x", std::nullopt, "t", std::nullopt});
  index.add_blob("short", "x", std::string(8, '\0') + std::string("\x00\x00\x80\x3f", 4));  // 3 floats
  index.add_blob("odd", "x", std::string(7, '\x01'));
  db::SearchHits hits = {Json{{"chunk_id", "near"}},  Json{{"chunk_id", "none"}},
                         Json{{"chunk_id", "short"}}, Json{{"chunk_id", "odd"}},
                         Json{{"chunk_id", "gone"}},  Json{{"chunk_id", 7}},
                         Json{{"chunk_id", "near"}, {"vector_similarity", 0.25}}};
  db::enrich_vector_similarity(index.conn(), "query", hits, search_test::fixed(axis(0)));
  EXPECT_FLOAT_EQ(hits[0]["vector_similarity"].get<float>(), 0.6f);
  EXPECT_FALSE(hits[1].contains("vector_similarity"));
  EXPECT_EQ(hits[2]["vector_similarity"], 0.0);  // readable, but of another length
  EXPECT_FALSE(hits[3].contains("vector_similarity"));
  EXPECT_FALSE(hits[4].contains("vector_similarity"));
  EXPECT_FALSE(hits[5].contains("vector_similarity"));
  EXPECT_EQ(hits[6]["vector_similarity"], 0.25);

  auto blob = db::load_chunk_embedding(index.conn(), "none");
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().display(), "Query execution failed: Query returned no rows");
}

}  // namespace
