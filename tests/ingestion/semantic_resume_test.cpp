// Résumé recognition and the author and employer entities it records.
#include "ingestion/semantic/resume_detection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/crypto.hpp"
#include "db/graph_entities.hpp"
#include "db/schema.hpp"
#include "test_support.hpp"

namespace {

namespace rd = ingestion::resume_detection;

TEST(ResumeDetection, PersonNameFromFileName) {
  struct Case {
    const char* file;
    const char* name;  // empty: none
  };
  // The name is what remains of the last path component once its extension, the trigger words and
  // the parts holding digits are gone: "first_last_resume_2024.pdf" keeps two parts. One part is
  // too few and five are too many. Parts are split at underscores, hyphens and changes of case,
  // then capitalised anew, accented letters included.
  const Case cases[] = {
      {"first_last_resume_2024.pdf", "First Last"},
      {"First-Last-CV.docx", "First Last"},
      {"FirstLastCV.pdf", "First Last"},
      {"/home/u/docs/first_last_resume_2024.pdf", "First Last"},
      {"cv_first_o'last.pdf", "First O'last"},
      {"resume.pdf", ""},
      {"resume_final_v2.pdf", ""},
      {"first_middle_other_last_more_cv.pdf", ""},
      {"first_last_notes.pdf", ""},  // no trigger word
      {"curriculum_JOSÉ_núñez.pdf", "José Núñez"},
      {"cv_first_last2.pdf", ""},  // "last2" holds a digit, leaving one part
  };
  for (const auto& c : cases) {
    auto name = rd::extract_person_from_filename(c.file);
    // An absent name is folded into the empty string, the table's mark for none.
    EXPECT_EQ(name.value_or(""), c.name) << c.file;
  }
}

TEST(ResumeDetection, ResumeLikeByNameOrHeadings) {
  struct Case {
    const char* file;
    const char* text;
    bool resume;
  };
  // A file name counts by whole words, where underscore, hyphen and dot separate but a digit or
  // letter does not: "CV_2024" passes, "resume2024" and "acv" fail. "Curriculum Vitae" is
  // recognised with its space and not with an underscore. Otherwise two different section headings
  // are enough, in any case, marked with # or bold, or ending in a colon.
  const Case cases[] = {
      {"my-resume.pdf", "", true},
      {"CV_2024.pdf", "", true},
      {"Curriculum Vitae of Ann.pdf", "", true},
      {"resume2024.pdf", "", false},
      {"acv.pdf", "", false},
      {"curriculum_vitae.pdf", "", false},
      {"curriculum_vitae.pdf", "EDUCATION\nSkills", true},
      {"notes.txt", "Work History\n...\nEducation", true},
      {"notes.txt", "skills skills skills", false},
      // Section words count only as headings: a sentence, a list item, front
      // matter or a code block holding them makes no résumé.
      {"notes.txt", "An inexperienced hand with certifications", false},
      {"notes.md", "# Jane Doe\n\n## Work Experience\nAlpha Inc\n\n## Education\nState University", true},
      {"notes.md", "**EXPERIENCE**\nAlpha Inc\nTechnical Skills:\nC++", true},
      {"notes.md", "---\nskills: [cooking]\nexperience: long\n---\n# Notes", false},
      {"notes.md", "- Experience\n- Skills\n- Education", false},
      {"notes.md", "```\nExperience\nSkills\n```", false},
      {"notes.md", "## Developer experience\n## Skills I want to learn\n## Education budget", false},
      {"notes.md", "Experience.\nSkills matter.\nEducation is what remains.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::is_resume_like(c.file, c.text), c.resume) << c.file << " / " << c.text;
  // Only the start of a text is looked at: headings far into a long page
  // make no résumé of it.
  const std::string far = std::string(300 * 1024, 'x') + "\nWork History\nEducation";
  // 300 KiB of filler puts the headings beyond the 256 KiB window. The next line keeps only the
  // last 200 KiB of the same text, which brings them inside, so the distance alone makes the
  // difference.
  EXPECT_FALSE(rd::is_resume_like("page.html", far));
  EXPECT_TRUE(rd::is_resume_like("page.html", far.substr(far.size() - 200 * 1024)));
  // The window never cuts a character in two.
  const std::string wide = std::string(256 * 1024 - 1, 'x') + "\u00e9";
  // The first byte of é is the last one that would fit and its second falls outside, so the window
  // gives up the whole character and ends one byte short.
  EXPECT_EQ(rd::resume_window(wide).size(), 256u * 1024 - 1);
}

TEST(ResumeDetection, CamelCaseAndWholeWords) {
  using V = std::vector<std::string>;
  // A split comes where a lower-case letter meets a capital. A run of capitals stays together,
  // which keeps "CV" whole as a trigger word but also leaves "XMLParser" in one piece.
  EXPECT_EQ(rd::split_camel_case("FirstLastCV"), (V{"First", "Last", "CV"}));
  EXPECT_EQ(rd::split_camel_case("XMLParser"), (V{"XMLParser"}));
  EXPECT_EQ(rd::split_camel_case("eMail"), (V{"e", "Mail"}));
  // É is a capital of two bytes, so the split has to look at characters and not at bytes.
  EXPECT_EQ(rd::split_camel_case("ÉlodieÉcole"), (V{"Élodie", "École"}));
  // Empty input gives no parts at all, not one empty part.
  EXPECT_EQ(rd::split_camel_case(""), V{});
  EXPECT_TRUE(rd::contains_word("my-cv.final", "cv"));
  EXPECT_FALSE(rd::contains_word("mycv", "cv"));
  // The middle dot lies outside ASCII but is neither letter nor digit, so it separates words like
  // a hyphen.
  EXPECT_TRUE(rd::contains_word("2024·cv", "cv"));
}

// GoogleTest builds a new fixture for each test, so every test starts with a vault of its own and
// an empty graph, while several run() calls within one test add to the same graph.
class ResumeEntities : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a vault without tables.
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }

  // The file name is only a string here: the tests create no such file and hand the text over
  // beside it. err is overwritten by each call and so describes the last one only.
  void run(const std::string& file, const std::string& text) {
    test_support::CaptureStdout quiet;
    testing::internal::CaptureStderr();
    ingestion::auto_extract_resume_entities(vault.db_path(), file, text);
    err = testing::internal::GetCapturedStderr();
    quiet.finish();
  }

  // "subject PREDICATE object confidence" of every triple but the profile's own.
  std::vector<std::string> triples() {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    // Sorting by triple_id makes the order repeatable, but it is not the order of the text: the
    // third company of kResume comes out last.
    auto stmt = conn->prepare(
        "SELECT subject_id, predicate, object_id, confidence_score FROM knowledge_graph ORDER BY triple_id");
    std::vector<std::string> out;
    // step() yields true while there is a row. The confidence is printed with two decimals, so
    // that 0.9 compares as "0.90" without trouble from rounding.
    while (stmt->step().value())
      out.push_back(stmt->text(0).value() + " " + stmt->text(1).value() + " " + stmt->text(2).value() + " " +
                    fmt::format("{:.2f}", stmt->real(3).value()));
    return out;
  }

  test_support::TempVault vault;
  std::string err;
};

// Lists six companies, one more than is recorded, so the last of them shows the limit. The
// university under Education is there to show that a school does not become an employer.
constexpr const char* kResume =
    "Jane Doe\nSoftware engineer\n\nExperience\nAlpha Inc\nBeta Corp\nGamma LLC\nDelta Ltd\nEpsilon Corporation\n"
    "Zeta Company\n\nEducation\nState University\n";

TEST_F(ResumeEntities, AuthorFromFileNameAndAtMostFiveEmployers) {
  run("/vault/jane_doe_resume.pdf", kResume);
  EXPECT_EQ(err, "");
  auto person = db::get_entity(vault.db_path(), "person-jane-doe");
  // Two questions in one: ok() says the lookup worked, has_value() that the entity exists. That is
  // also why it is dereferenced twice below.
  ASSERT_TRUE(person.ok() && person->has_value());
  EXPECT_EQ((**person)["entity_type"], "Person");
  EXPECT_EQ((**person)["metadata"]["detected_via"], "filename");
  EXPECT_EQ((**person)["metadata"]["source"], "resume_ingestion");
  auto org = db::get_entity(vault.db_path(), "organization-alpha-inc");
  ASSERT_TRUE(org.ok() && org->has_value());
  // Compared as a whole, so an employer carries the source and, unlike the author, no note of how
  // it was detected.
  EXPECT_EQ((**org)["metadata"], (common::Json{{"source", "resume_ingestion"}}));
  EXPECT_EQ(triples(), (std::vector<std::string>{
                           "person-jane-doe AUTHOR_OF jane_doe_resume.pdf 0.90",
                           "person-jane-doe WORKS_FOR organization-alpha-inc 0.90",
                           "person-jane-doe WORKS_FOR organization-beta-corp 0.90",
                           "person-jane-doe WORKS_FOR organization-delta-ltd 0.90",
                           "person-jane-doe WORKS_FOR organization-epsilon-corporation 0.90",
                           "person-jane-doe WORKS_FOR organization-gamma-llc 0.90",
                       }));
}

TEST_F(ResumeEntities, TheProfileOwnerIsTheAuthorWhenNamesMatch) {
  {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    // The profile has to be there before the run, as the author is matched against its display
    // name. The enclosing block closes this connection before the extraction opens its own.
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO entities (entity_id, rowid, entity_type, display_name) VALUES "
                              "('profile-default', 1, 'User_Profile', 'Jane Doe')")
                    .ok());
  }
  // The file name holds only the trigger word, so the author is taken from the first line of the
  // text. The fourth line names the author again, in capitals, in the place of an employer, and
  // must not become one.
  run("cv.pdf", "Jane Doe\nExperience\nEducation\nVolunteer at JANE DOE\nFellow at Orbit Labs\n");
  auto person = db::get_entity(vault.db_path(), "person-jane-doe");
  ASSERT_TRUE(person.ok());
  // The owner is linked through the existing profile, so no second entity may appear for the same
  // person.
  EXPECT_FALSE(person->has_value());
  const auto all = triples();
  // An employer found through an "at" phrase gets 0.75, less than the 0.90 of the company lines in
  // the other tests.
  EXPECT_EQ(all, (std::vector<std::string>{"profile-default AUTHOR_OF cv.pdf 0.90",
                                           "profile-default WORKS_FOR organization-orbit-labs 0.75"}));
}

