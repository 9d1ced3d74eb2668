/*
 * These tests check what db::initialize_schema does to a database that already holds data, judging
 * it by SQL queries on the result. Each one fills a temporary vault through its own connection,
 * either with an old layout or with rows added to a current one, then runs the initialization and
 * reads the tables back through a new connection. Because the migrations rewrite ids and paths,
 * the expectations follow the same rows across entities, triples, chunks and cache entries. The
 * first test also runs the initialization a second time, to show that a migrated database is left
 * alone.
 */
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

using test_support::CaptureStdout;
using test_support::TempVault;

// The layout of an older version: a CHECK on entity types, the legacy profile
// id, per-file entities under old ids, fewer columns, tables since dropped,
// and paths stored in other spellings.
constexpr const char* kOldLayout = R"(
CREATE TABLE entities (entity_id TEXT PRIMARY KEY, rowid INTEGER UNIQUE,
  entity_type TEXT NOT NULL CHECK(entity_type IN ('Person', 'Data_Source', 'Executive_Profile')),
  display_name TEXT NOT NULL, metadata JSON);
CREATE TABLE knowledge_graph (triple_id TEXT PRIMARY KEY, subject_id TEXT REFERENCES entities(entity_id),
  predicate TEXT NOT NULL, object_id TEXT REFERENCES entities(entity_id), confidence_score REAL,
  last_updated DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE embeddings (chunk_id TEXT PRIMARY KEY, entity_id TEXT REFERENCES entities(entity_id),
  content TEXT NOT NULL, embedding BLOB, source_file TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE file_cache (file_path TEXT PRIMARY KEY, last_modified TEXT, file_size INTEGER);
CREATE TABLE access_scopes (agent_id TEXT PRIMARY KEY, profile_scope INTEGER DEFAULT 0,
  communication_scope INTEGER DEFAULT 0, full_rw_scope INTEGER DEFAULT 0, granted_at DATETIME);
CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT, status TEXT NOT NULL,
  due_date TEXT, priority TEXT, category TEXT, related_entities JSON, expected_outcomes JSON,
  linked_outcome_ids JSON, created_at DATETIME, updated_at DATETIME);
CREATE TABLE paired_devices (device_id TEXT PRIMARY KEY, label TEXT, paired_at DATETIME,
  last_seen_at DATETIME, revoked_at DATETIME);
CREATE TABLE access_requests (id TEXT);
CREATE TABLE linked_accounts (id TEXT);

INSERT INTO entities VALUES ('exec-profile-default', 1, 'Executive_Profile', 'Me', '{"a":1}');
INSERT INTO entities VALUES ('p1', 2, 'Person', 'Ann Lee', NULL);
INSERT INTO entities VALUES ('doc-legacy', 3, 'Data_Source', 'old.md', NULL);
INSERT INTO entities VALUES ('file:/v//notes\a.md', 4, 'Data_Source', 'a.md', NULL);
INSERT INTO entities VALUES ('FILE:/kept/upper.md', 5, 'Data_Source', 'upper.md', NULL);
INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
  ('exec-profile-default_KNOWS_p1', 'exec-profile-default', 'KNOWS', 'p1'),
  ('p1_MENTIONED_IN_doc-legacy', 'p1', 'MENTIONED_IN', 'doc-legacy'),
  ('p1_MENTIONED_IN_file', 'p1', 'MENTIONED_IN', 'file:/v//notes\a.md');
INSERT INTO embeddings (chunk_id, entity_id, content, source_file) VALUES
  ('c1', 'exec-profile-default', 'first chunk', '/v/notes\a.md'),
  ('c2', 'exec-profile-default', 'first chunk', '/v/notes/a.md'),
  ('c3', 'exec-profile-default', 'second chunk', '/v/notes/a.md'),
  ('c4', NULL, 'first chunk', NULL),
  ('c5', NULL, 'first chunk', NULL);
INSERT INTO file_cache VALUES ('/v/notes\a.md', 'newer', 10), ('/v/notes/a.md', 'older', 5);
INSERT INTO tasks (id, title, status) VALUES ('task-1', 'Write', 'Active');
INSERT INTO paired_devices (device_id) VALUES ('dev-1');
)";

// ASSERT_TRUE may only be used in a function returning void, and on failure it leaves just this
// helper: the error text is reported and the test marked as failed, but the calling test goes on
// with its next statement.
void init_ok(const std::string& db_path) {
  auto r = db::initialize_schema(db_path);
  ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
}

