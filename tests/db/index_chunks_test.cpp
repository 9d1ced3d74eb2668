// The chunk store readers, the listings and the chunk positions over one
// fixture index.
#include <gtest/gtest.h>

#include <limits>

#include <sqlite3.h>

#include "db/chunk_positions.hpp"
#include "db/chunk_rows.hpp"
#include "db/chunk_store.hpp"
#include "db/connection_pool.hpp"
#include "db/provenance.hpp"
#include "index_fixture.hpp"

namespace {

using index_fixture::IndexTest;

// Keeps the order of the page, so a comparison with a literal list checks the sequence as well as
// the membership.
std::vector<std::string> chunk_ids(const std::vector<common::Json>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c["chunk_id"].get<std::string>());
  return out;
}

// Order is kept here too, because the listing and search tests compare whole lists and so check
// newest-first order as well.
std::vector<std::string> paths(const std::vector<common::Json>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f["path"].get<std::string>());
  return out;
}

// Seven files with 22 chunks in all. Every add_chunks call has its own day, so newest-first order
// has a single right answer. Tests that add rows build on these counts, so changing a line here
// shifts the totals they expect.
class ChunkStore : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // Interleaved writes: reading order is rowid order within each file.
    add_chunks("/v/long.md", 7, "2025-01-01 10:00:00", "long-a");
    // These two rows lie between the two runs of long.md, so the rowids of long.md have a gap. A
    // reader that took a contiguous rowid range would pick up chunks of this file.
    add_chunks("/v/other.md", 2, "2025-01-02 10:00:00");
    add_chunks("/v/long.md", 5, "2025-01-03 10:00:00", "long-b");
    add_chunks("/v/2024/report.md", 1, "2025-01-04 10:00:00");
    // With the two report.md files this makes three paths that contain "report" when case is
    // ignored, which the ambiguity tests depend on. Two of the three also contain "2024".
    add_chunks("/v/reports/Report-2024.pdf", 2, "2025-01-05 10:00:00");
    add_chunks("/v/report.md", 1, "2025-01-06 10:00:00");
    // Holds no underscore, so the query "a_b" can find it only if "_" stands for any one
    // character.
    add_chunks("/v/aXb.txt", 1, "2025-01-07 10:00:00");
    add_chunks("/v/Über Notizen/café menu.md", 3, "2025-01-08 10:00:00");
  }
};

