/*
 * Checks how documents are marked as source or derived, and what readers make of those marks. Most
 * tests write marks through set_document_provenance, which stores one row per canonical path, and
 * then ask is_document_derived or pass search hits through apply_provenance. The two kinds of
 * reader treat a broken table differently: the yes-or-no question answers no, while the calls that
 * filter or annotate lists return an error. The last test needs no database, since looks_generated
 * works on the path text alone.
 */
#include "db/provenance.hpp"

#include <gtest/gtest.h>

#include "db/generated_document.hpp"
#include "index_fixture.hpp"

namespace {

using index_fixture::IndexTest;

class Provenance : public IndexTest {};

// The words are compared exactly, without trimming or folding case, and a refused word is quoted
// in the error and leaves no row.
TEST_F(Provenance, OnlyTheTwoExactWordsAreAccepted) {
  for (const char* bad : {"Derived", "derived ", "", "SOURCE"}) {
    auto r = db::set_document_provenance(db(), "/v/a.md", bad, "me");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string_unredacted(),
              std::string("Query execution failed: provenance must be 'source' or 'derived', got '") + bad + "'");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM document_provenance"), "0");
}

// A second mark for a path replaces provenance, author and time together, and any spelling of the
// path reaches the same row.
TEST_F(Provenance, UpsertReplacesTheWholeRowUnderTheCanonicalKey) {
  auto key = db::set_document_provenance(db(), "/v/out/cv.md", "derived", "agent-a");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "/v/out/cv.md");
  EXPECT_TRUE(db::is_document_derived(db(), "/v/out/cv.md"));
  // Doubled slashes, a "." part and a trailing slash are removed before the lookup.
  EXPECT_TRUE(db::is_document_derived(db(), "/v//out/./cv.md/"));
  // Plants a value that can't be a real stamp, so the length check below fails if the second call
  // with the same provenance leaves the time alone.
  sql("UPDATE document_provenance SET set_at = 'old'");
  ASSERT_TRUE(db::set_document_provenance(db(), "/v/out/cv.md", "derived", "agent-b").ok());
  const std::string row = one("SELECT source_file || '|' || provenance || '|' || set_by || '|' || set_at "
                              "FROM document_provenance");
  // The time can't be predicted, so the row is cut at its last bar: the front is compared exactly,
  // the stamp only by its shape.
  EXPECT_EQ(row.substr(0, row.rfind('|')), "/v/out/cv.md|derived|agent-b");
  const std::string set_at = row.substr(row.rfind('|') + 1);
  EXPECT_EQ(set_at.size(), 24u) << set_at;  // 2025-03-01T09:30:00.000Z
  EXPECT_EQ(set_at.back(), 'Z');
  ASSERT_TRUE(db::set_document_provenance(db(), "/v/out/cv.md", "source", "user").ok());
  EXPECT_FALSE(db::is_document_derived(db(), "/v/out/cv.md"));

  // The returned key is the path as stored: the trailing slash is dropped here, and blanks and
  // accented letters are kept in the next one.
  EXPECT_EQ(db::set_document_provenance(db(), "/v/docs/", "derived", "x").value(), "/v/docs");
  EXPECT_EQ(db::set_document_provenance(db(), "/v/Über Notizen/café menu.md", "derived", "x").value(),
            "/v/Über Notizen/café menu.md");
  EXPECT_TRUE(db::is_document_derived(db(), "/v/Über Notizen/café menu.md"));
}

// An unmarked path, a database that doesn't exist and a missing table all give "not derived", so
// the caller gets a plain answer and no error to handle.
TEST_F(Provenance, DerivedTestFailsOpen) {
  EXPECT_FALSE(db::is_document_derived(db(), "/v/never-flagged.md"));
  EXPECT_FALSE(db::is_document_derived(vault.dir().str("missing/memory.db"), "/v/a.md"));
  ASSERT_TRUE(db::set_document_provenance(db(), "/v/a.md", "derived", "x").ok());
  sql("DROP TABLE document_provenance");
  EXPECT_FALSE(db::is_document_derived(db(), "/v/a.md"));
}