// Takes one database through the whole series of migrations. The five old entities become four:
// doc-legacy goes, the profile gets a new id and type, and the two file entities get canonical
// ids. The checks below then follow these changes into the tables that refer to entities.
TEST(Migrations, OlderLayoutIsBroughtForwardKeepingData) {
  TempVault vault;
  {
    // The inner scope ends this connection before initialize_schema opens the same path for
    // itself.
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, kOldLayout);
  }
  {
    CaptureStdout out;
    init_ok(vault.db_path());
    std::string printed = out.finish();
    // The messages are looked for as substrings, so the order of the steps and further output do
    // not matter here. The second run at the end of the test compares the whole output instead.
    EXPECT_NE(printed.find("Migration complete: entity_type now accepts any string value"), std::string::npos);
    EXPECT_NE(printed.find("Profile entity migration complete"), std::string::npos);
    EXPECT_NE(printed.find("Path identity migration complete"), std::string::npos);
  }
  auto conn = db_test::open(vault.db_path());
  // sqlite_master keeps the text of the CREATE statement, so a missing CHECK shows that the table
  // definition itself was replaced. The Organization row inserted further down depends on this, as
  // the old constraint would reject that type.
  EXPECT_EQ(db_test::one(conn, "SELECT sql FROM sqlite_master WHERE name = 'entities'").find("CHECK"),
            std::string::npos);
  // Each row comes back as its columns joined with "|", with NULL spelled out. The rowid values 1,
  // 2, 4 and 5 must survive the rebuild, with a gap where doc-legacy was 3. In the ids,
  // "file:/v//notes\a.md" has its double slash and backslash reduced to single slashes, and
  // "FILE:" becomes lower case.
  EXPECT_EQ(db_test::rows(conn, "SELECT entity_id, rowid, entity_type, display_name, metadata FROM entities ORDER BY rowid"),
            (std::vector<std::string>{"profile-default|1|User_Profile|Me|{\"a\":1}", "p1|2|Person|Ann Lee|NULL",
                                      "file:/v/notes/a.md|4|Data_Source|a.md|NULL",
                                      "file:/kept/upper.md|5|Data_Source|upper.md|NULL"}));
  // The profile's new id replaces the old one inside triple_id as well as in subject_id. The file
  // triple keeps its triple_id and only has its object re-pointed, while the triple that led to
  // doc-legacy disappears with that entity.
  EXPECT_EQ(db_test::rows(conn, "SELECT triple_id, subject_id, object_id FROM knowledge_graph ORDER BY triple_id"),
            (std::vector<std::string>{"p1_MENTIONED_IN_file|p1|file:/v/notes/a.md",
                                      "profile-default_KNOWS_p1|profile-default|p1"}));
  // Duplicate chunks of one file collapse to the older row; chunks without a
  // source file are not the migration's to delete.
  EXPECT_EQ(db_test::rows(conn, "SELECT chunk_id, entity_id, source_file FROM embeddings ORDER BY rowid"),
            (std::vector<std::string>{"c1|profile-default|/v/notes/a.md", "c3|profile-default|/v/notes/a.md",
                                      "c4|NULL|NULL", "c5|NULL|NULL"}));
  // Only c3 contains the word "second", so a single hit shows that the full-text index still
  // agrees with the embeddings table after rows were rewritten and removed.
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'second'"), "1");
  // Both old spellings lead to the same primary key, so only one row can stay. It is the one with
  // 'newer' and size 10, and the two columns the old table lacked are filled with 'indexed' and
  // NULL.
  EXPECT_EQ(db_test::rows(conn, "SELECT * FROM file_cache"),
            (std::vector<std::string>{"/v/notes/a.md|newer|10|indexed|NULL"}));
  // The task was stored before these columns existed, so the values read here are what the
  // migration gives to old rows.
  EXPECT_EQ(db_test::one(conn, "SELECT all_day, origin, version, claimed_by FROM tasks"), "0|local|0|NULL");
  // The old table has five columns, so three must have been added.
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM pragma_table_info('paired_devices')"), "8");
  EXPECT_EQ(db_test::one(conn, "SELECT dflt_value FROM pragma_table_info('access_scopes') WHERE name = 'auto_granted'"), "1");
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('access_requests', 'linked_accounts')"), "0");

  // The entity full-text triggers work right after the rebuild.
  db_test::exec(conn, "INSERT INTO entities VALUES ('p2', 6, 'Organization', 'Kestrel Labs', NULL)");
  // The search term is lower case and the name is not, so the match relies on the index folding
  // case. The index row must carry 6, the value of the entity's own rowid column.
  EXPECT_EQ(db_test::one(conn, "SELECT rowid FROM entities_fts WHERE entities_fts MATCH 'kestrel'"), "6");

  // Exact equality is the point here: a migration that found work again would print its own
  // message and fail the comparison. The connection opened above is still alive during this run.
  CaptureStdout again;
  init_ok(vault.db_path());
  EXPECT_EQ(again.finish(), "[Vellumark] Task and Outcome Linking tables initialized\n");
}