// The short name long.md resolves to /v/long.md, whose 12 chunks are seven of long-a followed by
// five of long-b. Offset 5 with limit 4 covers positions 5 to 8, which are long-a-5, long-a-6,
// long-b-0 and long-b-1, so that page crosses from one run to the other.
TEST_F(ChunkStore, PagesFollowStoredOrderWithTheTrueTotal) {
  struct Case {
    std::int64_t offset, limit;
    std::vector<std::string> ids;
  } cases[] = {
      {0, 5, {"long-a-0", "long-a-1", "long-a-2", "long-a-3", "long-a-4"}},
      {5, 4, {"long-a-5", "long-a-6", "long-b-0", "long-b-1"}},
      {10, 5, {"long-b-3", "long-b-4"}},
      {20, 5, {}},
      {11, -1, {"long-b-4"}},  // a negative limit is no limit
  };
  for (const auto& c : cases) {
    auto page = db::get_document_chunks(db(), "long.md", c.offset, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().to_string_unredacted();
    // The total counts the file and not the page: it stays 12 even at offset 20, where the page is
    // empty and still a success.
    EXPECT_EQ(page->total, 12);
    EXPECT_EQ(chunk_ids(page->chunks), c.ids) << c.offset << "/" << c.limit;
  }
  auto page = db::get_document_chunks(db(), "long.md", 0, 1);
  ASSERT_TRUE(page.ok());
  // Compares the serialised text, so a renamed, reordered or additional key fails here, not just a
  // wrong value.
  EXPECT_EQ(page->chunks[0].dump(),
            R"({"chunk_id":"long-a-0","content":"text 0 of /v/long.md","source_file":"/v/long.md",)"
            R"("created_at":"2025-01-01 10:00:00"})");
}

// One request for /v/a.md gathers the rows stored with and without the trailing slash, 2 + 1 = 3,
// and pages them as one file in the order they were written.
TEST_F(ChunkStore, PagesCoverEveryStoredVariantOfTheFile) {
  add_chunks("/v/a.md", 2, "2025-02-01 10:00:00", "plain");
  add_chunks("/v/a.md/", 1, "2025-02-02 10:00:00", "slash");
  auto page = db::get_document_chunks(db(), "/v/a.md", 0, 10);
  ASSERT_TRUE(page.ok()) << page.error().to_string_unredacted();
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(chunk_ids(page->chunks), (std::vector<std::string>{"plain-0", "plain-1", "slash-0"}));
  // Each chunk reports the spelling its own row was stored with, not the one that was asked for.
  EXPECT_EQ(page->chunks[2]["source_file"], "/v/a.md/");
}

// A name that matches nothing is a normal empty result, while a name that matches several files is
// an error, since picking one of them would return chunks of a file the caller may not have meant.
TEST_F(ChunkStore, UnknownNameIsAnEmptyPageAndAmbiguousNameFails) {
  auto none = db::get_document_chunks(db(), "nothing-like-this", 0, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->chunks.empty());
  EXPECT_EQ(none->total, 0);

  // Matching ignores case, so Report-2024.pdf counts as well. The message lists the candidates in
  // path order, which keeps its text stable whatever order the files were indexed in.
  auto ambiguous = db::get_document_chunks(db(), "report", 0, 10);
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().to_string_unredacted(),
            "Query execution failed: Multiple files match 'report': /v/2024/report.md, /v/report.md, "
            "/v/reports/Report-2024.pdf");
  // A longer piece of the path settles the ambiguity: of the three candidates just
  // /v/2024/report.md contains it.
  auto unique = db::get_document_chunks(db(), "2024/report.md", 0, 10);
  ASSERT_TRUE(unique.ok());
  EXPECT_EQ(unique->total, 1);
}

