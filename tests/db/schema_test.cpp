/*
 * Runs the schema set-up on databases in different starting states: new, already set up, holding a
 * single hand-made table, locked with another key, and on a full disk. Each test prepares its
 * state, runs the set-up, then opens the database again and compares tables, rows or settings with
 * what is expected. Several also compare the whole printed output, so a line more or less fails
 * them. The set-up has to be repeatable, and several tests run it twice on the same file.
 */
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/chunk_store.hpp"
#include "db/connection_pool.hpp"
#include "db/settings.hpp"
#include "db_test_util.hpp"
#include "small_file_system.hpp"
#include "test_support.hpp"

namespace {

using test_support::CaptureStdout;
using test_support::TempVault;

// The last line a successful run prints. It is the entire output when there is nothing to
// backfill, and a failed run prints nothing.
constexpr const char* kDone = "[Vellumark] Task and Outcome Linking tables initialized\n";

// Every definition and every row, in a stable order.
std::vector<std::string> dump(const std::string& db_path) {
  auto conn = db_test::open(db_path);
  std::vector<std::string> out = db_test::rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  // Includes the full-text indexes and the tables SQLite keeps behind them, so a rewritten index
  // shows up as well as a changed row. Each row is prefixed with its table's name, which tells
  // where a difference lies.
  for (const auto& name : db_test::rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const auto& row : db_test::rows(conn, "SELECT * FROM \"" + name + "\""))
      out.push_back(name + ": " + row);
  }
  return out;
}

// Returns void because ASSERT_TRUE needs it. A failure leaves only this helper: it is recorded,
// and the calling test goes on.
void init_ok(const std::string& db_path) {
  auto r = db::initialize_schema(db_path);
  ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
}

TEST(Schema, FreshDatabaseHasEveryTableAndTheProfileSeed) {
  TempVault vault;
  {
    CaptureStdout out;
    init_ok(vault.db_path());
    EXPECT_EQ(out.finish(), kDone);
  }
  auto conn = db_test::open(vault.db_path());
  // The seeded profile is the only entity and takes rowid 1.
  EXPECT_EQ(db_test::one(conn, "SELECT entity_id, rowid, entity_type, display_name, metadata FROM entities"),
            "profile-default|1|User_Profile|My Profile|{}");
  // In LIKE, _ stands for any one character, so '%fts_%' drops names with something after "fts",
  // such as embeddings_fts_config, and keeps embeddings_fts itself. The second pattern drops
  // SQLite's own tables.
  auto tables = db_test::rows(conn, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                    "'%fts_%' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "access_scopes", "agent_access_requests", "agent_event_cursors", "agent_events",
                        "agent_fact_domains", "agent_tokens", "app_settings", "chat_messages",
                        "chat_receipts", "document_provenance", "embeddings", "embeddings_change_log", "embeddings_changes", "embeddings_fts",
                        "embeddings_terms", "entities", "entities_fts", "fact_tombstones", "facts", "file_cache",
                        "job_postings", "knowledge_graph", "outcomes", "paired_device_address_failures", "paired_device_answers", "paired_devices",
                        "posting_documents", "posting_tombstones", "structured_tables", "sync_manifest", "sync_peer_files", "sync_peer_tasks",
                        "sync_task_authors", "task_held_versions",
                        "task_outcomes", "task_tombstones", "tasks", "timeline_events", "watch_roots"}));
  std::string columns;
  // Joined in table order with a space after each name, so the expected text ends in a space, and
  // a column that is added, missing or moved fails.
  for (const auto& c : db_test::rows(conn, "SELECT name FROM pragma_table_info('tasks')")) columns += c + " ";
  EXPECT_EQ(columns,
            "id title description status due_date priority category related_entities expected_outcomes "
            "linked_outcome_ids created_at updated_at start_at end_at all_day location recurrence_rule "
            "recurrence_parent_id reminder_offset_minutes origin version claimed_by claimed_at ");
  EXPECT_EQ(db_test::rows(conn, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
            (std::vector<std::string>{"embeddings_ad", "embeddings_ai", "embeddings_au", "embeddings_change_log_ad",
                                      "embeddings_change_log_ai", "embeddings_change_log_au",
                                      "embeddings_change_log_trim", "embeddings_changes_ad",
                                      "embeddings_changes_ai", "embeddings_changes_au", "entities_ad",
                                      "entities_ai", "entities_au"}));
  // A batch's text joins the full-text index in one large segment, not many.
  EXPECT_EQ(db_test::one(conn, "SELECT v FROM embeddings_fts_config WHERE k = 'hashsize'"),
            std::to_string(db::kFullTextWriteBuffer));
  // Foreign keys hold on every connection, not only the schema's.
  auto bad = conn.execute("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) "
                          "VALUES ('t', 'nobody', 'KNOWS', 'profile-default')");
  // The object is the seeded profile, which exists; the subject 'nobody' is the reference that has
  // to be refused.
  EXPECT_FALSE(bad.ok());

  auto schema = db::get_vault_schema(vault.db_path());
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)[0]["name"], "access_scopes");
  bool has_fts = false;
  for (const auto& t : *schema)
    if (t["name"] == "embeddings_fts")
      has_fts = t["sql"].get<std::string>().rfind("CREATE VIRTUAL TABLE", 0) == 0;
  EXPECT_TRUE(has_fts);
}

TEST(Schema, SecondRunChangesNothing) {
  TempVault vault;
  init_ok(vault.db_path());
  {
    auto conn = db_test::open(vault.db_path());
    // Gives the second run stored data to leave alone, not just empty tables.
    db_test::exec(conn, "INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c1', 'hello', '/v/a.md');"
                        "INSERT INTO watch_roots (root_id, label) VALUES ('/v', 'v');");
  }
  auto before = dump(vault.db_path());
  CaptureStdout out;
  init_ok(vault.db_path());
  // No backfill line is expected: the chunk added after the first run is already in the full-text
  // index.
  EXPECT_EQ(out.finish(), kDone);
  EXPECT_EQ(dump(vault.db_path()), before);
}

