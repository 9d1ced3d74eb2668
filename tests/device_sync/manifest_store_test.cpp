// The sync manifest table on a real encrypted database.
#include "db/sync_manifest.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "test_support.hpp"

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own vault and an
// empty manifest table.
class ManifestStore : public ::testing::Test {
 public:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a database
  // without its schema.
  void SetUp() override {
    auto r = db::initialize_schema(db);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // The path must have a row, live or tombstone: the first value() unwraps the call's result, the
  // second the optional row. A check for absence has to ask has_value() itself.
  common::Json row(const std::string& path) { return db::get_sync_manifest_entry(db, path).value().value(); }
  // Plants states that the manifest calls would not write by themselves, such as an old deletion
  // time. The ASSERT returns from this helper only; the calling test goes on, marked as failed.
  void sql(const std::string& statement) {
    auto conn = db::connect(db).value();
    ASSERT_TRUE(conn.execute(statement).ok()) << statement;
  }
  // Keeps the listing's own order, so comparing the result checks the order as well as the
  // contents.
  std::vector<std::string> paths(bool include_deleted) {
    std::vector<std::string> out;
    const auto rows = db::list_sync_manifest_entries(db, include_deleted).value();
    for (const auto& r : rows)
      out.push_back(r["relative_path"].get<std::string>());
    return out;
  }

  // Members initialise in declaration order and db asks vault for its path, so vault must stay
  // above db.
  test_support::TempVault vault;
  std::string db = vault.db_path();
};

TEST_F(ManifestStore, RowGoesLiveTombstoneAndLiveAgain) {
  ASSERT_TRUE(db::upsert_sync_manifest_entry(db, "b/note.md", "aa", 10, 1'700'000'000).ok());
  common::Json live = row("b/note.md");
  // Compared by position: a missing, extra or moved key fails. The order is not alphabetical, so
  // it also fails if the JSON object sorts its keys.
  const std::vector<std::string> keys = {"relative_path", "content_hash", "size", "mtime", "updated_at", "deleted_at"};
  std::vector<std::string> got;
  for (auto it = live.begin(); it != live.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_TRUE(live["deleted_at"].is_null());
  EXPECT_EQ(live["size"], 10);
  EXPECT_TRUE(live["updated_at"].is_string());

  // Taken before the mark, so the check holds even if the second turns over in between. The
  // upserted mtime lies in the past and would fail it.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "b/note.md").ok());
  common::Json tomb = row("b/note.md");
  EXPECT_TRUE(tomb["deleted_at"].is_string());
  EXPECT_EQ(tomb["content_hash"], "aa");  // the last live version's hash and size
  EXPECT_EQ(tomb["size"], 10);
  EXPECT_GE(tomb["mtime"].get<std::int64_t>(), before);  // the deletion time, not the file's

  // A second mark keeps the first deletion; an absent path creates nothing.
  sql("UPDATE sync_manifest SET deleted_at = '2000-01-01 00:00:00', mtime = 5");
  // The planted values are far from the present, so a mark that stamped the row again would show
  // even within the same second.
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "b/note.md").ok());
  EXPECT_EQ(row("b/note.md")["deleted_at"], "2000-01-01 00:00:00");
  EXPECT_EQ(row("b/note.md")["mtime"], 5);
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "never.md").ok());
  EXPECT_FALSE(db::get_sync_manifest_entry(db, "never.md").value().has_value());

