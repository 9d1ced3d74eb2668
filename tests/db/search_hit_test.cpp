/*
 * Checks how a stored chunk becomes a search record: the document type and title derived from its
 * path, and the JSON keys the finished hit is written with. The type and title checks work on path
 * strings alone. The record test writes a real file in a temporary directory, because the
 * modification date comes from disk, and then compares hits whose file exists, is absent, or was
 * not given.
 */
#include "db/search_hit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/time_format.hpp"
#include "test_support.hpp"

namespace {

TEST(SearchHit, DocumentTypeNameRulesBeforeExtension) {
  // Email_Resume.pdf fits two name rules and an extension and comes out as email, so the name wins
  // over the extension and email over resume. Case does not matter, but accents do: résumé.pdf
  // meets no name rule and stays pdf.
  struct Case {
    const char* path;
    const char* type;
    const char* title;
  } cases[] = {
      {"/v/Email_Resume.pdf", "email", "Email_Resume.pdf"},
      {"/v/CV_Transcript.docx", "transcript", "CV_Transcript.docx"},
      {"/v/my-resume-2024.txt", "resume", "my-resume-2024.txt"},
      {"/v/notes.MD", "text", "notes.MD"},
      {"/v/readme.txt", "text", "readme.txt"},
      {"/v/deck.PPTX", "presentation", "deck.PPTX"},
      {"/v/budget.csv", "spreadsheet", "budget.csv"},
      {"/v/budget.xlsx", "spreadsheet", "budget.xlsx"},
      {"/v/letter.rtf", "rich_text", "letter.rtf"},
      {"/v/Report.Pdf", "pdf", "Report.Pdf"},
      {"/v/plan.docx", "document", "plan.docx"},
      {"/v/budget.xls", "unknown", "budget.xls"},
      {"/v/letter.doc", "unknown", "letter.doc"},
      {"/v/page.html", "unknown", "page.html"},
      {"/v/script.sh", "source_code", "script.sh"},
      {"/v/settings.toml", "source_code", "settings.toml"},
      {"/v/Main.CPP", "source_code", "Main.CPP"},
      {"/v/.bashrc", "unknown", ".bashrc"},
      {"/v/Makefile", "unknown", "Makefile"},
      {"/v/résumé.pdf", "pdf", "résumé.pdf"},
      // No file name: the title is the whole path and the name rules test it.
      {"/home/email/..", "email", "/home/email/.."},
      {"/v/sub/", "unknown", "sub"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::search_document_type(c.path), c.type) << c.path;
    EXPECT_EQ(db::search_hit_title(c.path), c.title) << c.path;
  }
}

// Keeps iteration order, so comparing with a vector checks the order of the record's keys too.
std::vector<std::string> keys(const common::Json& hit) {
  std::vector<std::string> out;
  for (const auto& item : hit.items()) out.push_back(item.key());
  return out;
}

TEST(SearchHit, RecordKeysInOrderWithModificationDateOnlyForReadableFiles) {
  test_support::TempDir dir;
  std::string file = dir.str("notes.md");
  test_support::write_file(file, "hello");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Seconds and nanoseconds are both added, so a fraction in the printed date has to match the
  // file's own time.
  std::string expected_date = common::local_offset(common::TimePoint(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));

  auto with_file =
      db::search_hit_json(db::enrich_chunk_search_result("abc", "hello", file, "2024-01-01 00:00:00", "fts_bm25"));
  EXPECT_EQ(keys(with_file), (std::vector<std::string>{"chunk_id", "content", "source_file", "title",
                                                        "document_type", "date_modified", "created_at",
                                                        "search_type"}));
  EXPECT_EQ(with_file["title"], "notes.md");
  EXPECT_EQ(with_file["document_type"], "text");
  EXPECT_EQ(with_file["date_modified"], expected_date);
  EXPECT_EQ(with_file["created_at"], "2024-01-01 00:00:00");
  EXPECT_EQ(with_file["search_type"], "fts_bm25");
  EXPECT_EQ(with_file["date_modified"].get<std::string>().find('Z'), std::string::npos);

  // gone.md is not created. Title and type still come from the path, and the date key is left out
  // rather than written as null.
  auto moved = db::search_hit_json(db::enrich_chunk_search_result("abc", "hello", dir.str("gone.md"), "t", "keyword_or"));
  EXPECT_EQ(keys(moved), (std::vector<std::string>{"chunk_id", "content", "source_file", "title", "document_type",
                                                    "created_at", "search_type"}));

  // Without a path, nothing derived from one appears.
  auto loose = db::search_hit_json(db::enrich_chunk_search_result("abc", "hello", std::nullopt, "t", "phrase_fallback"));
  EXPECT_EQ(keys(loose), (std::vector<std::string>{"chunk_id", "content", "created_at", "search_type"}));
}

}  // namespace
