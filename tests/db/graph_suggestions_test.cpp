// Entity suggestions from a short indexed document, and the two extractors.
#include "db/graph_suggestions.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "graph_test_fixture.hpp"

namespace {

using Strings = std::vector<std::string>;

// Flattens each candidate to "type|name|confidence|evidence", so one comparison covers the order
// and all four fields, and a failure prints readable lines.
Strings describe(const std::vector<common::Json>& candidates) {
  Strings out;
  for (const auto& c : candidates)
    out.push_back(c["type"].get<std::string>() + "|" + c["name"].get<std::string>() + "|" +
                  common::dump_compact(c["confidence"]) + "|" + c["evidence"].get<std::string>());
  return out;
}
// Takes the JSON array found under "candidates"; the extractors return a vector and use the
// overload above.
Strings describe(const common::Json& candidates) {
  return describe(std::vector<common::Json>(candidates.begin(), candidates.end()));
}

// Indexes two files and runs suggest_entities over them, which picks files by name, joins their
// chunks and gathers the candidates of the extractors. The tests without this fixture call those
// extractors directly on plain text and need no database.
class Suggestions : public graph_test::GraphDb {
 protected:
  void SetUp() override {
    GraphDb::SetUp();
    auto conn = db_test::open(db());
    // Two chunks of one résumé (joined with a line feed) and an unrelated file.
    const char* chunks[][3] = {
        {"c1", "/v/Resume.md", "Contact: Maria Lopez\nSenior engineer\r"},
        {"c2", "/v/Resume.md", "He worked at Harbor Widgets Inc.\nSkills: Python, JavaScript, CI/CD, Kotlin"},
        {"c3", "/v/other.md", "Nothing here by Ann Lee"},
    };
    // Each row is id, path, content, while the statement wants content before source_file, hence
    // c[0], c[2], c[1].
    for (auto& c : chunks)
      ASSERT_TRUE(conn.execute("INSERT INTO embeddings (chunk_id, content, source_file) VALUES (?, ?, ?)", c[0], c[2], c[1])
                      .ok());
  }
  common::Json suggest(const char* file, std::optional<double> min = std::nullopt,
                       std::optional<Strings> types = std::nullopt) {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller gets a null Json.
    auto r = db::suggest_entities(db(), file, min, types);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : common::Json();
  }
};

TEST_F(Suggestions, ShortResume) {
  // The stored path is "/v/Resume.md": the name is matched without regard to case or directory.
  // The answer repeats the name as it was asked for, not the stored path.
  auto r = suggest("resume.md");
  EXPECT_EQ(r["filename"], "resume.md");
  // Candidates come as persons, organizations, then skills, with the higher confidence first
  // within each kind. The suffix pass starts at the capital of "He" and so takes in the verb,
  // while the pass keyed on "at" finds the shorter name at 0.75. Words already reported at 0.85,
  // such as Python, are not repeated at 0.72. Kotlin stands on the same Skills line but gets just
  // the lower score.
  EXPECT_EQ(describe(r["candidates"]),
            (Strings{
                "Person|Maria Lopez|0.98|Found in header: 'Contact: Maria Lopez'",
                "Organization|He worked at Harbor Widgets Inc|0.9|Found with company suffix: 'He worked at Harbor Widgets Inc'",
                "Organization|Harbor Widgets Inc|0.75|Found in experience section: 'at Harbor Widgets Inc'",
                "Skill|Python|0.85|Found in skills section: 'Python'",
                "Skill|Java|0.85|Found in skills section: 'Java'",
                "Skill|JavaScript|0.85|Found in skills section: 'JavaScript'",
                "Skill|CI/CD|0.85|Found in skills section: 'CI/CD'",
                "Skill|Contact|0.72|Found technical term near skills section: 'Contact'",
                "Skill|Maria|0.72|Found technical term near skills section: 'Maria'",
                "Skill|Lopez|0.72|Found technical term near skills section: 'Lopez'",
                "Skill|Senior|0.72|Found technical term near skills section: 'Senior'",
                "Skill|Harbor|0.72|Found technical term near skills section: 'Harbor'",
                "Skill|Widgets|0.72|Found technical term near skills section: 'Widgets'",
                "Skill|Inc|0.72|Found technical term near skills section: 'Inc'",
                "Skill|Skills|0.72|Found technical term near skills section: 'Skills'",
                "Skill|Kotlin|0.72|Found technical term near skills section: 'Kotlin'",
            }));
}

TEST_F(Suggestions, TypesAndMinimumFilter) {
  struct Case {
    const char* file;
    std::optional<double> min;
    std::optional<Strings> types;
    std::size_t count;
  };
  // The counts come from the 16 candidates of ShortResume: 1 person, 2 organizations, 13 skills.
  // The minimum is inclusive, so 0.9 keeps the scores 0.98 and 0.9. Leaving it out still lets the
  // 0.72 skills through. Type names are compared with their case, and an empty list selects no
  // type at all, whereas an absent one selects every type.
  const Case cases[] = {
      {"resume", 0.9, std::nullopt, 2},
      {"resume", 0.99, std::nullopt, 0},
      {"resume", 0.0, std::nullopt, 16},
      {"resume", std::nullopt, Strings{"Skill"}, 13},
      {"resume", std::nullopt, Strings{"person"}, 0},
      {"resume", std::nullopt, Strings{}, 0},
      // An empty filename matches every file: Ann Lee's line holds the cue "by".
      {"", std::nullopt, Strings{"Person"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest(c.file, c.min, c.types)["candidates"].size(), c.count) << c.file;
  // A name no indexed file matches is an error, not a file without names.
  auto none = db::suggest_entities(db(), "nothing-matches", std::nullopt, Strings{"Person"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().reader_text(),
            "No indexed file matches 'nothing-matches'; list_ingested_files shows the indexed files");
}

TEST(SuggestionExtractors, PersonNamesByLineAndCue) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += i == 7 ? "Ludo Berg wrote this\n" : i == 29 ? "Ann Lee\n" : "x\n";
  // Pushes the other lines down by one, so Ludo Berg stands on the ninth line and Ann Lee on the
  // thirty-first.
  text.insert(0, "Ann Bo Cy Dee Eve Fay\n");
  // A name holds at most four words, so the six capitalised words split into four and two.
  // Confidence falls with the depth of the line: 0.98 on the first, 0.85 on the ninth, 0.65 on the
  // thirty-first. The evidence wording stays the same at each depth.
  EXPECT_EQ(describe(db::extract_person_names(text)),
            (Strings{"Person|Ann Bo Cy Dee|0.98|Found near document start: 'Ann Bo Cy Dee Eve Fay'",
                     "Person|Eve Fay|0.98|Found near document start: 'Ann Bo Cy Dee Eve Fay'",
                     "Person|Ludo Berg|0.85|Found near document start: 'Ludo Berg wrote this'",
                     "Person|Ann Lee|0.65|Found near document start: 'Ann Lee'"}));
}

TEST(SuggestionExtractors, CandidatesAndTheirEvidenceAreCapped) {
  // One long line of names: a candidate per name, each quoting the whole
  // line, grew with the square of the line.
  std::string line = "Written by";
  // Yields 10,000 names on a single line, far longer than the 200 characters of it that evidence
  // may quote.
  for (int i = 0; i < 5000; ++i) line += " Ann Lee and Bob Fay,";
  const std::string shown = "Found in header: '" + std::string(common::first_chars(line, 200)) + "...'";
  // The second text adds a name on a later line. The last candidate must still quote the long
  // line, which shows that collecting stopped at the cap before reaching Zed Quinn.
  for (const std::string& text : {line, line + "\nZed Quinn"}) {
    const auto people = db::extract_person_names(text);
    ASSERT_EQ(people.size(), db::kMaxCandidatesPerKind);
    EXPECT_EQ(people.front()["evidence"], shown);
    EXPECT_EQ(people.back()["evidence"], shown);
  }
  std::string companies;
  // Each line offers one name to the suffix pass and one to the "at" pass. The total is twice the
  // limit because the two passes are capped separately, so a flood in one cannot crowd out the
  // other.
  for (int i = 0; i < 3000; ++i) companies += "Joined Acme Inc. Then at Blue Sky.\n";
  const auto orgs = db::extract_organizations(companies);
  EXPECT_EQ(orgs.size(), 2 * db::kMaxCandidatesPerKind);
  // The first sure name, found without collecting the rest.
  EXPECT_EQ(db::first_person_name("x\nAnn Lee", 0.98).value()["name"], "Ann Lee");
  // Blank lines count towards depth: thirty line feeds put Ann Lee on the thirty-first line, where
  // the score is 0.65. That is too low for a minimum of 0.98 but enough for 0.6.
  std::string late(30, '\n');
  EXPECT_FALSE(db::first_person_name(late + "Ann Lee", 0.98).has_value());
  EXPECT_EQ(db::first_person_name(late + "Ann Lee", 0.6).value()["confidence"], 0.65);
}

TEST(SuggestionExtractors, WordBoundariesAreUnicode) {
  // A letter outside ASCII is a word character: it joins the word beside it,
  // so no boundary falls between "z" and "é", nor between "É" and "M".
  EXPECT_EQ(describe(db::extract_person_names("Anna Maria Lopez\u00e9")),
            Strings{"Person|Anna Maria|0.98|Found near document start: 'Anna Maria Lopez\u00e9'"});
  // With "Maria" joined to the letter before it, "Lopez" is left alone, and a single word is not a
  // name.
  EXPECT_EQ(describe(db::extract_person_names("\u00c9Maria Lopez")), Strings{});
  // Unicode white space separates the words of a name.
  EXPECT_EQ(describe(db::extract_person_names("Maria\u00a0Lopez")),
            Strings{"Person|Maria\u00a0Lopez|0.98|Found near document start: 'Maria\u00a0Lopez'"});
}

TEST(SuggestionExtractors, OrganisationPasses) {
  // The five capitalised words after "for" give no candidate. "Joined" is capitalised and so
  // becomes part of the suffix match, and "&" may link the words of a name, as in "Blue Sky &
  // Sea".
  EXPECT_EQ(describe(db::extract_organizations("Consultant for Alpha Beta Gamma Delta Epsilon.\n"
                                               "Joined Acme Corporation in 2020; now at Blue Sky & Sea.")),
            (Strings{"Organization|Joined Acme Corporation|0.9|Found with company suffix: 'Joined Acme Corporation'",
                     "Organization|Blue Sky & Sea|0.75|Found in experience section: 'at Blue Sky & Sea'"}));
}

}  // namespace