// Hits are matched to marks by path, filtered, and labelled with the current provenance; the order
// of those kept doesn't change.
TEST_F(Provenance, SearchFilterKeepsAndLabelsHits) {
  ASSERT_TRUE(db::set_document_provenance(db(), "/v/gen/letter.md", "derived", "x").ok());
  // Builds new hits for each call, so each case starts with the "stale" label and the backslash
  // path. That path must still match the mark stored with slashes.
  auto make_hits = [] {
    std::vector<common::Json> hits;
    hits.push_back(common::Json{{"source_file", "/v/notes/a.md"}, {"score", 1}});
    hits.push_back(common::Json{{"source_file", "/v\\gen\\letter.md"}, {"provenance", "stale"}, {"score", 2}});
    hits.push_back(common::Json{{"score", 3}});  // no source_file: source material
    return hits;
  };
  struct Case {
    bool include_derived;
    // A filter takes precedence over include_derived: "derived" with the flag off still returns
    // hit 2. An unknown word such as "Derived" matches nothing and is not an error.
    std::optional<std::string> filter;
    std::vector<int> scores;
  } cases[] = {
      {false, std::nullopt, {1, 3}},
      {true, std::nullopt, {1, 2, 3}},
      {false, "derived", {2}},
      {true, "source", {1, 3}},
      {true, "Derived", {}},
  };
  auto conn = db_test::open(db());
  for (const auto& c : cases) {
    auto kept = db::apply_provenance(conn, make_hits(), c.include_derived, c.filter);
    ASSERT_TRUE(kept.ok());
    std::vector<int> scores;
    for (const auto& hit : *kept) {
      scores.push_back(hit["score"].get<int>());
      // Hit 3 has no path and is labelled "source", and the "stale" label on hit 2 must be gone.
      EXPECT_EQ(hit["provenance"], hit["score"] == 2 ? "derived" : "source");
    }
    EXPECT_EQ(scores, c.scores) << c.include_derived << " " << c.filter.value_or("-");
  }
  auto kept = db::apply_provenance(conn, make_hits(), true, std::nullopt);
  ASSERT_TRUE(kept.ok());
  // An existing provenance value is replaced in place; a new one goes last.
  EXPECT_EQ((*kept)[1].dump(), R"({"source_file":"/v\\gen\\letter.md","provenance":"derived","score":2})");
  EXPECT_EQ((*kept)[2].dump(), R"({"score":3,"provenance":"source"})");
}

// Unlike the yes-or-no test, these calls report the missing table. Otherwise a search could
// present derived documents as source material.
TEST_F(Provenance, ReadersOfTheDerivedSetFailWhenTheTableIsGone) {
  sql("DROP TABLE document_provenance");
  auto conn = db_test::open(db());
  EXPECT_FALSE(db::derived_source_files(conn).ok());
  std::vector<common::Json> files{common::Json{{"path", "/v/a.md"}}};
  EXPECT_FALSE(db::annotate_file_provenance(conn, files).ok());
  // Fails even with no hits and nothing to filter out, so the table is read before the hits are
  // looked at.
  EXPECT_FALSE(db::apply_provenance(conn, {}, true, std::nullopt).ok());
}

// Elements that aren't objects pass through unchanged. An object whose path is not a string still
// gets both fields, with the values for an unmarked file.
TEST_F(Provenance, AnnotationLeavesNonObjectsAlone) {
  auto conn = db_test::open(db());
  std::vector<common::Json> files{common::Json("text"), common::Json{{"path", 5}}};
  ASSERT_TRUE(db::annotate_file_provenance(conn, files).ok());
  EXPECT_EQ(files[0], "text");
  EXPECT_EQ(files[1].dump(), R"({"path":5,"provenance":"source","likely_generated":false})");
}

// Only the last two parts of the path count: "/home/u/Applications/offer.pdf" matches through its
// folder, but with "2024" in between "applications" is too far up.
TEST(LooksGenerated, JudgesTheFileAndFolderNameOnly) {
  // Names are compared as whole words, ignoring case. The underscore in "CV_2024" ends a word,
  // while "MyResume", "resumed" and "letterhead" run on and don't match. Plurals such as "CVS" do.
  // "cover" and "letter" may be joined, separated by a blank or hyphen, or split between folder
  // and file.
  struct Case {
    const char* path;
    bool generated;
  } cases[] = {
      {"CV_2024.pdf", true},
      {"MyResume.pdf", false},
      {"/docs/cover-letter_acme.docx", true},
      {"/jobs/Cover Letters/acme.docx", true},
      {"/jobs/cover/letter.txt", true},
      {"/home/u/Applications/offer.pdf", true},
      {"/jobs/applications/2024/offer.pdf", false},
      {"C:\\work\\CV\\notes.txt", true},
      {"/v/cv", true},
      {"", false},
      {"/v/jobs/Resume_2024.pdf", true},
      {"/v/notes/resumed-work.md", false},
      {"/v/résumé.pdf", false},  // an accented word is another word
      {"//v//RESUMES//", true},
      {"/v/coverletter.md", true},
      {"/v/cover.letterhead.md", false},
      {"/v/CVS-receipts/x.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(db::looks_generated(c.path), c.generated) << c.path;
}

}  // namespace