TEST(Schema, SeedYieldsWhenRowidOneIsTaken) {
  TempVault vault;
  {
    auto conn = db_test::open(vault.db_path());
    // Puts another entity on rowid 1, the one the profile seed uses, before the schema exists. The
    // set-up must still succeed, and must neither replace that row nor add the profile under
    // another rowid.
    db_test::exec(conn, "CREATE TABLE entities (entity_id TEXT PRIMARY KEY, rowid INTEGER UNIQUE, entity_type "
                        "TEXT NOT NULL, display_name TEXT NOT NULL, metadata JSON);"
                        "INSERT INTO entities VALUES ('someone', 1, 'Person', 'Ann', NULL);");
  }
  init_ok(vault.db_path());
  auto conn = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::rows(conn, "SELECT entity_id FROM entities"), (std::vector<std::string>{"someone"}));
}

TEST(Schema, BackfillsMissingFullTextEntries) {
  TempVault vault;
  {
    auto conn = db_test::open(vault.db_path());
    // Only the bare table exists here, with no triggers and no index, so neither chunk is indexed
    // when the set-up starts.
    db_test::exec(conn, "CREATE TABLE embeddings (chunk_id TEXT PRIMARY KEY, entity_id TEXT, content TEXT NOT "
                        "NULL, embedding BLOB, source_file TEXT, created_at DATETIME);"
                        "INSERT INTO embeddings (chunk_id, content, source_file) VALUES"
                        " ('a', 'kestrel migration notes', '/v/a.md'), ('b', 'other text', '/v/b.md');");
  }
  CaptureStdout out;
  init_ok(vault.db_path());
  // Two chunks, and five distinct terms: kestrel, migration, notes, other, text. The index is
  // reported first, then the vocabulary, then the closing line.
  EXPECT_EQ(out.finish(), "[Vellumark] Backfilled embeddings_fts index (2 chunks)\n"
                          "[Vellumark] Built the vocabulary of the stored chunks (5 terms)\n" +
                              std::string(kDone));
  auto conn = db_test::open(vault.db_path());
  // The join works only if the backfill gave each index entry the rowid of its chunk; a shifted
  // rowid would return the wrong chunk or none.
  EXPECT_EQ(db_test::one(conn, "SELECT e.chunk_id FROM embeddings_fts f JOIN embeddings e ON e.rowid = f.rowid "
                               "WHERE embeddings_fts MATCH 'kestrel'"),
            "a");
}

TEST(Schema, WrongKeyFailsWithoutChangingTheFile) {
  TempVault vault;
  init_ok(vault.db_path());
  const std::string before = test_support::read_file(vault.db_path());
  test_support::write_file(vault.dir().str("other.key"), std::string(64, 'b'));  // another installation's key
  // The key file is found through this variable, so the next set-up reads the other key for the
  // same database.
  test_support::ScopedEnv other("VELLUMARK_DB_KEY_FILE", vault.dir().str("other.key"));
  CaptureStdout out;
  auto r = db::initialize_schema(vault.db_path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Schema);
  // SQLite's own message when the first page does not read as a database header, which is what a
  // wrong key leads to.
  EXPECT_NE(r.error().to_string_unredacted().find("file is not a database"), std::string::npos);
  EXPECT_EQ(out.finish(), "");
  // Compared byte for byte, so even a rewritten header would fail.
  EXPECT_EQ(test_support::read_file(vault.db_path()), before);
}

// The full-text index's write buffer is a speed setting: a database from
// before it, opened on a disk with no room left, still opens (the setting
// is said not taken) and gets it at a later start once there is room.
TEST(Schema, ADatabaseOnAFullDiskOpensWithoutTheWriteBufferAndTakesItLater) {
  test_support::SmallFileSystem small("4m");
  if (!small) GTEST_SKIP() << "no mount namespace for a small file system here";
  // The database is not in a TempVault here, so its key file has to be named before the first
  // set-up.
  test_support::ScopedEnv key_env("VELLUMARK_DB_KEY_FILE", (small.path() / "db.key").string());
  const std::string db_path = (small.path() / "memory.db").string();
  init_ok(db_path);
  {
    auto conn = db_test::open(db_path);
    // Deleting the row makes the database look like one from before the setting. The checkpoint
    // then moves the change into the main file and empties the log, so the deletion no longer
    // depends on the log once the disk is full.
    db_test::exec(conn, "DELETE FROM embeddings_fts_config WHERE k = 'hashsize'; PRAGMA wal_checkpoint(TRUNCATE);");
  }
  // Later opens then start from new handles, not from ones opened while there was still room.
  db::drop_pooled_connections(db_path);
  const std::filesystem::path filler = test_support::fill_to_the_last_byte(small);
  {
    CaptureStdout out;
    // Must succeed with no byte free. What it prints is dropped, as this test checks the stored
    // setting, not the wording.
    init_ok(db_path);
    (void)out.finish();
  }
  {
    auto conn = db_test::open(db_path);
    // Shows the disk really was too full to store the setting; otherwise the last check would
    // prove nothing about a later start.
    EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM embeddings_fts_config WHERE k = 'hashsize'"), "0");
  }
  std::filesystem::remove(filler);
  init_ok(db_path);
  auto conn = db_test::open(db_path);
  EXPECT_EQ(db_test::one(conn, "SELECT v FROM embeddings_fts_config WHERE k = 'hashsize'"),
            std::to_string(db::kFullTextWriteBuffer));
}

}  // namespace
