// Purging files, deleting documents and resetting the vault, over a fixture
// index with chunks, cache entries, spreadsheet tables, provenance, graph
// links, facts, postings and tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <sqlite3.h>

#include "db/connection_pool.hpp"
#include "db/file_cache.hpp"
#include "db/graph_links.hpp"
#include "db/provenance.hpp"
#include "db/purge.hpp"
#include "db/vault_reset.hpp"
#include "index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using index_fixture::IndexTest;

using Snapshot = std::map<std::string, std::vector<std::string>>;

// Three files, each with two chunks, a cache entry, an attendance triple and a spreadsheet table,
// so a purge of one can be compared with the other two. Ann is linked to a.md and b.md but comes
// from neither, so she must survive the loss of a link. Only a.md has a provenance record.
class Purge : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    for (const char* path : {"/v/a.md", "/v/b.md", "/v/Über Ordner/c d.md"}) {
      add_chunks(path, 2, "2025-01-01 00:00:00");
      ASSERT_TRUE(db::update_file_cache(db(), path, "t", 1).ok());
      ASSERT_TRUE(db::ensure_file_attended_triple(db(), path).ok());
      table(path);
    }
    // Rowid 90 keeps Ann outside the range 70 to 79 that the mirror file test lists.
    sql("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('person:ann', 90, 'Person', 'Ann');"
        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES "
        "('t-ann', 'person:ann', 'MENTIONED_IN', 'file:/v/a.md'), "
        "('t-ann-b', 'person:ann', 'MENTIONED_IN', 'file:/v/b.md');");
    ASSERT_TRUE(db::set_document_provenance(db(), "/v/a.md", "derived", "agent").ok());
  }

  // The id joins file and sheet, so several sheets of one file can be stored side by side. The
  // contents are empty JSON arrays because the tests look at which tables exist, not at their
  // cells.
  void table(const std::string& source_file, const std::string& sheet = "Sheet1") {
    auto conn = db_test::open(db());
    ASSERT_TRUE(conn.execute("INSERT INTO structured_tables (id, source_file, sheet_name, headers, rows, row_count) "
                             "VALUES (?, ?, ?, '[]', '[]', 0)",
                             source_file + "#" + sheet, source_file, sheet)
                    .ok());
  }

  // Reads the stores a purge touches, in a fixed order, so that two snapshots can be compared with
  // ==. The full-text entry is a bare count that names no path, so tests which remove chunks must
  // set the expected number themselves.
  Snapshot snapshot() {
    Snapshot s;
    s["embeddings"] = rows("SELECT chunk_id, source_file FROM embeddings ORDER BY chunk_id");
    s["fts"] = rows("SELECT COUNT(*) FROM embeddings_fts_docsize");
    s["file_cache"] = rows("SELECT file_path FROM file_cache ORDER BY 1");
    s["structured_tables"] = rows("SELECT source_file FROM structured_tables ORDER BY 1");
    s["entities"] = rows("SELECT entity_id, entity_type FROM entities ORDER BY 1");
    s["knowledge_graph"] = rows("SELECT subject_id, predicate, object_id FROM knowledge_graph ORDER BY 1, 3");
    s["document_provenance"] = rows("SELECT source_file FROM document_provenance ORDER BY 1");
    return s;
  }

  // The snapshot without every row mentioning `text`.
  static Snapshot without(Snapshot s, const std::string& text) {
    // `s` is a copy, so the caller's snapshot stays as it was. The match is by substring, which
    // also drops entity and graph lines holding "file:" plus the path, but would equally drop any
    // longer path that contains the text.
    for (auto& [table, lines] : s)
      std::erase_if(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return s;
  }
};

