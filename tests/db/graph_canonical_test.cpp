// Similarity, canonical vocabulary and the normal forms of types and
// predicates: pure functions, checked against worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/jaro_winkler.hpp"
#include "common/text.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_triples.hpp"

namespace {

// For persons and person, (6/7 + 1 + 1) / 3 gives a Jaro score of 0.9524, and the shared prefix
// adds 4 * 0.1 * 0.0476, for 0.9714. The prefix counts up to four characters, although here six
// agree.
TEST(JaroWinkler, WorkedExamples) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"", "", 1.0},
      {"", "x", 0.0},
      {"abc", "xyz", 0.0},
      {"persons", "person", 0.9714285714285714},
      {"data source", "data_source", 0.9636363636363636},
      {"companies", "company", 0.9047619047619048},
      {"works_for", "work_for", 0.9777777777777777},
      {"works_for", "works_at", 0.8833333333333333},
      {"harbor view", "harbour view", 0.9833333333333333},
      {"quill", "quail", 0.8933333333333333},
      {"maria lopez", "mariah lopez", 0.9833333333333333},
      // One character each, counted as characters and not as bytes.
      {"jos\u00e9", "jose", 0.8833333333333334},
      {"\u00e9", "\u00e9", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(common::jaro_winkler(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
    // Swapping the arguments must not change the score beyond rounding.
    EXPECT_NEAR(common::jaro_winkler(c.b, c.a), c.expected, 1e-12) << c.b << " / " << c.a;
  }
}

TEST(JaroWinkler, ThresholdExampleLandsExactlyOnIt) {
  // Jaro 0.8666... plus 0.1 * 4 * (1 - 0.8666...) must give 0.92 itself, so
  // the pair qualifies at the 0.92 threshold.
  const double score = common::jaro_winkler("kestrel labs", "kestrel laboratories");
  // Compared for equality and not with a tolerance, because a score one rounding step below would
  // fail the >= test. All 12 characters of the shorter name match among the 20 of the longer, so
  // Jaro is (1 + 12/20 + 1) / 3.
  EXPECT_EQ(score, 0.92);
  EXPECT_TRUE(score >= db::kCanonicalSimilarity);
}

TEST(CanonicalizeValue, CasePassSimilarityPassAndNewValues) {
  struct Case {
    std::vector<std::string> known;
    const char* value;
    const char* expected;
    std::vector<std::string> known_after;
  };
  // Persons scores 0.971 against Person and is folded into it, while companies scores 0.905
  // against company, below 0.92, and becomes an entry of its own. In the case with WORK_FOR listed
  // first, both entries lack one character of works_for and tie, so the first stays.
  const Case cases[] = {
      {{"Person"}, "person", "Person", {"Person"}},
      {{"Person"}, "Persons", "Person", {"Person"}},
      {{"Data_Source"}, "data source", "Data_Source", {"Data_Source"}},
      {{"company"}, "companies", "companies", {"company", "companies"}},
      {{}, "Skill", "Skill", {"Skill"}},
      // The case pass wins over a nearly as similar earlier entry.
      {{"Organisation", "Organization"}, "ORGANIZATION", "Organization", {"Organisation", "Organization"}},
      // On equal similarity the earlier entry wins.
      {{"WORKS_FOX", "WORKS_FOY"}, "WORKS_FOR", "WORKS_FOX", {"WORKS_FOX", "WORKS_FOY"}},
      // A later entry that is strictly more similar replaces an earlier one.
      {{"WORKS_FOR_X", "WORK_FOR"}, "works_for", "WORK_FOR", {"WORKS_FOR_X", "WORK_FOR"}},
      {{"WORK_FOR", "WORKS_FO"}, "works_for", "WORK_FOR", {"WORK_FOR", "WORKS_FO"}},
      // Non-ASCII letters are not folded by the case pass, but by similarity.
      {{"\u00c9cole"}, "\u00e9cole", "\u00c9cole", {"\u00c9cole"}},
  };
  for (const auto& c : cases) {
    // The call appends a value it does not recognise, so each case works on its own copy.
    auto known = c.known;
    EXPECT_EQ(db::canonicalize_value(c.value, known), c.expected) << c.value;
    EXPECT_EQ(known, c.known_after) << c.value;
  }
}

TEST(CanonicalizeValue, LaterCallsConvergeOnAcceptedValue) {
  std::vector<std::string> known;
  EXPECT_EQ(db::canonicalize_value("skill", known), "skill");
  EXPECT_EQ(db::canonicalize_value("SKILL", known), "skill");
  EXPECT_EQ(db::canonicalize_value("skills", known), "skill");
  EXPECT_EQ(known, std::vector<std::string>{"skill"});
}

// Runs of white space, Unicode spaces included, become one space and the ends are trimmed. Case
// and underscores stay as given.
TEST(NormalForms, EntityTypes) {
  EXPECT_EQ(db::normalize_entity_type("  data\t  source ").value(), "data source");
  EXPECT_EQ(db::normalize_entity_type("Data_Source").value(), "Data_Source");
  EXPECT_EQ(db::normalize_entity_type("\u3000big\u00a0table\n").value(), "big table");
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = db::normalize_entity_type(blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Query execution failed: entity_type cannot be empty");
  }
}

TEST(NormalForms, Predicates) {
  const std::string length_error = "Query execution failed: predicate must be 1\u201364 characters";
  const std::string char_error =
      "Query execution failed: predicate must contain only letters, digits, and underscores";
  struct Case {
    std::string input;
    std::string expected;  // normal form, or the error display text
  };
  // Trimming comes first, so a blank input fails the length rule. Upper-casing comes before the
  // character rule: ß turns into SS and passes, while é turns into É and does not. A space inside
  // becomes an underscore, a tab does not.
  const Case cases[] = {
      {" works for ", "WORKS_FOR"},
      {"is part of", "IS_PART_OF"},
      {"stra\u00dfe", "STRASSE"},
      {"works_for", "WORKS_FOR"},
      {"works-for", char_error},
      {"works\tfor", char_error},
      {"caf\u00e9", char_error},
      {std::string(64, 'a'), std::string(64, 'A')},
      {std::string(65, 'a'), length_error},
      // 33 "ß" are 66 bytes once upper-cased: the length rule counts bytes.
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "\u00df"; return s; }(), length_error},
      {"", length_error},
      {"   ", length_error},
  };
  for (const auto& c : cases) {
    auto r = db::normalize_predicate(c.input);
    // One comparison serves both outcomes, because the error texts hold lower-case letters that no
    // normal form can hold.
    EXPECT_EQ(r.ok() ? r.value() : r.error().display(), c.expected) << c.input;
  }
}

TEST(NormalForms, StubTypeReadsTheLastComponentsExtension) {
  struct Case {
    const char* id;
    bool has_extension;
  };
  // A leading dot, as in .env, and a dot in an earlier folder, as in dir.d/readme, do not count; a
  // trailing slash is ignored. The text after the dot need not look like an extension, so J. Smith
  // has one.
  const Case cases[] = {
      {"file:/home/u/cv.pdf", true}, {"report.pdf", true}, {"J. Smith", true},
      {"notes/a.b/", true},          {"acme", false},      {".env", false},
      {"dir.d/readme", false},       {"..", false},        {"a/..", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::id_has_file_extension(c.id), c.has_extension) << c.id;
}

}  // namespace