  ASSERT_TRUE(db::upsert_sync_manifest_entry(db, "b/note.md", "bb", 12, 1'700'000'100).ok());
  common::Json again = row("b/note.md");
  EXPECT_TRUE(again["deleted_at"].is_null());
  EXPECT_EQ(again["content_hash"], "bb");
  EXPECT_EQ(again["mtime"], 1'700'000'100);
}

TEST_F(ManifestStore, ListsInByteOrderWithOrWithoutTombstones) {
  for (const char* p : {"b.md", "a/z.md", "B.md", "a.md"})
    ASSERT_TRUE(db::upsert_sync_manifest_entry(db, p, "h", 1, 1).ok());
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "a/z.md").ok());
  // 'B' (0x42) sorts before 'a' (0x61), and "a.md" before "a/z.md" because '.' (0x2E) is one below
  // '/' (0x2F).
  EXPECT_EQ(paths(true), (std::vector<std::string>{"B.md", "a.md", "a/z.md", "b.md"}));
  EXPECT_EQ(paths(false), (std::vector<std::string>{"B.md", "a.md", "b.md"}));
}

// The rescan's lean listing says of each row what the full listing does:
// in byte order, live or not, and no size or time where the column holds
// no integer.
TEST_F(ManifestStore, StatesSayWhatTheFullRowsSay) {
  ASSERT_TRUE(db::upsert_sync_manifest_entry(db, "b.md", "h", 7, 1'700'000'000).ok());
  ASSERT_TRUE(db::upsert_sync_manifest_entry(db, "a/z.md", "h", 3, 1'700'000'001).ok());
  ASSERT_TRUE(db::upsert_sync_manifest_entry(db, "B.md", "h", 1, 1).ok());
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "a/z.md").ok());
  // SQLite keeps text and a fraction as they are even in an INTEGER column of an ordinary table,
  // so this row has neither an integer size nor an integer time.
  sql("UPDATE sync_manifest SET size = 'seven', mtime = 2.5 WHERE relative_path = 'b.md'");
  const auto states = db::list_sync_manifest_states(db).value();
  const auto rows = db::list_sync_manifest_entries(db, true).value();
  // Fatal on purpose, since the loop uses one index for both lists.
  ASSERT_EQ(states.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].dump());
    EXPECT_EQ(states[i].relative_path, rows[i]["relative_path"].get<std::string>());
    EXPECT_EQ(states[i].live, rows[i]["deleted_at"].is_null());
    const auto integer = [](const common::Json& v) {
      return v.is_number_integer() ? std::optional<std::int64_t>(v.get<std::int64_t>()) : std::nullopt;
    };
    EXPECT_EQ(states[i].size, integer(rows[i]["size"]));
    EXPECT_EQ(states[i].mtime, integer(rows[i]["mtime"]));
  }
  // Fixed expectations, so the test cannot pass merely because both listings are wrong in the same
  // way. The order is B.md, a/z.md, b.md.
  EXPECT_EQ(states[2].relative_path, "b.md");
  EXPECT_FALSE(states[2].size.has_value());
  EXPECT_FALSE(states[1].live);
}

TEST_F(ManifestStore, PurgesConflictRowsOldTombstonesAndEverything) {
  EXPECT_EQ(db::clear_sync_manifest(db).value(), 0u);
  // The first four go: ".conflict" in either case, ending the name or followed by a dot, in a
  // folder name too. "conflict.md" lacks the leading dot and "notes.conflicts" runs on with a
  // letter, so both stay.
  for (const char* p : {"notes.conflict", "notes.conflict.1700000000", "a.conflict.d/b.md", "notes.CONFLICT",
                        "conflict.md", "notes.conflicts", "keep/old.md", "keep/young.md", "keep/live.md"})
    ASSERT_TRUE(db::upsert_sync_manifest_entry(db, p, "h", 1, 1).ok());
  // A tombstone is purged and counted like a live row, hence still 4.
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "notes.conflict").ok());
  EXPECT_EQ(db::purge_sync_manifest_conflict_backups(db).value(), 4u);
  EXPECT_EQ(paths(true), (std::vector<std::string>{"conflict.md", "keep/live.md", "keep/old.md", "keep/young.md",
                                                   "notes.conflicts"}));

  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "keep/old.md").ok());
  ASSERT_TRUE(db::mark_sync_manifest_deleted(db, "keep/young.md").ok());
  // 31 and 29 days lie on either side of the 30-day limit. The live row, last updated 90 days ago,
  // shows that age alone does not purge a row without a deletion time.
  sql("UPDATE sync_manifest SET deleted_at = datetime('now', '-31 days') WHERE relative_path = 'keep/old.md'");
  sql("UPDATE sync_manifest SET deleted_at = datetime('now', '-29 days') WHERE relative_path = 'keep/young.md'");
  sql("UPDATE sync_manifest SET updated_at = datetime('now', '-90 days') WHERE relative_path = 'keep/live.md'");
  EXPECT_EQ(db::purge_old_tombstones(db, 30).value(), 1u);
  EXPECT_EQ(paths(true), (std::vector<std::string>{"conflict.md", "keep/live.md", "keep/young.md", "notes.conflicts"}));
  // The count includes the remaining tombstone, keep/young.md, beside three live rows.
  EXPECT_EQ(db::clear_sync_manifest(db).value(), 4u);
}

}  // namespace