// The expected state is the earlier snapshot less every line that names the file. Comparing all
// the stores at once catches rows left behind as well as rows of a neighbour removed by mistake.
TEST_F(Purge, RemovesEverythingDerivedFromTheFileAndNothingElse) {
  const Snapshot before = snapshot();
  ASSERT_TRUE(db::purge_file_records(db(), "/v/a.md").ok());
  Snapshot expected = without(before, "/v/a.md");
  // Three files of two chunks make 6 full-text entries, and purging one leaves 4.
  expected["fts"] = {"4"};
  expected["document_provenance"] = before.at("document_provenance");  // provenance stays
  EXPECT_EQ(snapshot(), expected);

  // The trailing slash on the argument is dropped before matching, so the rows stored without it
  // are found. The path also checks that spaces and non-ASCII letters pass through unchanged.
  ASSERT_TRUE(db::purge_file_records(db(), "/v/Über Ordner/c d.md/").ok());
  expected = without(expected, "/v/Über Ordner/c d.md");
  expected["fts"] = {"2"};
  EXPECT_EQ(snapshot(), expected);
  // Purging again changes nothing.
  ASSERT_TRUE(db::purge_file_records(db(), "/v/a.md").ok());
  EXPECT_EQ(snapshot(), expected);
}

// The file is recorded under a different spelling in each store: slashes for the chunk, a
// backslash for the cache entry and the table, and a "file:" id in the graph. One call must clear
// them all, while a path with a drive letter counts as another file.
TEST_F(Purge, EveryStoredVariantIsFound) {
  add_chunks("/v/x.md", 1, "2025-01-01 00:00:00", "fwd");
  add_chunks("C:\\v\\x.md", 1, "2025-01-01 00:00:00", "drive");
  sql("INSERT INTO file_cache (file_path, last_modified, file_size) VALUES ('/v\\x.md', 't', 1), "
      "('c:/v/x.md', 't', 1), ('/v/x.md/', 't', 1);");
  table("/v\\x.md");
  sql("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('file:/v/x.md', 50, "
      "'Data_Source', 'x.md');"
      "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES "
      "('t-x', 'person:ann', 'MENTIONED_IN', 'file:/v/x.md');");
  ASSERT_TRUE(db::purge_file_records(db(), "/v/x.md").ok());
  EXPECT_EQ(rows("SELECT chunk_id FROM embeddings WHERE chunk_id IN ('fwd-0', 'drive-0')"),
            std::vector<std::string>{"drive-0"});  // not a variant of /v/x.md
  // A trailing slash is not one of the variants the purge looks for.
  EXPECT_EQ(rows("SELECT file_path FROM file_cache WHERE file_path LIKE '%x.md%' OR file_path LIKE '%X.md%'"),
            (std::vector<std::string>{"/v/x.md/", "c:/v/x.md"}));
  // The pattern covers either separator, so the table stored as /v\x.md cannot pass unnoticed.
  EXPECT_EQ(one("SELECT COUNT(*) FROM structured_tables WHERE source_file LIKE '%x.md'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:/v/x.md'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE triple_id = 't-x'"), "0");
}