// These two calls match more narrowly than the page reader. A row stored with backslashes is found
// under the slash path, but a row stored with a trailing slash is not, although
// get_document_chunks would include it.
TEST_F(ChunkStore, HasAndDeleteMatchBackslashSpellingsOnly) {
  add_chunks("/v\\docs\\a.md", 2, "2025-02-01 10:00:00", "bs");
  add_chunks("/v/docs/b.md/", 1, "2025-02-01 10:00:00", "slash");
  EXPECT_TRUE(db::file_has_embeddings(db(), "/v/docs/a.md").value());
  EXPECT_FALSE(db::file_has_embeddings(db(), "/v/docs/b.md").value());
  EXPECT_TRUE(db::file_has_embeddings(db(), "/v/Über Notizen/café menu.md").value());
  EXPECT_FALSE(db::file_has_embeddings(db(), "/v/nope.md").value());

  // The docsize table of an FTS5 index holds one row per indexed document, so equal counts show
  // that the full-text index is in step with the chunk table. It is checked before and after the
  // deletion, because a deletion that bypassed the index would leave stale entries.
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings_fts_docsize"), one("SELECT COUNT(*) FROM embeddings"));
  ASSERT_TRUE(db::delete_file_embeddings(db(), "/v/docs/a.md").ok());
  EXPECT_FALSE(db::file_has_embeddings(db(), "/v/docs/a.md").value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings WHERE chunk_id LIKE 'bs-%'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings_fts_docsize"), one("SELECT COUNT(*) FROM embeddings"));
  // 22 fixture chunks plus the 3 added here make 25, and the two bs rows are gone.
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings"), "23");  // nothing else went
  // Deleting a file without rows succeeds and changes nothing, so callers may repeat it.
  ASSERT_TRUE(db::delete_file_embeddings(db(), "/v/docs/a.md").ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings"), "23");
}

// The paths asked about together that hold rows are those whose rows a
// removal would find, one by one; a name no JSON text can carry counts as
// holding rows, so that its writer still looks.
TEST_F(ChunkStore, SourcesWithRowsAreThoseARemovalWouldFind) {
  add_chunks("/v\\docs\\a.md", 2, "2025-02-01 10:00:00", "bs");
  add_chunks("/v/docs/b.md/", 1, "2025-02-01 10:00:00", "slash");
  // The byte 0xff cannot occur in valid UTF-8, so this path cannot be written as JSON text.
  const std::string not_utf8 = "/v/\xff.md";
  const std::vector<std::string> asked = {"/v/docs/a.md", "/v/docs/b.md", "/v/\u00dcber Notizen/caf\u00e9 menu.md",
                                          "/v/nope.md", not_utf8};
  auto holding = db::sources_with_chunk_rows(db(), asked);
  ASSERT_TRUE(holding.ok()) << holding.error().to_string_unredacted();
  for (const std::string& path : asked) {
    // Left out of the comparison because the two calls are not held to agree on it: the set
    // reports it as holding rows although none were stored for it.
    if (path == not_utf8) continue;
    EXPECT_EQ(holding->contains(path), db::file_has_embeddings(db(), path).value()) << path;
  }
  EXPECT_TRUE(holding->contains(not_utf8));
  // The three are docs/a.md through its backslash rows, the café file, and the path that is not
  // UTF-8. docs/b.md is missing because its rows carry a trailing slash.
  EXPECT_EQ(holding->size(), 3u);
  EXPECT_TRUE(db::sources_with_chunk_rows(db(), {}).value().empty());
}

TEST_F(ChunkStore, ListingIsNewestFirstWithProvenance) {
  // The path is stored with backslashes while its provenance is set below with slashes, so the
  // listing has to normalise the path before it looks the flag up.
  add_chunks("/v\\jobs\\Resume_2024.pdf", 1, "2025-03-01 10:00:00");
  add_chunks("/v/notes/resumed-work.md", 1, "2025-03-02 10:00:00");
  ASSERT_TRUE(db::set_document_provenance(db(), "/v/jobs/Resume_2024.pdf", "derived", "agent").ok());
  auto files = db::list_ingested_files(db());
  ASSERT_TRUE(files.ok()) << files.error().to_string_unredacted();
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{"/v/notes/resumed-work.md", "/v\\jobs\\Resume_2024.pdf",
                                      "/v/Über Notizen/café menu.md", "/v/aXb.txt", "/v/report.md",
                                      "/v/reports/Report-2024.pdf", "/v/2024/report.md", "/v/long.md",
                                      "/v/other.md"}));
  EXPECT_EQ((*files)[0].dump(),
            R"({"path":"/v/notes/resumed-work.md","chunks_count":1,"added_at":"2025-03-02 10:00:00",)"
            R"("provenance":"source","likely_generated":false})");
  // Flagged derived under its canonical form: derived and not "likely generated".
  EXPECT_EQ((*files)[1]["provenance"], "derived");
  EXPECT_EQ((*files)[1]["likely_generated"], false);
  // Both runs of long.md are merged into one entry, 7 + 5 = 12, dated by the newer run. That date
  // also decides its place, after 2024/report.md of 4 January and before other.md of 2 January.
  EXPECT_EQ((*files)[7]["chunks_count"], 12);
  EXPECT_EQ((*files)[7]["added_at"], "2025-01-03 10:00:00");

  // With the stored flag gone, the same file falls back to "source" and likely_generated turns
  // true. The guess is therefore reported for files without a derived flag, and a recorded one
  // suppresses it.
  sql("DELETE FROM document_provenance");
  files = db::list_ingested_files(db());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[1]["provenance"], "source");
  EXPECT_EQ((*files)[1]["likely_generated"], true);
}