// A table with the rebuild's working name but other columns is already present. The rebuild must
// neither fail on it nor copy into it, and must leave no table of that name behind.
TEST(Migrations, RebuildSucceedsDespiteStaleEntitiesNew) {
  TempVault vault;
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, kOldLayout);
    db_test::exec(conn, "CREATE TABLE entities_new (entity_id TEXT PRIMARY KEY, junk TEXT);");
  }
  init_ok(vault.db_path());
  auto conn = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'entities_new'"), "0");
  // Five old entities less doc-legacy make four, so the rebuild lost no other row.
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM entities"), "4");
}

// With both profile ids present, simply renaming the old one would break the primary key of
// entities, and renaming its KNOWS triple would break that of knowledge_graph. The two must be
// merged instead.
TEST(Migrations, LegacyAndCurrentProfileAreMerged) {
  TempVault vault;
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, kOldLayout);
    // The old CHECK is still in force at this point, so the row uses 'Person', which it accepts,
    // and not 'User_Profile'. Rowid 9 is free, as the layout uses 1 to 5.
    db_test::exec(conn, "INSERT INTO entities VALUES ('profile-default', 9, 'Person', 'My Profile', '{}');"
                        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES"
                        " ('profile-default_KNOWS_p1', 'profile-default', 'KNOWS', 'p1');");
  }
  init_ok(vault.db_path());
  auto conn = db_test::open(vault.db_path());
  // The pattern matches both 'profile-default' and 'exec-profile-default', so a count of 1 means
  // that a single profile is left under either id.
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM entities WHERE entity_id LIKE '%profile-default'"), "1");
  EXPECT_EQ(db_test::rows(conn, "SELECT triple_id FROM knowledge_graph WHERE subject_id = 'profile-default'"),
            (std::vector<std::string>{"profile-default_KNOWS_p1"}));
  // Chunks c1, c2 and c3 started out under the old id, and none may still refer to it.
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM embeddings WHERE entity_id = 'exec-profile-default'"), "0");
}

// Here the canonical id already exists, so the spelling with the trailing slash cannot be renamed
// to it. Its links have to move over before it goes.
TEST(Migrations, CanonicalFileEntityAbsorbsItsOtherSpelling) {
  TempVault vault;
  init_ok(vault.db_path());
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, R"(
      INSERT INTO entities VALUES ('file:/v/b.md', 2, 'Data_Source', 'b.md', NULL);
      INSERT INTO entities VALUES ('file:/v/b.md/', 3, 'Data_Source', 'b.md', NULL);
      INSERT INTO entities VALUES ('t', 4, 'Topic', 'T', NULL);
      INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
        ('t1', 't', 'IN', 'file:/v/b.md'), ('t2', 't', 'IN', 'file:/v/b.md/'), ('t3', 'file:/v/b.md/', 'X', 't');
    )");
  }
  // This run starts from a current schema, so path clean-up must depend on the stored rows and not
  // on finding an old table layout.
  init_ok(vault.db_path());
  auto conn = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::rows(conn, "SELECT entity_id FROM entities WHERE entity_type = 'Data_Source'"),
            (std::vector<std::string>{"file:/v/b.md"}));
  // Once re-pointed, t2 says the same as t1 (t, IN, file:/v/b.md) and is dropped although its
  // triple_id differs. t3 has no such twin, so it stays with its subject changed.
  EXPECT_EQ(db_test::rows(conn, "SELECT triple_id, subject_id, object_id FROM knowledge_graph ORDER BY triple_id"),
            (std::vector<std::string>{"t1|t|file:/v/b.md", "t3|file:/v/b.md|t"}));
}

// The cleanup of file entities under old ids looks for them first at each
// start; one that turns up in a current database still goes, with its links.
TEST(Migrations, AFileEntityUnderAnOldIdGoesAtTheNextStart) {
  TempVault vault;
  init_ok(vault.db_path());
  {
    auto conn = db_test::open(vault.db_path());
    // 'doc-late' is the object of t1 and the subject of t2, so the clean-up has to cover both ends
    // of a link. The entity with the "file:" id is the control that must remain.
    db_test::exec(conn, R"(
      INSERT INTO entities VALUES ('doc-late', 2, 'Data_Source', 'late.md', NULL), ('file:/v/kept.md', 3, 'Data_Source', 'kept.md', NULL),
        ('t', 4, 'Topic', 'T', NULL);
      INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
        ('t1', 't', 'IN', 'doc-late'), ('t2', 'doc-late', 'X', 't'), ('t3', 't', 'IN', 'file:/v/kept.md');
    )");
  }
  init_ok(vault.db_path());
  auto conn = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::rows(conn, "SELECT entity_id FROM entities WHERE entity_type = 'Data_Source'"),
            (std::vector<std::string>{"file:/v/kept.md"}));
  // Topic 't' takes part in all three triples, so t3 surviving shows that links are removed for
  // the old file entity only and not for its neighbours.
  EXPECT_EQ(db_test::rows(conn, "SELECT triple_id FROM knowledge_graph"), (std::vector<std::string>{"t3"}));
}

}  // namespace
