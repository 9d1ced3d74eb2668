// Graph queries: search, listings and triple pages with their totals.
#include "db/graph_queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph_test_fixture.hpp"

namespace {

// Seeds a small graph whose rows differ just enough for a filter, sort or count that goes wrong to
// change an expected page. The schema already holds profile-default, so the six entities added
// here make seven. Rowids start at 2 to leave that row alone. The cases below depend on these
// exact names, types and metadata, so a new row can shift several totals at once.
class Queries : public graph_test::GraphDb {
 protected:
  void SetUp() override {
    GraphDb::SetUp();
    exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES "
         "('org-harbor', 2, 'Organization', 'Quay Works', '{\"k\":1}'), "
         "('org-2', 3, 'Organization', 'Harbor Labs', NULL), "
         "('plan', 4, 'Project', 'Plan 500', 'not json'), "
         "('file:/v/a.md', 5, 'Data_Source', 'a.md', NULL), "
         "('\u00c9tienne', 6, 'Person', '\u00c9tienne', NULL), "
         "('axb', 7, 'Person', 'Axb', NULL)");
    // Odd i takes org-2 as subject, i below 3 takes WORKS_FOR, and i = 4 alone points at axb. So
    // t0, t2 and t4 belong to profile-default, t3 and t4 are KNOWS, and t0 and t2 state the same
    // relationship under two ids.
    for (int i = 0; i < 5; ++i)
      exec("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t" +
           std::to_string(i) + "', '" + (i % 2 ? "org-2" : "profile-default") + "', '" +
           (i < 3 ? "WORKS_FOR" : "KNOWS") + "', '" + (i == 4 ? "axb" : "org-harbor") + "')");
  }
  // Keeps the order of the items, so comparing its result checks sorting as well as membership.
  static std::vector<std::string> ids(const std::vector<common::Json>& items, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item[key]);
    return out;
  }
};

