/*
 * Exercises the ranking of hits: scores built from query tokens, file name, content and
 * similarity, then the cap per file, the purely semantic order, and the filling in of similarities
 * from stored vectors. The scoring tests pass person tokens in directly and need no database,
 * while the person lookup and enrichment tests read an Index fixture. Expected scores are mostly
 * written as sums, so that each term that applies can be read off and a changed weight traced to
 * its rows.
 */
#include "db/search_ranking.hpp"

#include <gtest/gtest.h>

#include "db/search_hit.hpp"
#include "search_test_fixture.hpp"

namespace {

using common::Json;
using Strings = std::vector<std::string>;
using search_test::Index;

// Goes through enrichment so that title and document type are derived from the path. The directory
// is part of that path and can score: the token "nowhere" earns the path term in the table below.
db::SearchHit file_hit(const std::string& id, const std::string& file, const std::string& content = "",
                       const std::string& search_type = "fts_bm25") {
  return db::enrich_chunk_search_result(id, content, "/nowhere/" + file, "t", search_type);
}

// Has no source file, so the terms based on name, path and content do not apply.
db::SearchHit id_hit(const std::string& id, std::optional<double> similarity = std::nullopt) {
  db::SearchHit h;
  h.chunk_id = id;
  h.vector_similarity = similarity;
  return h;
}

db::SearchHit with_similarity(db::SearchHit h, double similarity) {
  h.vector_similarity = similarity;
  return h;
}

// A hit that was never scored gives -999999, far from the expected values, so it cannot pass for a
// real score of 0.
std::int64_t score(const db::SearchHits& hits, const std::string& id) {
  for (const auto& h : hits)
    if (h.chunk_id == id) return h.relevance_score.value_or(-999999);
  ADD_FAILURE() << "no hit " << id;
  return 0;
}

// Holds an empty list, which is not the same as std::nullopt: the names are given and there are
// none.
const std::optional<Strings> kNoPersons = Strings{};

TEST(SearchRanking, PersonTokensFromPersonAndProfileNames) {
  Index index;
  index.add_person("Ada King Lovelace");
  index.add_person("Élodie B", "Person");
  // An organization's name must not become person tokens; the "babbage" query below relies on
  // this.
  index.add_person("Charles Babbage", "Organization");
  auto tokens = db::load_person_entity_tokens(index.conn());
  ASSERT_TRUE(tokens.ok());
  // The seeded profile "My Profile" comes first (row order); one-byte words are
  // left out; SQL LOWER folds ASCII only, so É stays a capital.
  EXPECT_EQ(*tokens, (Strings{"my", "profile", "my profile", "ada", "king", "lovelace", "ada king lovelace",
                              "Élodie", "Élodie b"}));

  auto& conn = index.conn();
  EXPECT_TRUE(db::is_person_name_query(conn, {"lovelace"}));
  // One matching token is enough, whatever the others are.
  EXPECT_TRUE(db::is_person_name_query(conn, {"budget", "ada"}));
  EXPECT_TRUE(db::is_person_name_query(conn, {"love"}));  // a substring of a person token
  // The stored token keeps its capital É, so the lower-case spelling does not match it.
  EXPECT_FALSE(db::is_person_name_query(conn, {"élodie"}));
  EXPECT_FALSE(db::is_person_name_query(conn, {"babbage"}));
  EXPECT_FALSE(db::is_person_name_query(conn, {"ada", "king", "lovelace", "ada"}));  // four tokens never
  EXPECT_FALSE(db::is_person_name_query(conn, {}));

  // The people among many other entities are read without reading those.
  index.exec("BEGIN");
  for (int e = 0; e < 3000; ++e)
    index.exec("INSERT INTO entities (entity_id, entity_type, display_name) VALUES ('c" + std::to_string(e) +
               "', 'Concept', 'concept " + std::to_string(e) + "')");
  index.exec("COMMIT");
  {
    // Fewer steps than the 3000 concept rows just added, so a read of the whole table cannot stay
    // under the limit.
    search_test::StepCount count(conn, 1000);
    ASSERT_TRUE(db::load_person_entity_tokens(conn).ok());
    EXPECT_LT(count.steps, 1000) << count.heavy;
  }

  // A display name that is not text makes the whole load fail: no person query.
  index.exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('blob', 99, 'Person', x'41ff')");
  EXPECT_FALSE(db::load_person_entity_tokens(conn).ok());
  // "lovelace" matched before the insert, so this false comes from the failed load.
  EXPECT_FALSE(db::is_person_name_query(conn, {"lovelace"}));
}

TEST(SearchRanking, HeuristicScoreTermsAndStableOrder) {
  // Position only: the first of two equal hits gets one more and stays first.
  auto two = db::rank_search_results({"zzz"}, kNoPersons,
                                     {file_hit("a", "x.md"), file_hit("b", "y.md")});
  EXPECT_EQ(search_test::ids(two), (Strings{"a", "b"}));
  // The position term counts down to 1 at the last hit: with two hits it is 2, then 1.
  EXPECT_EQ(score(two, "a"), 2);
  EXPECT_EQ(score(two, "b"), 1);
  const Json record = db::search_hit_json(two[0]);
  EXPECT_EQ(record.items().begin().key(), "chunk_id");
  EXPECT_EQ((--record.end()).key(), "relevance_score");

  // The salary_research.md row adds up to 37: position 1, name 20, content 14, pay word 22, less
  // 20 from the pay table. A token in the name does not also earn the path term, so budget.md gets
  // 21 and not 29. Truncation shows in 55 x 0.5 = 27.5, which counts 27, and 55 x -0.3 = -16.5,
  // which counts -16.
  struct Case {
    Strings tokens;
    db::SearchHit hit;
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
      {{"zzz"}, with_similarity(file_hit("h", "x.md"), 0.5), 1 + 27},
      {{"zzz"}, with_similarity(file_hit("h", "x.md"), -0.3), 1 - 16},
      // Without a source file only the position and similarity terms count.
      {{"hello"}, with_similarity(db::enrich_chunk_search_result("h", "hello", std::nullopt, "t", "x"), 1), 1 + 55},
  };
  for (const auto& c : cases) {
    auto ranked = db::rank_search_results(c.tokens, kNoPersons, {c.hit});
    EXPECT_EQ(score(ranked, "h"), c.expected) << db::search_hit_json(c.hit).dump();
  }
}

TEST(SearchRanking, PersonQueriesUseThePersonTableAndAtMostTwoHitsPerFile) {
  const std::optional<Strings> persons = Strings{"ada", "lovelace", "ada lovelace"};
  // The query token "ada" is in the person list, which switches to the person table. The extra 5
  // goes to the .md and .docx rows, and a filename_match hit gets 25. ada.md collects 1 + 20 + 5 +
  // 25 = 51.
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
  hits.push_back(id_hit("n0"));
  hits.push_back(id_hit("n1"));
  hits.push_back(id_hit("n2"));
  // Ranking comes first, so the two hits kept for a file are its best placed. Hits without a file
  // share one group, which is why n2 is dropped like a2 to a5.
  auto kept = db::diversify_by_source_file(db::rank_search_results({"ada"}, persons, hits));
  EXPECT_EQ(search_test::ids(kept), (Strings{"a0", "a1", "b0", "n0", "n1"}));
}

TEST(SearchRanking, SemanticOrderIsBySimilarityAlone) {
  auto with = [](const char* id, std::optional<double> s) { return id_hit(id, s); };
  auto ranked = db::rank_by_vector_similarity(
      {with("a", 0.87), with("none", std::nullopt), with("b", 0.9), with("t1", 0.5), with("t2", 0.5),
       with("neg", -0.125)});
  // A missing similarity counts as 0 and so ranks above a negative one; the equal t1 and t2 keep
  // their input order.
  EXPECT_EQ(search_test::ids(ranked), (Strings{"b", "a", "t1", "t2", "none", "neg"}));
  std::vector<std::int64_t> scores;
  for (const auto& h : ranked) scores.push_back(h.relevance_score.value_or(-999));
  // Scores are similarity x 100, rounded and not truncated: -12.5 becomes -13.
  EXPECT_EQ(scores, (std::vector<std::int64_t>{90, 87, 50, 50, 0, -13}));
}

TEST(SearchRanking, EnrichmentFillsOnlyMissingSimilaritiesFromStoredBlobs) {
  using search_test::axis;
  using search_test::mix;
  Index index;
  index.add({"near", "x", std::nullopt, "t", mix(0, 0.6f, 1)});
  index.add({"none", "x", std::nullopt, "t", std::nullopt});
  // The explicit length 4 is needed because the literal begins with a zero byte, where a plain C
  // string would end.
  index.add_blob("short", "x", std::string(8, '\0') + std::string("\x00\x00\x80\x3f", 4));  // 3 floats
  // Seven bytes are not a whole number of 4-byte floats, so this blob cannot be read as a vector.
  index.add_blob("odd", "x", std::string(7, '\x01'));
  // "gone" has no row at all, and the second "near" already carries 0.25, which must survive
  // although the stored vector would give 0.6.
  db::SearchHits hits = {id_hit("near"), id_hit("none"), id_hit("short"),
                         id_hit("odd"),  id_hit("gone"), id_hit("near", 0.25)};
  db::enrich_vector_similarity(index.conn(), "query", hits, search_test::fixed(axis(0)));
  ASSERT_TRUE(hits[0].vector_similarity);
  EXPECT_FLOAT_EQ(static_cast<float>(*hits[0].vector_similarity), 0.6f);
  EXPECT_FALSE(hits[1].vector_similarity);
  // Comparing the optional itself also fails when it is empty, so this tells a similarity of 0
  // from none.
  EXPECT_EQ(hits[2].vector_similarity, 0.0);  // readable, but of another length
  EXPECT_FALSE(hits[3].vector_similarity);
  EXPECT_FALSE(hits[4].vector_similarity);
  EXPECT_EQ(hits[5].vector_similarity, 0.25);

  // The chunk exists but has no vector, which is reported as an error and not as an empty blob.
  auto blob = db::load_chunk_embedding(index.conn(), "none");
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().display(), "Query execution failed: Query returned no rows");
}

}  // namespace
