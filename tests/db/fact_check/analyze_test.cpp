// The document claim checker over small documents, one per issue kind.
#include "db/fact_check/analyze.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;
using db::fact_check::CheckedFact;
using db::fact_check::FactTable;

// Builds a fact that raises no issue by its status; tests then change one property at a time to
// provoke the issue they want.
CheckedFact confirmed(const std::string& id, const std::string& statement, Json fields = Json::object(),
                      const std::string& kind = "achievement", std::int64_t version = 1) {
  CheckedFact f;
  f.id = id;
  f.status = "user_confirmed";
  f.statement = statement;
  f.fields = std::move(fields);
  f.kind = kind;
  f.version = version;
  return f;
}

// Files each fact under its own id, the key that citations in a document refer to.
FactTable table_of(std::vector<CheckedFact> facts) {
  FactTable table;
  for (auto& f : facts) table.emplace(f.id, std::move(f));
  return table;
}

// Keeps the report's order and repeats, so comparing the result also catches an extra or doubled
// issue.
std::vector<std::string> types(const Json& report) {
  std::vector<std::string> out;
  for (const Json& issue : report["issues"]) out.push_back(issue["type"]);
  return out;
}

TEST(ClaimChecker, EmptyTextIsClean) {
  Json report = db::fact_check::analyze("", {});
  EXPECT_EQ(report["ok"], true);
  // Comparing the dump fixes the key names and their order along with the zeros.
  EXPECT_EQ(report["summary"].dump(),
            R"({"claim_lines":0,"cited_lines":0,"uncited_claims":0,"distinct_facts_cited":0,"errors":0,"warnings":0})");
  EXPECT_TRUE(report["issues"].empty());
  EXPECT_TRUE(report["facts"].empty());
  // Only the opening is compared, so the rest of this sentence can be reworded freely.
  EXPECT_TRUE(report["limits"].get<std::string>().starts_with("Checks citation validity"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "summary", "issues", "facts", "limits"}));
}

TEST(ClaimChecker, EachIssueKindOnASmallDocument) {
  CheckedFact inferred = confirmed("fact-b2", "Mentored two interns");
  inferred.status = "inferred";
  CheckedFact rejected = confirmed("fact-c3", "Speaks French");
  rejected.status = "rejected";
  CheckedFact disputed = confirmed("fact-d4", "Lives in Berlin");
  disputed.disputed = true;
  // Carries just an id and a status, with no statement or fields for the checker to quote.
  CheckedFact hidden;
  hidden.id = "fact-e5";
  hidden.status = "inaccessible";
  const FactTable table = table_of({
      confirmed("fact-a1", "Grew revenue 40% in 2021"),
      inferred,
      rejected,
      disputed,
      hidden,
      confirmed("fact-f6", "Edited statement", Json::object(), "skill", 3),
      confirmed("fact-a7", "Joined Acme in May 2020"),
      confirmed("fact-a8", "Role at Acme", {{"title", "Software Engineer"}, {"employer", "Acme Corp"}}, "role"),
  });
  struct Case {
    std::string line;
    std::vector<std::string> types;
    std::string first_message;  // a prefix of the first issue's message
    Json fact_ref;
  };
  // Each line is built to raise exactly one issue. In "Grew revenue 45% in 2021" the year is in
  // the fact and 45 is not. "March 2020" is a date issue because the fact states 2020, but with
  // May. "Senior software engineer at ACME Corp." contains title and employer once case and
  // punctuation are ignored, so just the added seniority is reported. The last field is the
  // citation as written, version included, or null when the issue is not tied to a single
  // citation.
  const std::vector<Case> cases = {
      {"Built a billing pipeline for the sales team", {"uncited_claim"}, "This line makes a claim but cites no fact.",
       nullptr},
      {"Led the team <!-- facts: fact-99 -->", {"missing_fact"},
       "Cited fact 'fact-99' does not exist (it may have been deleted).", "fact-99"},
      {"Led the team <!-- facts: fact-e5 -->", {"inaccessible_fact"},
       "Cited fact fact-e5 is in a fact domain this agent has not been granted", "fact-e5"},
      {"Speaks French <!-- facts: fact-c3@v1 -->", {"rejected_fact"},
       "Cited fact fact-c3@v1 was rejected by the user and must not be used.", "fact-c3@v1"},
      {"Mentored two interns <!-- facts: fact-b2 -->", {"unconfirmed_fact"},
       "Cited fact fact-b2 has not been confirmed by the user yet.", "fact-b2"},
      {"Lives in Berlin <!-- facts: fact-d4 -->", {"disputed_fact"}, "Cited fact fact-d4 is disputed:", "fact-d4"},
      {"Edited <!-- facts: fact-f6@v2 -->", {"stale_citation"},
       "Cited fact-f6@v2 but the fact is now at v3 \u2014 its wording or values were edited since this was written. "
       "Re-check this line against the current fact: Edited statement",
       "fact-f6@v2"},
      {"Grew revenue 45% in 2021 <!-- facts: fact-a1 -->", {"unsupported_number"},
       "Number(s) 45 appear here but in none of the facts cited for this line.", nullptr},
      {"Joined Acme in March 2020 <!-- facts: fact-a7 -->", {"unsupported_date"},
       "Date(s) mar 2020 appear here but the cited facts don't state that month and year together.", nullptr},
      {"Software developer at Acme <!-- facts: fact-a8 -->", {"field_not_verbatim"},
       "This line cites fact-a8 but doesn't contain its exact title 'Software Engineer' and employer 'Acme Corp'. "
       "Write names and titles exactly as the fact stores them (case and punctuation aside).",
       nullptr},
      {"Senior software engineer at ACME Corp. <!-- facts: fact-a8 -->", {"title_inflation"},
       "The title 'Software Engineer' appears here as 'senior Software Engineer', which adds a seniority word the "
       "fact doesn't state.",
       nullptr},
  };
  for (const Case& c : cases) {
    Json report = db::fact_check::analyze(c.line + "\n", table);
    EXPECT_EQ(types(report), c.types) << c.line;
    // Any of these kinds is enough to make the whole document fail.
    EXPECT_EQ(report["ok"], false) << c.line;
    // EXPECT does not stop the test, so an empty list has to be skipped before its first element
    // is used.
    if (report["issues"].empty()) continue;
    const Json& issue = report["issues"][0];
    EXPECT_TRUE(issue["message"].get<std::string>().starts_with(c.first_message)) << issue["message"];
    EXPECT_EQ(issue["fact_ref"], c.fact_ref) << c.line;
    EXPECT_EQ(issue["line"], 1);
  }
}