// This file has neither chunks nor a cache entry, so a purge that stopped when it found no chunks
// would leave its table and entity behind.
TEST_F(Purge, NeverIndexedPathStillLosesItsTablesAndFileEntity) {
  table("/v/sheet.xlsx");
  sql("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('file:/v/sheet.xlsx', 60, "
      "'Data_Source', 's'), ('file:/v/other-type', 61, 'Project', 'p');");
  // The "." segment is resolved first; the stored path has none and would not match otherwise.
  ASSERT_TRUE(db::purge_file_records(db(), "/v/./sheet.xlsx").ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM structured_tables WHERE source_file = '/v/sheet.xlsx'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:/v/sheet.xlsx'"), "0");
  ASSERT_TRUE(db::purge_file_records(db(), "/v/other-type").ok());
  // The "file:" id alone is not enough. The entity type is checked too, so an entity of another
  // kind that happens to have such an id is kept.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:/v/other-type'"), "1");  // not Data_Source
}

// The path below the watch root, without .md, gives the concept id: /v/tasks/keep-me.md stands for
// tasks/keep-me. That entity goes only if its type is Task or Outcome, so the Project stays. The
// root is stored as "/v/" with its trailing slash, which must not prevent the match.
TEST_F(Purge, MirrorFilesTakeTheirConceptEntityOnlyWhenItIsATaskOrOutcome) {
  sql("INSERT INTO watch_roots (root_id, label) VALUES ('/v/', 'v');"
      "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES "
      "('tasks/write-report-1a2b3c4d', 70, 'Task', 'Write'), "
      "('tasks/keep-me', 71, 'Project', 'Keep'), "
      "('outcomes/review_2025-01-31', 72, 'Outcome', 'Review'), "
      "('notes/tasks/deep', 73, 'Task', 'Deep'), "
      "('tasks/deep', 74, 'Task', 'Shallow');"
      "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES "
      "('t1', 'outcomes/review_2025-01-31', 'OUTCOME_OF', 'tasks/write-report-1a2b3c4d'), "
      "('t2', 'person:ann', 'OWNS', 'tasks/keep-me');");
  ASSERT_TRUE(db::purge_file_records(db(), "/v/tasks/write-report-1a2b3c4d.md").ok());
  ASSERT_TRUE(db::purge_file_records(db(), "/v/tasks/keep-me.md").ok());
  // Neither "deep" entity may go: notes/tasks/deep does not lie directly in the tasks folder, and
  // tasks/deep is the mirror of a different file. Matching on the last part of the path would
  // remove the wrong one.
  ASSERT_TRUE(db::purge_file_records(db(), "/v/notes/tasks/deep.md").ok());
  EXPECT_EQ(rows("SELECT entity_id FROM entities WHERE rowid BETWEEN 70 AND 79 ORDER BY 1"),
            (std::vector<std::string>{"notes/tasks/deep", "outcomes/review_2025-01-31", "tasks/deep", "tasks/keep-me"}));
  // t1 pointed at the removed task and goes with it, although its subject, the outcome, is still
  // there. t2 stays because its object was kept.
  EXPECT_EQ(rows("SELECT triple_id FROM knowledge_graph WHERE triple_id IN ('t1', 't2')"),
            std::vector<std::string>{"t2"});
  ASSERT_TRUE(db::purge_file_records(db(), "/v/outcomes/review_2025-01-31.md").ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'outcomes/review_2025-01-31'"), "0");
}

// A folder that is renamed, moved away or deleted is heard of by its own
// name only: everything below it goes at once. Neighbours whose names begin
// with the folder's, or hold pattern characters, stay.
TEST_F(Purge, FolderTakesEverythingBelowItAndNoNeighbour) {
  // The folder's own path is included, since a record may exist under exactly that name. The file
  // named %_.md checks that pattern characters in a stored path are taken literally.
  const std::vector<std::string> below = {"/n/b", "/n/b/x.md", "/n/b/deep/er/y.md", "/n/b/%_.md"};
  // Each neighbour defeats a shortcut: bc.md a bare prefix match, /n/B a match that ignores case,
  // and /n/b% and /n/b_ a LIKE pattern built from the folder name without escaping.
  const std::vector<std::string> beside = {"/n/bc.md", "/n/b c/x.md", "/n/b0/x.md", "/n/b%/x.md",
                                           "/n/b_/x.md", "/n/B/x.md", "/n/a.md", "/n/b.md"};
  for (const auto& path : below) add_chunks(path, 1, "2025-01-01 00:00:00", "below" + path);
  for (const auto& path : beside) {
    add_chunks(path, 1, "2025-01-01 00:00:00", "beside" + path);
    ASSERT_TRUE(db::update_file_cache(db(), path, "t", 1).ok());
  }
  // This path exists only in the cache and sheet.xlsx below only in the tables, so the listing has
  // to gather paths from all three stores and not from the chunks alone.
  ASSERT_TRUE(db::update_file_cache_skipped(db(), "/n/b/empty.md", "t", 0, "none").ok());  // cached, no chunks
  table("/n/b/sheet.xlsx");
  ASSERT_TRUE(db::ensure_file_attended_triple(db(), "/n/b/x.md").ok());

  auto listed = db::list_recorded_paths_under(db(), "/n/b/");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // Sorted here because the test does not rely on any order of the result.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"/n/b", "/n/b/%_.md", "/n/b/deep/er/y.md", "/n/b/empty.md",
                                               "/n/b/sheet.xlsx", "/n/b/x.md"}));

  // What `keep` holds stays.
  auto kept = db::purge_folder_records(db(), "/n/b", [](const std::string& path) { return path == "/n/b/x.md"; });
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  // Six paths are recorded and one is held back, so five are counted. The count is of paths and
  // not of rows: x.md also has a graph entity, and that does not add to it.
  EXPECT_EQ(*kept, 5u);
  // GLOB distinguishes case, where LIKE ignores it for ASCII letters and would count /n/B/x.md as
  // well.
  EXPECT_EQ(rows("SELECT source_file FROM embeddings WHERE source_file GLOB '/n/b/*' ORDER BY 1"),
            std::vector<std::string>{"/n/b/x.md"});

  // The second call has just x.md left to remove, which shows that the first one left its records
  // complete and that the same folder can be purged again.
  auto purged = db::purge_folder_records(db(), "/n/b");
  ASSERT_TRUE(purged.ok()) << purged.error().display();
  EXPECT_EQ(*purged, 1u);
  for (const char* table : {"embeddings", "file_cache", "structured_tables"}) {
    const std::string column = std::string(table) == "file_cache" ? "file_path" : "source_file";
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = '/n/b' OR " + column +
                  " GLOB '/n/b/*'"),
              "0")
        << table;
  }
  // The file entity goes through the folder purge too, so x.md leaves no node behind in the graph.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:/n/b/x.md'"), "0");
  std::vector<std::string> left = rows("SELECT source_file FROM embeddings WHERE source_file LIKE '/n/%' ORDER BY 1");
  std::vector<std::string> expected = beside;
  std::sort(expected.begin(), expected.end());
  // The neighbours are compared by name and not just by number, so losing one while wrongly
  // keeping another cannot even out.
  EXPECT_EQ(left, expected);
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '/n/%'"), std::to_string(beside.size()));

  // A folder that is nothing once its slashes go purges nothing.
  auto root = db::purge_folder_records(db(), "/");
  ASSERT_TRUE(root.ok());
  // Stripping "/" leaves an empty name, and every absolute path lies below that. Without this
  // guard a single call would empty the index.
  EXPECT_EQ(*root, 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '/n/%'"), std::to_string(beside.size()));
}