TEST_F(Queries, SearchMatchesNameOrIdAndCountsEveryMatch) {
  struct Case {
    const char* query;
    std::uint64_t limit, offset;
    std::vector<std::string> page;
    std::uint64_t total;
  };
  // Pages are sorted by display name, not id: Harbor Labs (org-2) comes before Quay Works
  // (org-harbor), which matches through its id alone. The total ignores limit and offset, so
  // offset 5 gives an empty page and still 2. In "50%" the percent sign works as a wildcard, which
  // is how it finds "Plan 500". An empty query matches all seven entities.
  const Case cases[] = {
      {"HARBOR", 10, 0, {"org-2", "org-harbor"}, 2},
      {"HARBOR", 1, 1, {"org-harbor"}, 2},
      {"harbor", 10, 5, {}, 2},
      {"50%", 10, 0, {"plan"}, 1},
      {"", 3, 0, {"axb", "org-2", "profile-default"}, 7},
      // The column side folds ASCII only: a stored capital É is never matched.
      {"\u00e9tienne", 10, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = db::search_entities(db(), c.query, c.limit, c.offset);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(ids(r->first, "entity_id"), c.page) << c.query;
    EXPECT_EQ(r->second, c.total) << c.query;
  }
}

TEST_F(Queries, ListAndByType) {
  auto all = db::list_all_entities(db(), 5000);
  ASSERT_TRUE(all.ok());
  // Sorted by entity type, then display name. Six of the seven entities come back: the Data_Source
  // row is left out, though its type would sort first.
  EXPECT_EQ(ids(*all, "entity_id"), (std::vector<std::string>{"org-2", "org-harbor", "axb", "\u00c9tienne", "plan",
                                                              "profile-default"}));
  EXPECT_EQ(db::list_all_entities(db(), 2).value().size(), 2u);

  auto orgs = db::get_entity_by_type(db(), "Organization");
  ASSERT_TRUE(orgs.ok());
  std::vector<std::string> dumped;
  for (const auto& o : *orgs) dumped.push_back(common::dump_compact(o));
  // Sorting the dumped text keeps the test independent of the order in which the rows are
  // returned.
  std::sort(dumped.begin(), dumped.end());
  // NULL metadata drops the key altogether, while valid JSON is embedded as an object and not as a
  // string.
  EXPECT_EQ(dumped, (std::vector<std::string>{
                        R"({"entity_id":"org-2","display_name":"Harbor Labs","entity_type":"Organization"})",
                        R"({"entity_id":"org-harbor","display_name":"Quay Works","metadata":{"k":1},"entity_type":"Organization"})"}));
  // Metadata that does not parse is no error for the call: the raw text comes back behind a
  // prefix, and the other fields stay readable.
  EXPECT_EQ(common::dump_compact(db::get_entity_by_type(db(), "Project").value()),
            R"([{"entity_id":"plan","display_name":"Plan 500","metadata":"Invalid JSON: not json","entity_type":"Project"}])");
  // The type is compared with its case, so "user_profile" misses the stored User_Profile row. No
  // match yields one message object, not an empty array, so a caller cannot take the array's size
  // as a count of entities.
  EXPECT_EQ(common::dump_compact(db::get_entity_by_type(db(), "user_profile").value()),
            R"([{"message":"No user_profile entities found","entity_type":"user_profile","status":"empty_result"}])");
}

TEST_F(Queries, TriplePagesInStoredOrderWithFullTotal) {
  struct Case {
    std::optional<std::string> subject;
    std::uint64_t limit, offset;
    std::vector<std::string> page;
    std::uint64_t total;
  };
  // No subject means every triple, but an empty subject is a real filter that matches none, hence
  // total 0. For profile-default the matches are t0, t2 and t4; offset 1 skips t0 and the total
  // stays 3.
  const Case cases[] = {
      {std::nullopt, 2, 1, {"t1", "t2"}, 5},
      {std::nullopt, 10, 9, {}, 5},
      {"profile-default", 2, 1, {"t2", "t4"}, 3},
      {"", 10, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = db::get_knowledge_graph_page(db(), c.subject, c.limit, c.offset);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(ids(r->first, "triple_id"), c.page);
    EXPECT_EQ(r->second, c.total);
  }
  auto first = db::get_knowledge_graph_page(db(), std::nullopt, 1, 0).value();
  EXPECT_EQ(common::dump_compact(first.first[0]),
            R"({"triple_id":"t0","subject_id":"profile-default","predicate":"WORKS_FOR","object_id":"org-harbor"})");
}

TEST_F(Queries, FilteredTriples) {
  struct Case {
    db::KnowledgeGraphQuery filter;
    std::uint64_t limit, offset;
    std::vector<std::string> page;
    std::uint64_t total;
  };
  db::KnowledgeGraphQuery none;
  // One value for each of the three exact filters, then the three "contains" filters. Empty
  // strings here count as no filter, unlike the empty subject of get_knowledge_graph_page.
  db::KnowledgeGraphQuery empties{"", "", "", "", "", ""};
  db::KnowledgeGraphQuery upper_subject;
  upper_subject.subject = "PROFILE-DEFAULT";
  db::KnowledgeGraphQuery work_and_subject;
  work_and_subject.subject = "profile-default";
  work_and_subject.predicate_contains = "work";
  db::KnowledgeGraphQuery wildcard;
  wildcard.object_contains = "x_";  // "_" is a wildcard: matches "axb"
  db::KnowledgeGraphQuery exact_predicate;
  exact_predicate.predicate = "knows";
  // Exact filters ignore case too, as PROFILE-DEFAULT and "knows" show. Filters combine with AND:
  // "work" alone fits t0, t1 and t2, the subject removes t1, and offset 1 then leaves t2 of a
  // total of 2.
  const Case cases[] = {
      {none, 10, 0, {"t0", "t1", "t2", "t3", "t4"}, 5},
      {empties, 2, 3, {"t3", "t4"}, 5},
      {upper_subject, 10, 0, {"t0", "t2", "t4"}, 3},
      {work_and_subject, 1, 1, {"t2"}, 2},
      {wildcard, 10, 0, {"t4"}, 1},
      {exact_predicate, 10, 0, {"t3", "t4"}, 2},
  };
  for (const auto& c : cases) {
    auto r = db::query_knowledge_graph_filtered(db(), c.filter, c.limit, c.offset);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(ids(r->first, "triple_id"), c.page) << c.filter.debug_string();
    EXPECT_EQ(r->second, c.total) << c.filter.debug_string();
  }
  // The text shows the filter as the caller gave it, before any case folding.
  EXPECT_EQ(upper_subject.debug_string(),
            "KnowledgeGraphQuery { subject: Some(\"PROFILE-DEFAULT\"), predicate: None, object: None, "
            "subject_contains: None, predicate_contains: None, object_contains: None }");
}

}  // namespace
