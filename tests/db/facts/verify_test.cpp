// Checking documents against the facts they cite, with the caller's domains.
#include "db/facts/verify.hpp"

#include <gtest/gtest.h>

#include "db/provenance.hpp"
#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
using Restriction = std::optional<std::vector<std::string>>;

// Runs documents that cite facts in HTML comments through the checker and compares the reports it
// returns. Each test gets its fact ids from the fixture's helpers and builds the document text
// around them. Two entry points are covered: one is told whether the document is derived, the
// other takes a path and works that out from stored provenance. types() reduces a report to its
// issue types in order, so an expected list is sensitive to order and repeats.
class Verify : public FactsDb {
 protected:
  std::vector<std::string> types(const Json& report) {
    std::vector<std::string> out;
    for (const Json& issue : report["issues"]) out.push_back(issue["type"]);
    return out;
  }
};

TEST_F(Verify, HiddenFactsLeakNothingAndMissingOnesAreReported) {
  const std::string career = add_confirmed("Works at Acme", "career");
  const std::string health = add_confirmed("Secret diagnosis 42", "health");
  // Three citations: one pinned to a version, one bare id, and an id that was never stored.
  const std::string doc = "Works at Acme <!-- facts: " + career + "@v1, " + health + " -->\n" +
                          "Recovered from it <!-- facts: fact-0000 -->\n";
  struct Case {
    Restriction restriction;
    std::vector<std::string> types;
  };
  // No restriction and "*" both open every domain, so only fact-0000 is reported. An empty list is
  // not the same as no restriction: it hides both stored facts, giving two inaccessible issues and
  // one missing.
  const std::vector<Case> cases = {
      {std::nullopt, {"missing_fact"}},
      {Restriction{{"*"}}, {"missing_fact"}},
      {Restriction{{"career"}}, {"inaccessible_fact", "missing_fact"}},
      {Restriction{std::vector<std::string>{}}, {"inaccessible_fact", "inaccessible_fact", "missing_fact"}},
  };
  for (const Case& c : cases) {
    auto r = db::facts::verify_document(db(), doc, true, c.restriction);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(types(*r), c.types);
    EXPECT_EQ((*r)["derived"], true);
    EXPECT_EQ((*r)["issues"].dump().find("diagnosis"), std::string::npos);
  }
}

TEST_F(Verify, AnUnmarkedDocumentGetsTheDerivedWarningFirst) {
  const std::string id = add_confirmed("Works at Acme", "career");
  // Both spellings of the marker, with and without a version, name one id, so the report lists a
  // single fact.
  const std::string doc = "Works at Acme <!-- facts: " + id + " -->\nWorks at Acme too <!-- fact: " + id + "@v1 -->\n";
  auto marked = db::facts::verify_document(db(), doc, true, std::nullopt).value();
  EXPECT_EQ(marked["ok"], true);
  EXPECT_EQ(marked["summary"]["warnings"], 0);
  EXPECT_EQ(marked["facts"].size(), 1u);

  auto unmarked = db::facts::verify_document(db(), doc, false, std::nullopt).value();
  EXPECT_EQ(unmarked["ok"], false);
  EXPECT_EQ(unmarked["derived"], false);
  EXPECT_EQ(unmarked["summary"]["warnings"], 1);
  EXPECT_EQ(unmarked["issues"][0].dump(),
            R"({"severity":"warning","type":"not_flagged_derived","line":0,"text":"","message":"This document is not )"
            R"(flagged as derived, so future searches will treat it as source material. Call set_document_provenance )"
            R"(with provenance 'derived'.","fact_ref":null})");
  // The order of the keys is compared too, with "derived" last.
  std::vector<std::string> keys;
  for (const auto& [key, value] : unmarked.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "summary", "issues", "facts", "limits", "derived"}));
}

TEST_F(Verify, AfterAWriteOnlyDerivedOrCitingDocumentsAreChecked) {
  const std::string path = vault_.dir().str("out/letter.md");
  // A good result may hold no report: this text has no marker and its path has no provenance. The
  // next one cites "none", which is enough to be checked.
  EXPECT_FALSE(db::facts::verify_generated(db(), path, "Plain notes about nothing much.", std::nullopt).value());
  auto citing = db::facts::verify_generated(db(), path, "Line <!-- facts: none -->", std::nullopt).value();
  ASSERT_TRUE(citing);
  EXPECT_EQ((*citing)["issues"][0]["type"], "not_flagged_derived");
  // Must come after the two calls above, which need the path still unmarked.
  ASSERT_TRUE(db::set_document_provenance(db(), path, "derived", "test").ok());
  auto derived = db::facts::verify_generated(db(), path, "No citations here.", std::nullopt).value();
  ASSERT_TRUE(derived);
  EXPECT_EQ((*derived)["derived"], true);
  EXPECT_EQ((*derived)["ok"], true);
}

}  // namespace