// Rows read by full-table scans while `work` runs on `conn`, foreign-key
// checks included (they run inside the statement that deletes).
template <typename Work>
long full_scan_steps(db::Connection& conn, Work work) {
  // The trace callback gets the address of this local variable, so tracing has to be switched off
  // before the function returns.
  long steps = 0;
  sqlite3_trace_v2(
      conn.raw(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* total, void* stmt, void*) {
        *static_cast<long*>(total) +=
            sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        // The step counter is read when each statement finishes. It counts rows visited in a full
        // table scan, while rows reached through an index do not add to it.
        return 0;
      },
      &steps);
  work();
  // This line is reached even if an ASSERT inside `work` fails, because ASSERT returns from the
  // lambda alone.
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  return steps;
}

// A burst of deletions purges file after file: each purge must cost what
// the file holds, not a read of the whole graph, chunk table or timeline.
TEST_F(Purge, APurgeReadsTheRowsOfItsFileNotEveryRowOfTheIndex) {
  // Adds 2000 rows each to the entities, the graph and the timeline, none of them connected with
  // a.md. They make a full scan of any of these tables stand out clearly in the count.
  std::string rows_sql;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    rows_sql += "INSERT INTO entities (entity_id, entity_type, display_name) VALUES ('person:" + n +
                "', 'Person', 'P" + n + "');"
                "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t" + n +
                "', 'person:" + n + "', 'KNOWS', 'person:ann');"
                "INSERT INTO timeline_events (event_id, entity_id, event_type, content) VALUES ('e" + n +
                "', 'person:" + n + "', 'Note', 'x');";
  }
  sql(rows_sql);
  // Another 1000 chunks, 20 files of 50, do the same for the chunk table.
  for (int i = 0; i < 20; ++i) add_chunks("/v/other" + std::to_string(i) + ".md", 50, "2025-01-01 00:00:00");

  auto conn = db_test::open(db());
  const long steps = full_scan_steps(conn, [&] { ASSERT_TRUE(db::purge_file_records_conn(conn, "/v/a.md").ok()); });
  // The limit leaves room for scans of the tables that hold a few rows, yet one full read of the
  // smallest enlarged table would already take at least 1000 steps.
  EXPECT_LT(steps, 200) << "a purge read most of the index by full scans";
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings WHERE source_file = '/v/a.md'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE object_id = 'file:/v/a.md'"), "0");
  // The 2000 added triples remain, along with the attendance triples of the other two files and
  // Ann's link to b.md. The two triples that pointed at a.md are gone.
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph"), "2003") << "only a's triples go";
}