// The query is split at white space and each word must occur somewhere in the path, in any order
// and ignoring case. "Report 2024" leaves out /v/report.md, which lacks 2024. Hits come newest
// first, so the PDF of 5 January precedes the file of 4 January. A backslash in the query matches
// a slash in the path.
TEST_F(ChunkStore, SearchNeedsEveryWordAnywhereInThePath) {
  struct Case {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"Report 2024", {"/v/reports/Report-2024.pdf", "/v/2024/report.md"}},
      {"  2024   REPORT ", {"/v/reports/Report-2024.pdf", "/v/2024/report.md"}},
      {"report\u00A02024\t", {"/v/reports/Report-2024.pdf", "/v/2024/report.md"}},  // any Unicode space
      {"a_b", {"/v/aXb.txt"}},  // "_" is a wildcard
      {"v\\2024", {"/v/2024/report.md"}},
      {"café", {"/v/Über Notizen/café menu.md"}},
      {"notizen menu", {"/v/Über Notizen/café menu.md"}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    auto files = db::search_ingested_files(db(), c.query);
    ASSERT_TRUE(files.ok()) << files.error().to_string_unredacted();
    EXPECT_EQ(paths(*files), c.found) << c.query;
    for (const auto& f : *files) EXPECT_TRUE(f.contains("provenance"));
  }
  // A query of nothing but white space has no words to fail on, so it returns the full listing in
  // the same order.
  auto all = db::search_ingested_files(db(), " \t ");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(paths(*all), paths(db::list_ingested_files(db()).value()));
}

