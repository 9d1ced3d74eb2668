// Relationship triples: the single add with its stubs and canonical
// predicates, the triple id form, deletes and the row parser.
#include "db/graph_triples.hpp"

#include <gtest/gtest.h>

#include "db/graph_entities.hpp"
#include "graph_test_fixture.hpp"

namespace {

// Drives add_relationship, delete_relationship and parse_kg_row against the database and compares
// the returned JSON with the stored rows. Listing by rowid makes the order of writing visible,
// which matters because adding a triple again moves it.
class Triples : public graph_test::GraphDb {
 protected:
  common::Json add(const char* s, const char* p, const char* o, std::optional<double> c = std::nullopt) {
    auto r = db::add_relationship(db(), s, p, o, c);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : common::Json();
  }
  std::vector<std::string> triples() {
    return rows("SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph ORDER BY rowid");
  }
};

TEST_F(Triples, AddFormsIdWithSpacesAndCreatesStubs) {
  // Removes the profile row that the schema created, so the add has to put it back.
  exec("DELETE FROM entities");
  auto triple = add("  person-1 ", " works for ", "project atlas");
  // All three parts are trimmed, and the predicate is upper-cased with underscores for spaces. In
  // the id alone the object's space becomes an underscore too; object_id keeps "project atlas" as
  // given.
  EXPECT_EQ(common::dump_compact(triple),
            R"({"triple_id":"person-1_WORKS_FOR_project_atlas","subject_id":"person-1","predicate":"WORKS_FOR",)"
            R"("object_id":"project atlas","confidence_score":1.0})");
  // The profile comes first with rowid 1, then the two stubs.
  EXPECT_EQ(rows("SELECT rowid, entity_id, entity_type, display_name, metadata FROM entities ORDER BY rowid"),
            (std::vector<std::string>{"1|profile-default|User_Profile|My Profile|NULL",
                                      "2|person-1|Person|person-1|NULL",
                                      "3|project atlas|Person|project atlas|NULL"}));
  // This object gets a Data_Source stub where the earlier ones became Person. Its dot survives in
  // the triple id.
  add("person-1", "AUTHOR_OF", "cv 2024.pdf");
  EXPECT_EQ(one("SELECT entity_type FROM entities WHERE entity_id = 'cv 2024.pdf'"), "Data_Source");
  EXPECT_EQ(one("SELECT triple_id FROM knowledge_graph WHERE object_id = 'cv 2024.pdf'"),
            "person-1_AUTHOR_OF_cv_2024.pdf");
}

TEST_F(Triples, PredicatesAreCanonicalisedAgainstStoredOnes) {
  add("a", "works for", "b");
  struct Case {
    const char* predicate;
    const char* stored;
  };
  // "work for" is close enough to the stored WORKS_FOR to be folded into it, while "works at" is a
  // predicate of its own and must stay WORKS_AT.
  const Case cases[] = {{"work for", "WORKS_FOR"}, {"works_for", "WORKS_FOR"}, {"works at", "WORKS_AT"}};
  for (const auto& c : cases) EXPECT_EQ(add("a", c.predicate, "c")["predicate"], c.stored) << c.predicate;
  // A hyphen is refused, not turned into an underscore as a space is.
  auto bad = db::add_relationship(db(), "a", "works-for", "b", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "Query execution failed: predicate must contain only letters, digits, and underscores");
}

TEST_F(Triples, ConfidenceIsClampedAndReAddReplaces) {
  struct Case {
    std::optional<double> given;
    const char* stored;
  };
  // NaN needs its own rule, because comparisons with it are false and a plain clamp would let it
  // through. It follows 0.25 in the list, so reading 1.0 also proves that the row was rewritten.
  const Case cases[] = {{std::nullopt, "1.0"}, {1.7, "1.0"}, {-0.2, "0.0"}, {0.25, "0.25"}, {std::nan(""), "1.0"}};
  for (const auto& c : cases) {
    add("s", "KNOWS", "o", c.given);
    EXPECT_EQ(one("SELECT confidence_score FROM knowledge_graph WHERE triple_id = 's_KNOWS_o'"), c.stored);
  }
  add("x", "KNOWS", "y");
  // Replacing writes a new row with a higher rowid. The triple s_KNOWS_o was stored first, yet it
  // now follows x_KNOWS_y, and a listing in stored order shows it in its new place.
  add("s", "KNOWS", "o", 0.5);
  // One row per triple; the re-added one moved to the end of the stored order.
  EXPECT_EQ(triples(), (std::vector<std::string>{"x_KNOWS_y|x|KNOWS|y|1.0", "s_KNOWS_o|s|KNOWS|o|0.5"}));
}

TEST_F(Triples, CollidingTripleIdDoesNotReplaceDifferentRelationship) {
  // "a b" and "a_b" spell the same id; the second relationship must be kept
  // beside the first, not in its place.
  auto first = add("a b", "KNOWS", "c");
  auto second = add("a_b", "KNOWS", "c");
  EXPECT_EQ(first["triple_id"], "a_b_KNOWS_c");
  const std::string second_id = second["triple_id"];
  // The later triple gets the shared id, a tilde and 16 more characters: 12 + 16 = 28 in total.
  // The first keeps the plain form.
  EXPECT_EQ(second_id.substr(0, 12), "a_b_KNOWS_c~");
  EXPECT_EQ(second_id.size(), 12u + 16u);
  EXPECT_EQ(triples(), (std::vector<std::string>{"a_b_KNOWS_c|a b|KNOWS|c|1.0", second_id + "|a_b|KNOWS|c|1.0"}));

  // Adding either again replaces only itself, under the same id.
  EXPECT_EQ(add("a_b", "KNOWS", "c", 0.5)["triple_id"], second_id);
  EXPECT_EQ(add("a b", "KNOWS", "c", 0.4)["triple_id"], "a_b_KNOWS_c");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph"), "2");

  // The other collision shape: predicate A_B after x versus predicate B after x_A.
  auto p1 = add("x", "A_B", "o");
  auto p2 = add("x_A", "B", "o");
  EXPECT_NE(p1["triple_id"], p2["triple_id"]);
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph"), "4");
}

TEST_F(Triples, AddRefusesBlankIdsBeforeOpening) {
  // If the ids were checked after opening, this path would give an error about the database
  // instead of the one expected below.
  auto r = db::add_relationship(vault.dir().str("missing/sub/no.db"), "  ", "KNOWS", "b", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Query execution failed: subject and object entity IDs are required");
}

TEST_F(Triples, DeleteByIdOrByTriple) {
  add("person-1", "works for", "org");
  add("person-1", "KNOWS", "p2");
  struct Case {
    std::optional<std::string> s, p, o, id;
    std::string expected;
  };
  // The order matters, as each case works on what the previous one left. A triple_id wins over the
  // other arguments, so "ignored" has no effect. Deleting it again is a normal not_found result,
  // not an error. Deletion does not fold predicates into stored ones: "work for" becomes WORK_FOR
  // and misses the WORKS_FOR row that the last case then removes.
  const Case cases[] = {
      {"ignored", std::nullopt, std::nullopt, " person-1_KNOWS_p2 ",
       R"({"status":"deleted","triple_id":"person-1_KNOWS_p2","deleted_count":1})"},
      {std::nullopt, std::nullopt, std::nullopt, "person-1_KNOWS_p2",
       R"({"status":"not_found","triple_id":"person-1_KNOWS_p2","message":"No relationship found with that triple_id"})"},
      {"person-1", "work for", "org", std::nullopt,
       R"({"status":"not_found","subject":"person-1","predicate":"WORK_FOR","object":"org",)"
       R"("message":"No relationship found matching subject+predicate+object"})"},
      {" person-1", "works for", "org ", std::nullopt,
       R"({"status":"deleted","subject":"person-1","predicate":"WORKS_FOR","object":"org","deleted_count":1})"},
  };
  for (const auto& c : cases) {
    auto r = db::delete_relationship(db(), c.s, c.p, c.o, c.id);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(common::dump_compact(*r), c.expected);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph"), "0");
  // Deleting relationships leaves their entities, stubs included, in place.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id IN ('person-1', 'org', 'p2')"), "3");

  // A blank triple_id is an error and does not fall back to the other three. Without an id, absent
  // parts are reported in the order subject, predicate, object. A part that is present but blank
  // gets a different message from an absent one.
  const Case errors[] = {
      {std::nullopt, std::nullopt, std::nullopt, "  ", "Query execution failed: triple_id cannot be empty"},
      {std::nullopt, "KNOWS", "o", std::nullopt,
       "Query execution failed: subject is required when triple_id is not provided"},
      {"s", std::nullopt, std::nullopt, std::nullopt,
       "Query execution failed: predicate is required when triple_id is not provided"},
      {"s", "KNOWS", std::nullopt, std::nullopt,
       "Query execution failed: object is required when triple_id is not provided"},
      {"s", "KNOWS", " ", std::nullopt, "Query execution failed: subject and object cannot be empty"},
      {"s", "a-b", "o", std::nullopt,
       "Query execution failed: predicate must contain only letters, digits, and underscores"},
  };
  for (const auto& c : errors) {
    auto r = db::delete_relationship(db(), c.s, c.p, c.o, c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.expected);
  }
}

TEST_F(Triples, RowParserLeavesOutUnreadableColumns) {
  // One connection serves the whole test because the foreign_keys setting holds only for the
  // connection that sets it. It has to be off, as no entities "s" or "o" exist for these rows.
  auto conn = db_test::open(db());
  db_test::exec(conn, R"(PRAGMA foreign_keys = OFF;
      INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) VALUES
        ('t1', NULL, 'P', 'o', NULL), ('t2', 's', 'P', NULL, 1), ('t3', 's', 'P', 'o', 'high'))");
  auto stmt = conn.prepare(
      "SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph ORDER BY rowid");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::string> parsed;
  while (stmt->step().value()) parsed.push_back(common::dump_compact(db::parse_kg_row(*stmt)));
  // A column that is NULL or of the wrong type loses its key, and the rest of the row is kept. The
  // text 'high' is not read as 0, which would look like a real score, while the integer 1 is
  // accepted and comes out as 1.0.
  EXPECT_EQ(parsed, (std::vector<std::string>{
                        R"({"triple_id":"t1","predicate":"P","object_id":"o"})",
                        R"({"triple_id":"t2","subject_id":"s","predicate":"P","confidence_score":1.0})",
                        R"({"triple_id":"t3","subject_id":"s","predicate":"P","object_id":"o"})"}));
}

}  // namespace