TEST_F(Purge, BatchStopsAtTheFirstFailure) {
  sql("CREATE TRIGGER refuse_b BEFORE DELETE ON structured_tables WHEN old.source_file = '/v/b.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused in test'); END;");
  auto r = db::purge_files_batch(db(), {"/v/a.md", "/v/b.md", "/v/Über Ordner/c d.md"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("refused in test"), std::string::npos);
  EXPECT_EQ(rows("SELECT DISTINCT source_file FROM embeddings ORDER BY 1"),
            (std::vector<std::string>{"/v/Über Ordner/c d.md"}));  // b's chunks went before its tables failed
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_cache WHERE file_path = '/v/Über Ordner/c d.md'"), "1");
  sql("DROP TRIGGER refuse_b");
  // Running the batch again finishes b.md, whose chunks are already missing, and counts it like
  // any other path. Repeating the call is therefore a way to recover from a partial failure.
  auto all = db::purge_files_batch(db(), {"/v/b.md", "/v/Über Ordner/c d.md"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 2u);
}

// Write turns granted on the database so far: one per write transaction.
std::uint64_t write_turns(const std::string& db_path) {
  // The number keeps growing for as long as the gate exists, and fixture writes may add to it, so
  // tests take the difference between two readings.
  return db::write_gate_stats(db::write_gate_for(db_path)).grants;
}

// A burst of deletions (files, and a folder with files below it) goes in a
// transaction or a few, not several per file, and leaves exactly what a
// purge of each path on its own leaves.
TEST_F(Purge, VanishedPathsGoInFewTransactionsAndLeaveWhatSinglePurgesLeave) {
  // The same shape twice: under /one/ purged path by path, under /two/ at once.
  std::vector<std::string> one_paths, two_paths;
  // Every kind of path goes into both groups: notes with chunks, cache and graph entries, one note
  // with a table, a folder, and a path that was never indexed. That makes 14 paths each, and the
  // two trees differ in nothing but their top folder.
  for (const std::string top : {"/one", "/two"}) {
    auto& group = top == "/one" ? one_paths : two_paths;
    for (int i = 0; i < 12; ++i) {
      const std::string path = top + "/note" + std::to_string(i) + ".md";
      add_chunks(path, 2, "2025-01-01 00:00:00");
      ASSERT_TRUE(db::update_file_cache(db(), path, "t", 1).ok());
      ASSERT_TRUE(db::ensure_file_attended_triple(db(), path).ok());
      group.push_back(path);
    }
    table(top + "/note0.md");
    for (const char* below : {"/folder/x.md", "/folder/deep/y.md"}) add_chunks(top + below, 1, "2025-01-01 00:00:00");
    ASSERT_TRUE(db::update_file_cache_skipped(db(), top + "/folder/empty.md", "t", 0, "none").ok());
    // Just the folder is named in the group. The three files below it are not, so they can go only
    // if the purge looks beneath each path.
    group.push_back(top + "/folder");
    group.push_back(top + "/never-indexed.md");
    sql("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t-ann" + top +
        "', 'person:ann', 'MENTIONED_IN', 'file:" + top + "/note1.md');");
  }
  const std::string fts_before = snapshot().at("fts").at(0);

  const auto single_from = write_turns(db());
  for (const auto& path : one_paths) {
    ASSERT_TRUE(db::purge_file_records(db(), path).ok());
    // A vanished path no longer shows whether it was a file or a folder, so both purges run for
    // each one. This is the result that the group purge has to reproduce.
    ASSERT_TRUE(db::purge_folder_records(db(), path).ok());
  }
  const auto single_turns = write_turns(db()) - single_from;
  const Snapshot after_single = snapshot();
  // If filtering out /one/ changes nothing, no row mentions it any more. The comparison that
  // follows would mean little if the single purges were themselves incomplete.
  ASSERT_EQ(without(after_single, "/one/"), after_single) << "the single purges left something of /one/";

  const auto batch_from = write_turns(db());
  auto purged = db::purge_vanished_paths(db(), two_paths);
  ASSERT_TRUE(purged.ok()) << purged.error().display();
  // Every path that was asked for counts as one, including the folder and the path without any
  // records, so the result is 14 and not the number of files removed.
  EXPECT_EQ(*purged, two_paths.size());
  const auto batch_turns = write_turns(db()) - batch_from;
  EXPECT_GE(single_turns, one_paths.size());
  // Fourteen paths purged singly take at least one write turn each, while the whole group has to
  // fit in two.
  EXPECT_LE(batch_turns, 2u) << "single purges took " << single_turns;

  Snapshot expected = without(after_single, "/two/");
  const long fts_single = std::stol(after_single.at("fts").at(0));
  // Both trees hold the same number of chunks, so the group must remove as many full-text entries
  // as the single purges did. Each tree has 24 + 2 = 26 and the fixture 6: the count goes from 58
  // to 32, and 32 - 26 leaves 6.
  expected["fts"] = {std::to_string(fts_single - (std::stol(fts_before) - fts_single))};
  EXPECT_EQ(snapshot(), expected);
}

// A path that is back when its turn comes keeps its records; a group far
// larger than a transaction's share is split, so no writer waits for all.
TEST_F(Purge, VanishedPathBackAgainIsKeptAndALargeGroupIsSplit) {
  // The callback answers true for a path whose records should stay. Such a path is skipped and
  // left out of the count, so one of the two is reported.
  auto purged = db::purge_vanished_paths(db(), {"/v/a.md", "/v/b.md"},
                                         [](const std::string& path) { return path == "/v/b.md"; });
  ASSERT_TRUE(purged.ok()) << purged.error().display();
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(rows("SELECT DISTINCT source_file FROM embeddings ORDER BY 1"),
            (std::vector<std::string>{"/v/b.md", "/v/Über Ordner/c d.md"}));

  std::vector<std::string> many;
  // One path more than two full units needs a third transaction. None of these paths has records,
  // so it is the number of paths that decides the split and not the number of rows.
  for (std::size_t i = 0; i < 2 * db::kPurgeUnitPaths + 1; ++i) many.push_back("/gone/" + std::to_string(i) + ".md");
  const auto from = write_turns(db());
  ASSERT_TRUE(db::purge_vanished_paths(db(), many).ok());
  EXPECT_GE(write_turns(db()) - from, 3u);
}

// The first failure stops the group; the transaction it fell in is rolled
// back whole, so no file is left half purged.
TEST_F(Purge, VanishedGroupFailingRollsBackItsTransactionWhole) {
  sql("CREATE TRIGGER refuse_b BEFORE DELETE ON structured_tables WHEN old.source_file = '/v/b.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused in test'); END;");
  const Snapshot before = snapshot();
  // a.md comes first and is removed before b.md fails, but both share one transaction, so its
  // records return as well. purge_files_batch behaves differently in the same situation: there
  // a.md stays purged.
  auto r = db::purge_vanished_paths(db(), {"/v/a.md", "/v/b.md"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("refused in test"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
}

// Deleting a document goes further than purging a file: the provenance record, which a purge
// keeps, goes as well, and so do the links from job postings. The file on disk is touched only
// when the last argument is true.
TEST_F(Purge, DeletingADocumentAlsoForgetsProvenancePostingsAndOptionallyTheFile) {
  const std::string file = vault.dir().str("doc.md");
  test_support::write_file(file, "x");
  add_chunks(file, 1, "2025-01-01 00:00:00");
  ASSERT_TRUE(db::set_document_provenance(db(), file, "derived", "agent").ok());
  // The stamp "old" is a marker: any other value afterwards shows that the posting was updated.
  sql("INSERT INTO job_postings (id, company, title, updated_at) VALUES ('p1', 'Acme', 'Dev', 'old'), "
      "('p2', 'Other', 'Ops', 'old');"
      "INSERT INTO posting_documents (posting_id, file_path) VALUES ('p1', '" + file + "'), ('p2', '/v/b.md');");

  ASSERT_TRUE(db::delete_indexed_document(db(), file, false).ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings WHERE source_file = '" + file + "'"), "0");
  // The remaining record is the one the fixture made for a.md, so provenance is removed for the
  // named document alone.
  EXPECT_EQ(rows("SELECT source_file FROM document_provenance"), std::vector<std::string>{"/v/a.md"});
  EXPECT_EQ(rows("SELECT posting_id FROM posting_documents"), std::vector<std::string>{"p2"});
  // The posting that lost a document gets a new stamp, so anything that compares update times can
  // see the change. The other posting keeps both its link and its stamp.
  EXPECT_NE(one("SELECT updated_at FROM job_postings WHERE id = 'p1'"), "old");
  EXPECT_EQ(one("SELECT updated_at FROM job_postings WHERE id = 'p2'"), "old");

  // The records went with the first call, yet the file is still removed: deletion from disk does
  // not depend on finding anything in the index.
  ASSERT_TRUE(db::delete_indexed_document(db(), file, true).ok());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(db::delete_indexed_document(db(), file, true).ok());  // nothing there: the disk is left alone
}

TEST_F(Purge, FailedDiskDeletionIsReportedAfterTheRecordsAreGone) {
  // A regular file that not even the superuser may unlink.
  const std::string file = "/proc/self/status";
  add_chunks(file, 1, "2025-01-01 00:00:00");
  // The records are removed before the disk is tried, so an error here does not mean that nothing
  // happened. The caller is left with a file on disk that is no longer indexed.
  auto r = db::delete_indexed_document(db(), file, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string_unredacted(),
            "Query execution failed: Failed to delete file from disk: Operation not permitted (os error 1)");
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings WHERE source_file = '/proc/self/status'"), "0");
}

// Adds data of every kind that a reset treats specially. f1 is a live fact that already has a
// tombstone, f2 has none, and f0 has a tombstone without a fact, so all three cases of stamping
// occur. The profile is renamed so that a restored default can be told from an untouched row.
class Reset : public Purge {
 protected:
  void SetUp() override {
    Purge::SetUp();
    sql("INSERT INTO timeline_events (event_id, event_type, content) VALUES ('e1', 'Note', 'n');"
        "INSERT INTO facts (id, domain, kind, statement, status) VALUES ('f1', 'work', 'k', 's', 'inferred'), "
        "('f2', 'work', 'k', 's', 'inferred');"
        "INSERT INTO fact_tombstones (fact_id, deleted_at) VALUES ('f1', 'earlier'), ('f0', 'long ago');"
        "INSERT INTO job_postings (id, company, title) VALUES ('p1', 'Acme', 'Dev');"
        "INSERT INTO posting_documents (posting_id, file_path) VALUES ('p1', '/v/a.md');"
        "INSERT INTO tasks (id, title, status) VALUES ('task-1', 'Write report', 'Active');"
        "INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES "
        "('out-1', 'task-1', 'Deliverable', 'Report sent', '2025-01-31');"
        "INSERT INTO watch_roots (root_id, label) VALUES ('/v', 'v');"
        "UPDATE entities SET display_name = 'Renamed', metadata = '{\"about\":\"me\"}' WHERE entity_id = 'profile-default';");
    // Derives the task and outcome entities and their link from the two tables, giving the reset
    // graph nodes that it must be able to produce again.
    ASSERT_TRUE(db::rebuild_task_outcome_graph(db()).ok());
  }
};

TEST_F(Reset, WipesTheDerivedDataKeepsTasksAndSeedsTheProfile) {
  const auto tasks_before = rows("SELECT * FROM tasks");
  const auto tables_before = rows("SELECT * FROM structured_tables");
  ASSERT_TRUE(db::clear_all_vault_data(db()).ok());
  for (const char* table : {"embeddings", "embeddings_fts_docsize", "timeline_events", "document_provenance", "facts",
                            "job_postings", "posting_documents", "file_cache"})
    EXPECT_EQ(one(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  // The profile is back at rowid 1 with its default name and empty metadata, so the changed row
  // was replaced and not merely left in place.
  EXPECT_EQ(one("SELECT rowid || '|' || entity_type || '|' || display_name || '|' || metadata FROM entities "
                "WHERE entity_id = 'profile-default'"),
            "1|User_Profile|My Profile|{}");
  // Tasks and outcomes are kept as tables, and their entities and link are present afterwards.
  // Everything else in the graph, such as Ann and the file entities, is gone.
  EXPECT_EQ(rows("SELECT entity_id, entity_type FROM entities WHERE entity_id != 'profile-default' ORDER BY 1"),
            (std::vector<std::string>{"out-1|Outcome", "task-1|Task"}));
  EXPECT_EQ(rows("SELECT subject_id, predicate, object_id FROM knowledge_graph"),
            std::vector<std::string>{"out-1|OUTCOME_OF|task-1"});
  const auto stamps = rows("SELECT fact_id, deleted_at FROM fact_tombstones ORDER BY 1");
  // f0 keeps its old stamp because no fact with that id was deleted now. f1 has its earlier stamp
  // replaced, and f2 gets its first one.
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[0], "f0|long ago");
  // Skips the three characters "f1|" to leave the stamp alone. The checks that follow expect f2
  // and the posting to carry the identical text, so one time is used for the whole reset.
  const std::string reset_time = stamps[1].substr(3);
  EXPECT_EQ(reset_time.size(), 24u) << reset_time;
  EXPECT_EQ(stamps[2], "f2|" + reset_time);
  EXPECT_EQ(rows("SELECT posting_id, deleted_at FROM posting_tombstones"), std::vector<std::string>{"p1|" + reset_time});
  EXPECT_EQ(rows("SELECT * FROM tasks"), tasks_before);
  // Spreadsheet tables and watch roots survive the reset, even though the chunks and cache entries
  // of the same files are gone.
  EXPECT_EQ(rows("SELECT * FROM structured_tables"), tables_before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM watch_roots"), "1");
}

// The reset used to run statement by statement: a failure after the entities
// were deleted left the database without its profile entity and with every
// chunk gone. It is one transaction now.
TEST_F(Reset, FailingPartWayLeavesTheDatabaseAsItWas) {
  const Snapshot before = snapshot();
  const auto facts_before = rows("SELECT id FROM facts ORDER BY 1");
  // Lets the reset run until it deletes facts and then aborts that statement, so the work done
  // before it has to be undone.
  sql("CREATE TRIGGER refuse_fact_delete BEFORE DELETE ON facts BEGIN SELECT RAISE(ABORT, 'refused in test'); END;");
  auto r = db::clear_all_vault_data(db());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("refused in test"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
  // The snapshot lists ids and types but no names, and it does not cover facts or their
  // tombstones, so these are checked separately.
  EXPECT_EQ(one("SELECT display_name FROM entities WHERE entity_id = 'profile-default'"), "Renamed");
  EXPECT_EQ(rows("SELECT id FROM facts ORDER BY 1"), facts_before);
  // f1 still says "earlier" and f2 has no entry: no tombstone of the failed reset outlives it,
  // which would otherwise mark facts as deleted that still exist.
  EXPECT_EQ(rows("SELECT fact_id, deleted_at FROM fact_tombstones ORDER BY 1"),
            (std::vector<std::string>{"f0|long ago", "f1|earlier"}));
  sql("DROP TRIGGER refuse_fact_delete");
  ASSERT_TRUE(db::clear_all_vault_data(db()).ok());
}

// The message names the step that failed in front of SQLite's own text, which tells this failure
// apart from one in another part of the reset.
TEST_F(Reset, TombstoneFailureCarriesItsOwnMessage) {
  sql("DROP TABLE posting_tombstones");
  auto r = db::clear_all_vault_data(db());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string_unredacted(),
            "Query execution failed: inserting posting tombstones on reset: no such table: posting_tombstones");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'profile-default'"), "1");
}

}  // namespace
