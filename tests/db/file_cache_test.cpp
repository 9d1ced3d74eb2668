/*
 * Checks the table that remembers, per file path, the modification time, size and outcome of the
 * last indexing, so that an unchanged file can be recognised later. The tests write rows through
 * the update, skip and batch calls, or by raw SQL where a special row is needed, then read them
 * back through the lookups or plain SELECTs. Different spellings of a path share one row, and a
 * row answers for a file when time and size both match. Removing, clearing and failing calls are
 * checked by what they leave in the table.
 */
#include "db/file_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index_fixture.hpp"

namespace {

using index_fixture::IndexTest;

class FileCache : public IndexTest {};

// The time is compared as text, so it carries nanoseconds and a zone offset to show that neither
// is rounded or converted.
constexpr const char* kTime = "2025-03-01T09:15:02.123456789+01:00";

TEST_F(FileCache, UnchangedFileIsValidAndAnyChangeInvalidatesIt) {
  ASSERT_TRUE(db::update_file_cache(db(), "/v/notes/a.md", kTime, 120).ok());
  struct Case {
    const char* path;
    const char* time;
    std::int64_t size;
    bool valid;
  } cases[] = {
      {"/v/notes/a.md", kTime, 120, true},
      {"/v/notes/a.md/", kTime, 120, true},     // same row under another spelling
      {"/v//notes/./a.md", kTime, 120, true},
      {"/v\\notes\\a.md", kTime, 120, true},
      {"/v/notes/a.md", "2025-03-01T09:15:03+01:00", 120, false},  // touched
      {"/v/notes/a.md", "2025-03-01T08:15:02.123456789+00:00", 120, false},  // other zone, same instant
      {"/v/notes/a.md", kTime, 121, false},
      {"/v/notes/b.md", kTime, 120, false},  // no row
  };
  for (const auto& c : cases) {
    auto valid = db::is_file_cache_valid(db(), c.path, c.time, c.size);
    // A missing row is a successful answer of false, as the b.md case shows, so a caller can tell
    // it from a failed query.
    ASSERT_TRUE(valid.ok()) << c.path;
    EXPECT_EQ(*valid, c.valid) << c.path << " " << c.time << " " << c.size;
  }
  // A single row shows that the lookups under other spellings added none and that the key is the
  // canonical path.
  EXPECT_EQ(rows("SELECT file_path, index_status, skip_reason FROM file_cache"),
            std::vector<std::string>{"/v/notes/a.md|indexed|NULL"});
}

TEST_F(FileCache, OutcomeReplacesTheWholeRow) {
  ASSERT_TRUE(db::update_file_cache_skipped(db(), "/v/empty.pdf", kTime, 10, db::kNoExtractableContentReason).ok());
  auto reason = db::file_cache_skip_reason(db(), "/v/empty.pdf", kTime, 10);
  ASSERT_TRUE(reason.ok());
  EXPECT_EQ(*reason, std::optional<std::string>(db::kNoExtractableContentReason));
  // A skipped entry is valid as well: the status is not looked at.
  EXPECT_TRUE(db::is_file_cache_valid(db(), "/v/empty.pdf", kTime, 10).value());
  // Changed file: no reason, not valid.
  EXPECT_FALSE(db::file_cache_skip_reason(db(), "/v/empty.pdf", "later", 10).value().has_value());
  EXPECT_FALSE(db::file_cache_skip_reason(db(), "/v/empty.pdf", kTime, 11).value().has_value());

  ASSERT_TRUE(db::update_file_cache(db(), "/v/empty.pdf", "later", 12).ok());
  // IFNULL is needed because || with a NULL operand yields NULL, which would swallow the status
  // too.
  EXPECT_EQ(one("SELECT index_status || '|' || IFNULL(skip_reason, 'NULL') FROM file_cache"), "indexed|NULL");
  EXPECT_FALSE(db::file_cache_skip_reason(db(), "/v/empty.pdf", "later", 12).value().has_value());

  ASSERT_TRUE(db::update_file_cache_skipped(db(), "/v/empty.pdf", "", 0, "odd").ok());
  EXPECT_EQ(one("SELECT last_modified || '|' || file_size || '|' || index_status || '|' || skip_reason "
                "FROM file_cache"),
            "|0|skipped|odd");
  // Unreadable metadata was stored as ("", 0); readable metadata later is a change.
  EXPECT_FALSE(db::is_file_cache_valid(db(), "/v/empty.pdf", kTime, 10).value());
}

TEST_F(FileCache, SkipReasonAbsentForIndexedOrNullReasonRows) {
  ASSERT_TRUE(db::update_file_cache(db(), "/v/a.md", kTime, 1).ok());
  EXPECT_FALSE(db::file_cache_skip_reason(db(), "/v/a.md", kTime, 1).value().has_value());
  // Raw SQL with no column list relies on the table having exactly these five columns in this
  // order: path, time, size, status, reason.
  sql("INSERT INTO file_cache VALUES ('/v/b.md', 't', 1, 'skipped', NULL)");
  EXPECT_FALSE(db::file_cache_skip_reason(db(), "/v/b.md", "t", 1).value().has_value());
}

TEST_F(FileCache, RowWithNullTimeOrSizeIsAQueryError) {
  // Each row leaves one column NULL and lets the other equal what the loop asks for, time t or
  // size 3, so the error can be put down to the NULL alone. The result is an error and not a plain
  // false.
  sql("INSERT INTO file_cache (file_path, last_modified, file_size) VALUES ('/v/a.md', NULL, 3);"
      "INSERT INTO file_cache (file_path, last_modified, file_size) VALUES ('/v/b.md', 't', NULL);");
  for (const char* path : {"/v/a.md", "/v/b.md"}) {
    auto valid = db::is_file_cache_valid(db(), path, "t", 3);
    ASSERT_FALSE(valid.ok()) << path;
    EXPECT_EQ(valid.error().kind(), db::DbError::Kind::Query);
  }
}

TEST_F(FileCache, RemoveCoversBackslashKeysAndMissingRows) {
  sql("INSERT INTO file_cache (file_path, last_modified, file_size) VALUES ('/v\\docs\\a.md', 't', 1);"
      "INSERT INTO file_cache (file_path, last_modified, file_size) VALUES ('/v/docs/b.md', 't', 1);");
  // The slash spelling has to delete the row stored with backslashes; b.md stays, so the match is
  // on the whole path and not on the folder.
  ASSERT_TRUE(db::remove_file_cache(db(), "/v/docs/a.md").ok());
  EXPECT_EQ(rows("SELECT file_path FROM file_cache"), std::vector<std::string>{"/v/docs/b.md"});
  ASSERT_TRUE(db::remove_file_cache(db(), "/v/never.md").ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_cache"), "1");
}

TEST_F(FileCache, PathsWithSpacesAndNonAsciiNamesRoundTrip) {
  const std::string path = "/v/Über Notizen/café menu.md";
  ASSERT_TRUE(db::update_file_cache(db(), path + "/", kTime, 5).ok());
  EXPECT_EQ(one("SELECT file_path FROM file_cache"), path);
  EXPECT_TRUE(db::is_file_cache_valid(db(), path, kTime, 5).value());
}

TEST_F(FileCache, ClearingForgetsEveryOutcomeAndNothingElse) {
  ASSERT_TRUE(db::clear_file_cache(db()).ok());  // empty: fine
  ASSERT_TRUE(db::update_file_cache(db(), "/v/a.md", kTime, 1).ok());
  ASSERT_TRUE(db::update_file_cache_skipped(db(), "/v/b.md", kTime, 1, "r").ok());
  add_chunks("/v/a.md", 1, "2025-01-01 00:00:00");
  sql("INSERT INTO document_provenance (source_file, provenance) VALUES ('/v/a.md', 'derived');"
      "INSERT INTO watch_roots (root_id) VALUES ('/v');");
  ASSERT_TRUE(db::clear_file_cache(db()).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_cache"), "0");
  // Three counts joined as text: one chunk, one provenance row and one watch root give 111, and a
  // table emptied by mistake would show as a 0 in its place.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM embeddings) || (SELECT COUNT(*) FROM document_provenance) || "
                "(SELECT COUNT(*) FROM watch_roots)"),
            "111");
  EXPECT_FALSE(db::is_file_cache_valid(db(), "/v/a.md", kTime, 1).value());
}

// Many outcomes written at once leave the rows the calls one by one leave:
// runs of every length the statements come in (100 = 64 + 32 + 4), later
// rows of a path replacing earlier ones, both outcomes, canonical keys.
TEST_F(FileCache, OutcomesRecordedTogetherEqualThoseRecordedOneByOne) {
  std::vector<db::FileCacheRow> together;
  for (int i = 0; i < 100; ++i) {
    // Rows 90 to 99 repeat the paths of rows 0 to 9, so 100 rows end as 90. Row 0 is skipped and
    // row 90 indexed, as 90 % 7 is 6, while row 1 is indexed and row 91 skipped, so replacement is
    // tried in both directions.
    const std::string path = "/v/n" + std::to_string(i % 90) + (i % 3 ? ".md/" : ".md");
    std::optional<std::string> reason;
    if (i % 7 == 0) reason = db::kNoExtractableContentReason;
    // The row number goes into both time and size, so the surviving row tells which write won:
    // /v/n0.md has to end with size 90.
    together.push_back({path, kTime + std::to_string(i), i, reason});
  }
  ASSERT_TRUE(db::record_file_cache_rows(db(), together).ok());
  const std::string all = "SELECT file_path, last_modified, file_size, index_status, skip_reason FROM file_cache ORDER BY 1";
  const std::vector<std::string> recorded = rows(all);
  sql("DELETE FROM file_cache");
  for (const db::FileCacheRow& row : together) {
    auto one_by_one = row.skip_reason
                          ? db::update_file_cache_skipped(db(), row.file_path, row.last_modified, row.size, *row.skip_reason)
                          : db::update_file_cache(db(), row.file_path, row.last_modified, row.size);
    ASSERT_TRUE(one_by_one.ok());
  }
  EXPECT_EQ(recorded.size(), 90u);
  EXPECT_EQ(recorded, rows(all));
  EXPECT_TRUE(db::record_file_cache_rows(db(), {}).ok());
}

// All or none: a row the database refuses leaves no row of the call, the
// earlier outcomes of its paths included.
TEST_F(FileCache, OutcomesRecordedTogetherStandOrFallTogether) {
  ASSERT_TRUE(db::update_file_cache(db(), "/v/a.md", "before", 1).ok());
  // ABORT undoes the failing statement but not earlier ones in the same transaction, so the call
  // has to roll back as a whole for the 71 rows ahead of bad.md to vanish.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON file_cache WHEN new.file_path = '/v/bad.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<db::FileCacheRow> together;
  for (int i = 0; i < 70; ++i) together.push_back({"/v/n" + std::to_string(i) + ".md", kTime, i, std::nullopt});
  together.push_back({"/v/a.md", kTime, 2, std::nullopt});
  together.push_back({"/v/bad.md", kTime, 3, std::nullopt});
  auto r = db::record_file_cache_rows(db(), together);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string_unredacted().find("refused"), std::string::npos);
  EXPECT_EQ(rows("SELECT file_path, last_modified, file_size FROM file_cache"), std::vector<std::string>{"/v/a.md|before|1"});
}

TEST_F(FileCache, UnopenableDatabaseIsAConnectionError) {
  // The parent folders do not exist and SQLite does not create folders, so opening fails before a
  // statement can run.
  auto r = db::update_file_cache(vault.dir().str("no/such/folder/memory.db"), "/v/a.md", kTime, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Connection);
}

}  // namespace