TEST(ClaimChecker, SegmentsClaimsAndCitationsOnFollowingLines) {
  const FactTable table = table_of({confirmed("fact-a1", "Led 12 engineers")});
  // Comment-only lines hand their citations and marker to the line above;
  // one at the top is dropped.
  const std::string doc =
      "<!-- facts: fact-zz -->\r\n"
      "# Jane Doe\r\n"
      "## Acme 2019 - 2021\n"
      "Core skills\n"
      "- Python, Go, SQL\n"
      "Built a billing pipeline for the sales team\n"
      "<!-- facts: none -->\n"
      "\n"
      "1. Led 12 engineers <!-- facts: fact-a1 -->\n"
      "Led twelve engineers across two teams\n"
      "   <!-- facts: fact-a1@v1 -->\n";
  Json report = db::fact_check::analyze(doc, table);
  // The id fact-zz is not in the table, so a missing_fact here would mean the citation at the top
  // had not been dropped.
  EXPECT_EQ(types(report), (std::vector<std::string>{"uncited_claim"}));
  EXPECT_EQ(report["issues"][0]["line"], 3);
  EXPECT_EQ(report["issues"][0]["text"], "## Acme 2019 - 2021");
  EXPECT_EQ(report["summary"]["claim_lines"], 3);
  EXPECT_EQ(report["summary"]["cited_lines"], 2);
  // Two citations of one fact give one entry. Its cited_version comes from the first, which names
  // no version, hence null.
  EXPECT_EQ(report["facts"].dump(),
            R"([{"id":"fact-a1","status":"user_confirmed","cited_version":null,"current_version":1,"stale":false}])");
}

TEST(ClaimChecker, FactEntriesAndDatesOfWholeDocuments) {
  const FactTable table = table_of({confirmed("fact-a1", "Joined since March 5, 2020", Json::object(), "role", 3)});
  Json report = db::fact_check::analyze(
      "Joined in March 2020 <!-- facts: fact-a1@v3 -->\n"
      "Joined on March 5th, 2020 <!-- facts: fact-a1@v2 -->\n"
      "Joined in March 2019 <!-- facts: fact-a1@v3 -->\n",
      table);
  // The day of a full date is not a number; a year no fact states is a
  // number issue, not a date issue.
  EXPECT_EQ(types(report), (std::vector<std::string>{"stale_citation", "unsupported_number"}));
  EXPECT_EQ(report["issues"][1]["message"].get<std::string>().substr(0, 15), "Number(s) 2019 ");
  // The shown version is again that of the first citation, 3, but stale is true because the second
  // line cites v2: one outdated citation marks the fact.
  EXPECT_EQ(report["facts"].dump(),
            R"([{"id":"fact-a1","status":"user_confirmed","cited_version":3,"current_version":3,"stale":true}])");
}

// With two facts cited it is unclear whose title the line should repeat, and a skill is not a kind
// whose title must appear word for word, so neither case is reported. The inflation check has no
// such limit and reports once per cited fact, hence two issues. The texts have no final newline,
// and the last line is still checked.
TEST(ClaimChecker, VerbatimCheckOnlyForOneFactOfANameKind) {
  const FactTable table =
      table_of({confirmed("fact-a8", "Role", {{"title", "Software Engineer"}}, "role"),
                confirmed("fact-b1", "Skill", {{"title", "Software Engineer"}}, "skill")});
  EXPECT_TRUE(types(db::fact_check::analyze("Software developer <!-- facts: fact-a8, fact-b1 -->", table)).empty());
  EXPECT_TRUE(types(db::fact_check::analyze("Software developer <!-- facts: fact-b1 -->", table)).empty());
  // Title inflation still runs over both facts.
  EXPECT_EQ(types(db::fact_check::analyze("Senior Software Engineer <!-- facts: fact-a8, fact-b1 -->", table)),
            (std::vector<std::string>{"title_inflation", "title_inflation"}));
}

// The line has 206 characters; the issue keeps the first 160 and adds a single ellipsis character,
// so the quoted text can be 161 long.
TEST(ClaimChecker, LongLinesAreCutInIssues) {
  const std::string line(200, 'a');
  Json report = db::fact_check::analyze(line + " b c d", {});
  EXPECT_EQ(report["issues"][0]["text"], std::string(160, 'a') + "\u2026");
}

}  // namespace
