// The graph health report on small fixture graphs, and the clustering it
// rests on.
#include "db/graph_health.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/jaro_winkler.hpp"
#include "graph_test_fixture.hpp"

namespace {

class Health : public graph_test::GraphDb {
 protected:
  // Fetches the report for the fixture's database. A failure is recorded here and yields a null
  // Json, since ASSERT_TRUE cannot be used in a function that returns a value.
  common::Json report() {
    auto r = db::get_graph_health(db());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : common::Json();
  }
};

TEST_F(Health, FreshDatabaseHoldsOnlyTheProfile) {
  // The fresh profile has no links and no metadata, so the same object is expected twice, as an
  // orphan and as a thin entity.
  const auto profile = R"({"entity_id":"profile-default","entity_type":"User_Profile","display_name":"My Profile"})";
  EXPECT_EQ(common::dump_compact(report()),
            std::string(R"({"total_entities":1,"total_entities_excluding_stubs":1,"total_relationships":0,)"
                        R"("total_predicates":0,"orphan_entity_count":1,"orphan_entities":[)") +
                profile +
                R"(],"possible_duplicate_cluster_count":0,"possible_duplicate_clusters":[],)"
                R"("predicate_variance_count":0,"predicate_variance":[],"thin_metadata_count":1,)"
                R"("thin_metadata_entities":[)" +
                profile + "]}");
}

TEST_F(Health, FixtureGraphFigures) {
  // The update gives the profile a metadata key, which keeps it off the thin list. The e- rows
  // each hold another form of metadata without keys, and e-5 holds text that is not JSON.
  exec(R"(UPDATE entities SET metadata = '{"role":"x"}' WHERE entity_id = 'profile-default';
          INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES
            ('org-1', 2, 'Organization', 'Harbor View', '{"k":1}'),
            ('org-2', 3, 'Organization', 'HARBOR VIEW', ''),
            ('per-1', 4, 'Person', 'Harbor View', '   '),
            ('f-1', 5, 'Data_Source', 'a.md', NULL),
            ('f-2', 6, 'Data_Source', 'a.md', NULL),
            ('e-1', 7, 'Thing', 'Null', 'null'),
            ('e-2', 8, 'Thing', 'Str', '"s"'),
            ('e-3', 9, 'Thing', 'Arr', '[]'),
            ('e-4', 10, 'Thing', 'Obj', '{}'),
            ('e-5', 11, 'Thing', 'Word', 'plain'),
            ('self', 12, 'Other', 'Self', '{"a":1}');
          INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
            ('t1', 'profile-default', 'WORKS_FOR', 'org-1'),
            ('t2', 'profile-default', 'WORK_FOR', 'org-2'),
            ('t3', 'self', 'IS', 'self'),
            ('t4', 'per-1', 'WORKS_AT', 'e-5'))");
  auto r = report();
  // The profile and the eleven rows inserted above.
  EXPECT_EQ(r["total_entities"], 12);
  // Leaves out the two Data_Source entities: 12 - 2 = 10.
  EXPECT_EQ(r["total_entities_excluding_stubs"], 10);
  EXPECT_EQ(r["total_relationships"], 4);
  EXPECT_EQ(r["total_predicates"], 4);
  std::vector<std::string> orphans;
  for (auto& e : r["orphan_entities"]) orphans.push_back(e["entity_id"]);
  // A link at either end is enough: e-5 is only an object, and self is linked to nothing but
  // itself, yet neither is an orphan. The file stubs do count here.
  EXPECT_EQ(orphans, (std::vector<std::string>{"f-1", "f-2", "e-1", "e-2", "e-3", "e-4"}));
  EXPECT_EQ(r["orphan_entity_count"], 6);
  std::vector<std::string> thin;
  for (auto& e : r["thin_metadata_entities"]) thin.push_back(e["entity_id"]);
  // Empty or blank text, null, a string, an empty array and an empty object all count as thin. The
  // unparsable text of e-5 does not, and f-1 and f-2 are left out as file stubs although their
  // metadata is NULL.
  EXPECT_EQ(thin, (std::vector<std::string>{"org-2", "per-1", "e-1", "e-2", "e-3", "e-4"}));
  EXPECT_EQ(r["thin_metadata_count"], 6);
  // Same name across types is no duplicate, nor are the two file stubs.
  EXPECT_EQ(common::dump_compact(r["possible_duplicate_clusters"]),
            R"([{"entity_type":"Organization","entities":[{"entity_id":"org-1","display_name":"Harbor View"},)"
            R"({"entity_id":"org-2","display_name":"HARBOR VIEW"}],"max_similarity":1.0}])");
  ASSERT_EQ(r["predicate_variance_count"], 1);
  std::vector<std::string> variant = r["predicate_variance"][0]["predicates"];
  // Sorted so that the test does not depend on the order of names within a group. WORKS_AT scores
  // about 0.88 against WORKS_FOR and stays out.
  std::sort(variant.begin(), variant.end());
  EXPECT_EQ(variant, (std::vector<std::string>{"WORKS_FOR", "WORK_FOR"}));
  // Eight characters match in order, so Jaro is (8/9 + 8/8 + 1) / 3 = 0.963. The shared prefix
  // "WORK" adds 4 * 0.1 * (1 - 0.963), which gives 0.9778.
  EXPECT_NEAR(r["predicate_variance"][0]["max_similarity"].get<double>(), 0.9777777777777777, 1e-12);
}

TEST_F(Health, NullTripleEndFailsTheReport) {
  auto conn = db_test::open(db());
  // The subject is NULL. Such a row makes the whole report a query error; it is not skipped or
  // counted.
  db_test::exec(conn, "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t', NULL, 'P', 'profile-default')");
  auto r = db::get_graph_health(db());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Query);
}

