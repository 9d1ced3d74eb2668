// Batch relationship add: per-item reports, predicates shared across the
// batch, duplicates skipped, and a failure part-way.
#include "db/graph_triple_batch.hpp"

#include <gtest/gtest.h>

#include "db/graph_triples.hpp"
#include "graph_test_fixture.hpp"

namespace {

using graph_test::json;

// Feeds JSON text through batch_add_relationships and checks both the report and the stored rows,
// since a skipped or failed item shows in one and not the other. The items go in order, and each
// sees what earlier ones stored.
class TripleBatch : public graph_test::GraphDb {
 protected:
  static std::vector<common::Json> items(const char* text) {
    std::vector<common::Json> out;
    for (auto& item : json(text)) out.push_back(item);
    return out;
  }
  common::Json run(const char* text) {
    auto r = db::batch_add_relationships(db(), items(text));
    // A call that fails as a whole is recorded here and yields a null Json; refusals of single
    // items arrive inside a successful result and are left for the test to check.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : common::Json();
  }
};

TEST_F(TripleBatch, EmptyBatch) {
  EXPECT_EQ(common::dump_compact(run("[]")), R"({"created":0,"errors":[],"relationships":[]})");
}

TEST_F(TripleBatch, DuplicatesAndPredicatesOfEarlierItems) {
  // The third item differs in spelling only: its subject is trimmed, and "work for" resolves to
  // the WORKS_FOR that the first item stored moments before. All three therefore name one triple.
  auto result = run(R"([
    {"subject": "person-1", "predicate": "works for", "object": "project atlas"},
    {"subject": "person-1", "predicate": "works for", "object": "project atlas"},
    {"subject": " person-1 ", "predicate": "work for", "object": "project atlas", "confidence": 0.2}
  ])");
  EXPECT_EQ(common::dump_compact(result),
            R"({"created":1,"errors":[],"relationships":[)"
            R"({"subject":"person-1","predicate":"WORKS_FOR","object":"project atlas","status":"created"},)"
            R"({"subject":"person-1","predicate":"WORKS_FOR","object":"project atlas","status":"skipped_duplicate"},)"
            R"({"subject":"person-1","predicate":"WORKS_FOR","object":"project atlas","status":"skipped_duplicate"}]})");
  // The 0.2 of the third item is dropped with it, so the row keeps the default 1.0 of the first.
  EXPECT_EQ(rows("SELECT triple_id, confidence_score FROM knowledge_graph"),
            std::vector<std::string>{"person-1_WORKS_FOR_project_atlas|1.0"});
}

TEST_F(TripleBatch, StoredTripleKeepsItsConfidence) {
  // The single add would replace this row and its confidence; the batch leaves a stored triple as
  // it is.
  ASSERT_TRUE(db::add_relationship(db(), "a", "KNOWS", "b", 0.5).ok());
  auto result = run(R"([{"subject": "a", "predicate": "KNOWS", "object": "b", "confidence": 0.9}])");
  EXPECT_EQ(result["relationships"][0]["status"], "skipped_duplicate");
  EXPECT_EQ(one("SELECT confidence_score FROM knowledge_graph WHERE triple_id = 'a_KNOWS_b'"), "0.5");
}

TEST_F(TripleBatch, ItemErrorsAndConfidenceForms) {
  // The first five items each fail one check; the last three are valid and differ only in the form
  // of their confidence.
  auto result = run(R"([
    "plain",
    {"predicate": "KNOWS", "object": "b"},
    {"subject": "a", "predicate": "   ", "object": "b"},
    {"subject": "a", "predicate": "works-for", "object": "b"},
    {"subject": "a", "predicate": "likes", "object": ""},
    {"subject": "a", "predicate": "likes", "object": "t", "confidence": "0.8"},
    {"subject": "a", "predicate": "likes", "object": "u", "confidence": 3},
    {"subject": "a", "predicate": "likes", "object": "v", "confidence": -1}
  ])");
  // Checks run subject, predicate, object, and stop at the first failure. Without a usable subject
  // the report echoes the whole item, even a bare string. After that it names the parts accepted
  // so far, with the predicate in its stored form, LIKES. A bad item does not end the batch.
  EXPECT_EQ(common::dump_compact(result["errors"]),
            R"([{"relationship":"plain","error":"Missing or empty subject"},)"
            R"({"relationship":{"predicate":"KNOWS","object":"b"},"error":"Missing or empty subject"},)"
            R"({"subject":"a","error":"Missing or empty predicate"},)"
            R"({"subject":"a","error":"Invalid predicate: predicate must contain only letters, digits, and underscores"},)"
            R"({"subject":"a","predicate":"LIKES","error":"Missing or empty object"}])");
  EXPECT_EQ(result["created"], 3);
  // A confidence given as a string is not parsed: "0.8" falls back to the default 1.0. Numbers are
  // clamped to 0..1, so 3 becomes 1.0 and -1 becomes 0.0.
  EXPECT_EQ(rows("SELECT object_id, confidence_score FROM knowledge_graph ORDER BY rowid"),
            (std::vector<std::string>{"t|1.0", "u|1.0", "v|0.0"}));
  // The batch does not ensure the profile; it exists from the schema.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id IN ('a', 't', 'u', 'v')"), "4");
}

TEST_F(TripleBatch, FailurePartWayKeepsEarlierItems) {
  // Refuses one chosen object inside the database, so the item passes the batch's own checks and
  // fails at its insert. ABORT undoes that one statement and leaves earlier ones in place.
  exec(R"(CREATE TRIGGER refuse_boom BEFORE INSERT ON knowledge_graph WHEN NEW.object_id = 'boom'
          BEGIN SELECT RAISE(ABORT, 'refused by test'); END)");
  auto r = db::batch_add_relationships(db(), items(R"([
    {"subject": "a", "predicate": "KNOWS", "object": "b"},
    {"subject": "a", "predicate": "KNOWS", "object": "boom"},
    {"subject": "a", "predicate": "KNOWS", "object": "c"}
  ])"));
  // A database error ends the call with an error in place of the report, so the caller is not told
  // that the first item was stored.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Query execution failed: refused by test");
  // The batch is not one transaction: the first triple stays and the third item is never tried.
  // Running the same batch again would report the first as a duplicate.
  EXPECT_EQ(rows("SELECT triple_id FROM knowledge_graph"), std::vector<std::string>{"a_KNOWS_b"});
  // The stub of the failing item was written before its insert failed.
  EXPECT_EQ(rows("SELECT entity_id FROM entities WHERE entity_id IN ('b', 'boom', 'c') ORDER BY entity_id"),
            (std::vector<std::string>{"b", "boom"}));
}

TEST_F(TripleBatch, CollidingIdIsStoredBesideNotSkipped) {
  // "a b" and "a_b" both spell the id a_b_KNOWS_c. Duplicates are judged by subject, predicate and
  // object, so the second item is created, and the third is skipped because it equals the second.
  auto result = run(R"([
    {"subject": "a b", "predicate": "KNOWS", "object": "c"},
    {"subject": "a_b", "predicate": "KNOWS", "object": "c"},
    {"subject": "a_b", "predicate": "KNOWS", "object": "c"}
  ])");
  EXPECT_EQ(result["created"], 2);
  EXPECT_EQ(result["relationships"][2]["status"], "skipped_duplicate");
  EXPECT_EQ(rows("SELECT subject_id FROM knowledge_graph ORDER BY rowid"), (std::vector<std::string>{"a b", "a_b"}));
}

}  // namespace