// The files page lists every file of the index on each visit: it must read
// the chunk rows in file order from an index, not read them all and sort
// them by file first.
TEST_F(ChunkStore, ListingReadsAnIndexInFileOrderNotEveryRowSortedByFile) {
  // An index made before the listing's index existed gets it at the next start.
  sql("DROP INDEX IF EXISTS idx_embeddings_source_file_created");
  // Running the schema setup on an existing database must put the dropped index back; the plan
  // check below relies on it.
  ASSERT_TRUE(db::initialize_schema(db()).ok());

  // The statement the listing really runs, caught on the connection it is
  // lent: inside a unit of work this thread's storage calls share it.
  auto unit = db::UnitOfWork::begin(db());
  ASSERT_TRUE(unit.ok()) << unit.error().to_string_unredacted();
  std::vector<std::string> statements;
  // The callback receives the address of `statements`, so the vector must outlive the tracing. A
  // profile event fires when a statement finishes, which means the listing's SQL has been recorded
  // by the time the call returns.
  sqlite3_trace_v2(
      unit->connection().raw(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* seen, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(seen)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);
  auto files = db::list_ingested_files(db());
  // Tracing must stop before the loop below. The EXPLAIN statements run on this same connection,
  // and recording them would append to `statements` while it is being iterated.
  sqlite3_trace_v2(unit->connection().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(files.ok()) << files.error().to_string_unredacted();
  ASSERT_EQ(files->size(), 7u);

  std::string plan;
  for (const auto& statement : statements) {
    // The unit of work may run other statements on this connection, so the listing's own is picked
    // out by its GROUP BY clause.
    if (statement.find("GROUP BY source_file") == std::string::npos) continue;
    for (const auto& step : db_test::rows(unit->connection(), "EXPLAIN QUERY PLAN " + statement)) plan += step + "\n";
  }
  // An empty plan would let the check for a missing temporary B-tree pass without having tested
  // anything.
  ASSERT_FALSE(plan.empty()) << "the listing's statement was not seen";
  // A covering index supplies every column the statement needs, so the chunk rows with their text
  // are not read. Rows that come from it already grouped by file need no temporary B-tree.
  EXPECT_NE(plan.find("COVERING INDEX idx_embeddings_source_file_created"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE FOR GROUP BY"), std::string::npos) << plan;
}

TEST_F(ChunkStore, ListingFailsWhenARowCannotBeRead) {
  // An explicit NULL is stored even where the column has a default, which gives the listing a file
  // without a date. The whole listing fails with a query error instead of leaving that file out.
  sql("INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('n', 'x', '/v/n.md', NULL)");
  auto files = db::list_ingested_files(db());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().kind(), db::DbError::Kind::Query);
}

// Builds a hit with just the chunk id and file set; the other fields keep their defaults.
db::SearchHit located(const std::string& chunk_id, std::optional<std::string> source_file) {
  db::SearchHit hit;
  hit.chunk_id = chunk_id;
  hit.source_file = std::move(source_file);
  return hit;
}

// A position is the number of rows with exactly the same source_file that come earlier by rowid,
// paired with the total of such rows. fwd-late-0 follows fwd-0 and fwd-1 and gets {2, 3}, while
// the backslash spelling counts as a file of its own with {0, 1}. Hits that cannot be placed are
// absent from the map and cause no error.
TEST_F(ChunkStore, PositionsOfAPageCountRowsOfEachHitsOwnSourceFileInRowidOrder) {
  add_chunks("/v/split.md", 2, "2025-02-01 10:00:00", "fwd");
  add_chunks("/v\\split.md", 1, "2025-02-01 10:00:00", "back");
  add_chunks("/v/split.md", 1, "2025-02-01 10:00:00", "fwd-late");
  const std::vector<db::SearchHit> page = {
      located("fwd-0", "/v/split.md"),      located("back-0", "/v\\split.md"),
      located("fwd-late-0", "/v/split.md"), located("no-such-chunk", "/v/split.md"),
      located("/v/other.md-1", "/v/other.md"),
      // The hit's file no longer holds its chunk, or the hit has no file.
      located("fwd-1", "/v/other.md"),      located("back-0", std::nullopt)};
  std::map<std::string, db::ChunkPosition> expected{
      {"fwd-0", {0, 3}}, {"back-0", {0, 1}}, {"fwd-late-0", {2, 3}}, {"/v/other.md-1", {1, 2}}};
  EXPECT_EQ(db::chunk_positions(db(), page), expected);
  EXPECT_TRUE(db::chunk_positions(db(), {}).empty());

  // A file of more chunks than are listed (512) is counted instead, alike,
  // next to a small one in the same page.
  add_chunks("/v/big.md", 600, "2025-02-01 10:00:00", "big");
  // big.md has 600 chunks, above the 512 limit, and split.md has 3, so both ways of counting serve
  // one page. big-512 is the first position past a list of 512. fwd-1 and big-3 are paired with
  // the wrong file and must drop out.
  const std::vector<db::SearchHit> big = {located("big-0", "/v/big.md"), located("fwd-0", "/v/split.md"),
                                          located("big-599", "/v/big.md"), located("fwd-1", "/v/big.md"),
                                          located("big-3", "/v/split.md"), located("big-512", "/v/big.md")};
  EXPECT_EQ(db::chunk_positions(db(), big),
            (std::map<std::string, db::ChunkPosition>{
                {"big-0", {0, 600}}, {"fwd-0", {0, 3}}, {"big-599", {599, 600}}, {"big-512", {512, 600}}}));

  auto conn = db_test::open(db());
  // Unlike the page call, this one treats all the given spellings as one file. The order is fwd-0,
  // fwd-1, back-0, fwd-late-0, so fwd-1 is at position 1 of 4.
  auto in = db::chunk_position_in(conn, {"/v/split.md", "/v\\split.md"}, "fwd-1");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(*in, (db::ChunkPosition{1, 4}));
  // A chunk outside the given files, or an empty list of files, is a success without a value and
  // not an error.
  EXPECT_FALSE(db::chunk_position_in(conn, {"/v/split.md"}, "/v/other.md-0").value().has_value());
  EXPECT_FALSE(db::chunk_position_in(conn, {}, "fwd-0").value().has_value());
}

// Positions kept from one page are answered again only while nothing in
// `embeddings` changed: after every kind of write the kept answers agree with
// a fresh read, and a caller's own transaction (which may be rolled back)
// neither uses nor fills them.
TEST_F(ChunkStore, KeptPositionsFollowEveryWriteToTheChunks) {
  // Some of these hits cannot be placed at first, so the test also covers kept misses: long-a-6 is
  // paired with other.md and "gone" does not exist until later writes make both of them valid.
  const std::vector<db::SearchHit> page = {located("long-a-3", "/v/long.md"), located("long-b-0", "/v/long.md"),
                                           located("/v/other.md-1", "/v/other.md"),
                                           located("long-a-6", "/v/other.md"), located("gone", "/v/long.md"),
                                           located("long-a-0", std::nullopt)};
  auto conn = db_test::open(db());
  // Compares with a read that uses the path alone. The first call after a write must notice that
  // its kept answers are stale, and the second must return the same from what the first one kept.
  auto check = [&](const std::string& after) {
    const auto fresh = db::chunk_positions(db(), page);
    EXPECT_EQ(db::chunk_positions(conn, db(), page), fresh) << after;
    EXPECT_EQ(db::chunk_positions(conn, db(), page), fresh) << after << " (kept)";
  };
  check("first page");
  EXPECT_EQ(db::chunk_positions(conn, db(), page),
            (std::map<std::string, db::ChunkPosition>{
                {"long-a-3", {3, 12}}, {"long-b-0", {7, 12}}, {"/v/other.md-1", {1, 2}}}));
  // Each write alters the answers in a different way. The second takes long-a-3 from position 3 to
  // 2. The third moves long-a-6 to other.md, where its lower rowid puts it at position 0 and
  // pushes /v/other.md-1 from 1 to 2. The last leaves long-b-0 without a file, so it drops out.
  const char* writes[] = {
      "INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('long-c-0', 'x', '/v/long.md')",
      "DELETE FROM embeddings WHERE chunk_id = 'long-a-0'",
      "UPDATE embeddings SET source_file = '/v/other.md' WHERE chunk_id = 'long-a-6'",
      "INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('gone', 'x', '/v/long.md')",
      "UPDATE embeddings SET source_file = NULL WHERE chunk_id = 'long-b-0'",
  };
  for (const char* write : writes) {
    // The write goes through a connection of its own, so `conn` has to detect a change that it did
    // not make itself.
    sql(write);
    check(write);
  }
  // An uncommitted write inside the caller's transaction is seen, then
  // forgotten with it.
  const auto before = db::chunk_positions(db(), page);
  // The deletion is visible on `conn` alone until it is committed. There long-a-3 goes from {2,
  // 11} to {1, 10}, so the kept answers would be wrong inside the transaction.
  db_test::exec(conn, "BEGIN; DELETE FROM embeddings WHERE chunk_id = 'long-a-1'");
  EXPECT_EQ(db::chunk_positions(conn, db(), page), db::chunk_positions(conn, page));
  EXPECT_NE(db::chunk_positions(conn, db(), page), before);
  db_test::exec(conn, "ROLLBACK");
  // Had the answers read inside the transaction been kept, they would come back here although the
  // deletion was undone.
  EXPECT_EQ(db::chunk_positions(conn, db(), page), before);
}

TEST_F(ChunkStore, PositionsOfAnUnopenableDatabaseAreEmpty) {
  const std::vector<db::SearchHit> page = {located("long-a-0", "/v/long-a.md")};
  // The parent folder does not exist, so SQLite cannot create the file either. The page is not
  // empty, which shows that the empty map comes from the failed open; this call has no error to
  // return.
  EXPECT_TRUE(db::chunk_positions(vault.dir().str("no/such/memory.db"), page).empty());
}

// A chunk with a NULL file and an unknown chunk give the same answer, a success without a value,
// so a caller cannot tell them apart by this call.
TEST_F(ChunkStore, ChunkSourceFile) {
  sql("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('orphan', 'x', NULL)");
  EXPECT_EQ(db::chunk_source_file(db(), "/v/other.md-0").value(), std::optional<std::string>("/v/other.md"));
  EXPECT_FALSE(db::chunk_source_file(db(), "orphan").value().has_value());
  EXPECT_FALSE(db::chunk_source_file(db(), "never").value().has_value());
}

// The start is the position minus `before`, held at 0, and the end is held at the last chunk. For
// five-4 with 1 before and 3 after, the window starts at 3 and has two chunks, since nothing
// follows position 4. Both counts are unsigned, so each limit must be applied without going below
// zero or past the maximum.
TEST_F(ChunkStore, WindowsAroundAChunkStopAtTheEdgesOfTheFile) {
  add_chunks("/v/five.md", 5, "2025-02-01 10:00:00", "five");
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* chunk;
    std::uint64_t before, after;
    std::uint64_t start, position;
    std::vector<std::string> ids;
  } cases[] = {
      {"five-0", 2, 2, 0, 0, {"five-0", "five-1", "five-2"}},
      {"five-2", 1, 1, 1, 2, {"five-1", "five-2", "five-3"}},
      {"five-4", 1, 3, 3, 4, {"five-3", "five-4"}},
      {"five-3", 0, 0, 3, 3, {"five-3"}},
      {"five-1", kHuge, kHuge, 0, 1, {"five-0", "five-1", "five-2", "five-3", "five-4"}},
      {"five-4", 10, kHuge - 1, 0, 4, {"five-0", "five-1", "five-2", "five-3", "five-4"}},
  };
  for (const auto& c : cases) {
    auto window = db::get_chunks_around(db(), "five.md", c.chunk, c.before, c.after);
    ASSERT_TRUE(window.ok()) << window.error().to_string_unredacted();
    EXPECT_EQ(window->total, 5) << c.chunk;
    // `start` is the position of the first chunk returned and `position` that of the requested
    // one, both counted within the file, so their difference locates the requested chunk in the
    // window.
    EXPECT_EQ(window->start, c.start) << c.chunk;
    EXPECT_EQ(window->position, c.position) << c.chunk;
    EXPECT_EQ(chunk_ids(window->chunks), c.ids) << c.chunk << " " << c.before << " " << c.after;
  }
}

// The window length (position - start) + 1 + after used to wrap round for a
// huge `after`, so the window came back cut to a chunk or two.
TEST_F(ChunkStore, WindowWithHugeAfterDoesNotWrapRound) {
  add_chunks("/v/five.md", 5, "2025-02-01 10:00:00", "five");
  // Position 2 with start 0 makes the length 2 + 1 + (2^64 - 3), which is exactly 2^64 and would
  // be 0 in 64 bits.
  auto window = db::get_chunks_around(db(), "five.md", "five-2", 2, std::numeric_limits<std::uint64_t>::max() - 2);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(chunk_ids(window->chunks), (std::vector<std::string>{"five-0", "five-1", "five-2", "five-3", "five-4"}));
}

TEST_F(ChunkStore, WindowRefusesAChunkOfAnotherFileAndEmptiesForUnknownSources) {
  // The chunk exists but belongs to other.md. Returning a window anyway would show text from a
  // file other than the one named, so the call fails and quotes the name as the caller gave it.
  auto wrong = db::get_chunks_around(db(), "long.md", "/v/other.md-0", 1, 1);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string_unredacted(),
            "Query execution failed: chunk '/v/other.md-0' is not part of 'long.md'; use the chunk_id and source "
            "from the same search result");
  // The source is resolved before the chunk is checked: an unknown source gives an empty window
  // with zeros, even though the chunk id is a real one.
  auto none = db::get_chunks_around(db(), "never-indexed.md", "/v/other.md-0", 1, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->chunks.empty());
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(none->start, 0u);
  EXPECT_EQ(none->position, 0u);
  // An ambiguous source stays an error although the chunk id belongs to just one of the three
  // candidates.
  auto ambiguous = db::get_chunks_around(db(), "report", "/v/report.md-0", 1, 1);
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_NE(ambiguous.error().text().find("Multiple files match 'report'"), std::string::npos);
}

}  // namespace