TEST(Clustering, TransitiveChainsScoredByTheirBestPair) {
  // "harbor vie" links the two others, which alone stay below 0.9.
  const std::vector<std::string> names = {"harbor", "quill", "harbor vie", "harbor view xx", "quail"};
  // This pair scores about 0.886. Through "harbor vie" the links are 0.92 and about 0.943, so both
  // reach 0.9.
  EXPECT_LT(common::jaro_winkler("harbor", "harbor view xx"), 0.9);
  auto clusters = db::cluster_by_similarity(names, 0.9);
  ASSERT_EQ(clusters.size(), 1u);
  // Members are positions in the input. "quill" and "quail" score about 0.893, just short of the
  // threshold, and names left alone form no cluster.
  EXPECT_EQ(clusters[0].members, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_DOUBLE_EQ(clusters[0].max_similarity,
                   std::max(common::jaro_winkler("harbor", "harbor vie"),
                            common::jaro_winkler("harbor vie", "harbor view xx")));
  // kestrel labs / kestrel laboratories score exactly 0.92 and qualify.
  EXPECT_EQ(db::cluster_by_similarity({"Kestrel Labs", "Kestrel Laboratories"}, 0.92).size(), 1u);
  // Without a pair there is nothing to compare, so one name or none gives no clusters.
  EXPECT_TRUE(db::cluster_by_similarity({"one"}, 0.9).empty());
  EXPECT_TRUE(db::cluster_by_similarity({}, 0.9).empty());
}

// One report compares only so many characters: names an agent made as
// long as it could cannot hold the report (and the server) for minutes.
TEST(Clustering, ComparisonsStopAtTheBudgetAndSayTheyStoppedShort) {
  const std::vector<std::string> names = {"harbor view", "harbor vie", "quill", "harbor views"};
  db::SimilarityBudget plenty;
  // The default budget covers these four short names, so the flag stays false.
  EXPECT_EQ(db::cluster_by_similarity(names, 0.9, &plenty).size(), 1u);
  EXPECT_FALSE(plenty.spent_out);

  // The first pair costs 11 + 10 = 21 characters, which leaves 1, too little for any further pair.
  db::SimilarityBudget one_pair{.chars_left = 22};  // "harbor view" and "harbor vie" with one to spare
  const auto clusters = db::cluster_by_similarity(names, 0.9, &one_pair);
  EXPECT_TRUE(one_pair.spent_out);
  ASSERT_EQ(clusters.size(), 1u);
  // What was found before the budget ran out is still returned. "harbor views" at position 3 would
  // also reach 0.9, but it was not compared, so a caller must read spent_out to know that clusters
  // may be incomplete.
  EXPECT_EQ(clusters[0].members, (std::vector<std::size_t>{0, 1}));

  // Texts past kMaxComparedChars are compared by their start.
  const std::string start(db::kMaxComparedChars, 'q');
  // A threshold of 1.0 accepts only equal texts, so the differing tails "abc" and "xyz" must have
  // been cut off before comparing.
  EXPECT_EQ(db::cluster_by_similarity({start + "abc", start + "xyz"}, 1.0).size(), 1u);
}

TEST(Clustering, UnionFindCompressesPaths) {
  db::UnionFind sets(4);
  sets.unite(0, 1);
  sets.unite(1, 2);
  // unite puts the root of its first argument under that of the second: 0 goes under 1, then 1
  // under 2, so 0 reaches 2 in two steps. Element 3 was never united and is its own root.
  EXPECT_EQ(sets.find(0), 2u);
  EXPECT_EQ(sets.find(2), 2u);
  EXPECT_EQ(sets.find(3), 3u);
}

}  // namespace