TEST_F(ResumeEntities, ALongPageFullOfNamesOnOneLineCostsNoMoreThanAResume) {
  // Every name on a line once became a candidate carrying a copy of the
  // whole line: 8 MiB of "Bob Fay" asked for terabytes.
  std::string page = "Ann Lee\nExperience\nEducation\n";
  while (page.size() < (8u << 20)) page += "Bob Fay ";
  // The file name says nothing, so the two headings make this a résumé and all later steps run on
  // the long line.
  run("/vault/page.html", page);
  // Only the name on the first line becomes the author; the one repeated afterwards gives neither
  // a person nor an employer.
  EXPECT_EQ(triples(), (std::vector<std::string>{"person-ann-lee AUTHOR_OF page.html 0.90"}));
}

TEST_F(ResumeEntities, NothingForOrdinaryDocumentsOrWithoutAPerson) {
  run("/vault/notes.txt", "Meeting notes\nAlpha Inc\n");
  // The file name alone makes this a résumé, but without a capitalised name there is no author,
  // and then no employers are recorded either.
  run("/vault/resume.pdf", "lowercase text only\nexperience education\n");
  EXPECT_TRUE(triples().empty());
  // Finding no person is an ordinary outcome and is not reported as an error.
  EXPECT_EQ(err, "");
}

// Personal notes full of the section words (in front matter, headings of
// their own, lists, links and prose) once became résumés, and their
// capitalised phrases people and organisations.
TEST_F(ResumeEntities, OrdinaryNotesCreateNoPeopleWhileRealResumesStillDo) {
  // Each note puts the section words where they do not count, beside phrases that look like names
  // or companies. Were one of them taken for a résumé, those phrases would be there to be
  // recorded.
  const std::pair<const char*, const char*> notes[] = {
      {"daily/2024-03-02.md",
       "---\ntags: [skills, experience, education]\ntitle: Query Then\n---\n# Query Then\n\nThem Query Uses Path "
       "when the Database Transaction commits. Experience says so.\n\n## Skills to practise\n- skills: [[Rust]]\n"
       "- education budget\n- objective: sleep\n"},
      {"work/review.md",
       "# Review of the Storage Layer\n\nMy experience with the Write Gate Design was good; skills grew.\n\n"
       "## Developer experience\n## Education budget\n[[Professional Summary Template]] and [[Work History]]\n"},
      {"notes/objective.md",
       "Objective and experience.\nEducation, skills and certifications are listed in [[Career Plan]].\n"
       "Alice Walker met Bob Stone at Acme Corp and Globex Inc.\n"},
      {"notes/list.md", "- Experience\n- Skills\n- Education\n\nAcme Corp hired Carol Jones.\n"},
  };
  for (const auto& [file, text] : notes) run(vault.dir().str(file), text);
  EXPECT_TRUE(triples().empty());
  {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    // Counted in the table itself, because an entity without any relationship would not show up in
    // triples().
    auto made = conn->prepare("SELECT COUNT(*) FROM entities WHERE entity_type IN ('Person', 'Organization')");
    // COUNT(*) always returns one row, even for an empty table, so a step without a row means that
    // the query failed.
    ASSERT_TRUE(made.ok() && made->step().value());
    EXPECT_EQ(made->int64(0).value(), 0);
  }

  // These go into the same vault as the notes. Neither file name contains a trigger word, so
  // recognition rests on the headings and the author's name comes from the first line, with or
  // without a # before it. The years after a company are not part of its name.
  const std::pair<const char*, const char*> resumes[] = {
      {"jobs/jane.md",
       "# Jane Doe\njane@example.com\n\n## Work Experience\nAlpha Inc, 2019-2024\nBeta Corp, 2016-2019\n\n"
       "## Education\nState University\n\n## Technical Skills\n- C++\n"},
      {"jobs/john.txt", "John Smith\nSoftware engineer\nEXPERIENCE\nGamma LLC\nEDUCATION\nState University\n"},
  };
  for (const auto& [file, text] : resumes) run(vault.dir().str(file), text);
  EXPECT_EQ(triples(), (std::vector<std::string>{
                           "person-jane-doe AUTHOR_OF jane.md 0.90",
                           "person-jane-doe WORKS_FOR organization-alpha-inc 0.90",
                           "person-jane-doe WORKS_FOR organization-beta-corp 0.90",
                           "person-john-smith AUTHOR_OF john.txt 0.90",
                           "person-john-smith WORKS_FOR organization-gamma-llc 0.90",
                       }));
}

// The reading half finds everything the writing half writes, so the
// writer's transaction reads no text.
TEST_F(ResumeEntities, FindingsAreReadBeforeAnythingIsWritten) {
  // The finder is given no vault path, so everything it returns comes from the name and the text
  // alone.
  auto found = ingestion::find_resume_entities("/vault/jane_doe_resume.pdf", kResume);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->file_name, "jane_doe_resume.pdf");
  EXPECT_EQ(found->author.name, "Jane Doe");
  // The limit of five already holds here; the writing half receives a list that has been cut.
  EXPECT_EQ(found->organizations.size(), 5u);
  EXPECT_FALSE(ingestion::find_resume_entities("/vault/notes.md", "Experience and skills.\nEducation.").has_value());
  // The writer gets the findings but not the text, so whatever it stores has to be in them.
  ingestion::record_resume_entities(vault.db_path(), *found);
  // One triple for the author and five for the employers.
  EXPECT_EQ(triples().size(), 6u);
}

}  // namespace
