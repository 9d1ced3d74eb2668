/*
 * Follows a file name typed by a user from loose text to one stored path. Grouping collects the
 * indexed source names that match a needle under their canonical paths, narrowing picks one group
 * or reports the ambiguity, and containment resolves the result to a path inside the vault or a
 * watch root. The first fixture and the plain test cover grouping and narrowing; the second covers
 * the whole resolution against real files, links and index rows. Results are flattened to strings
 * so that tables of cases can compare successes and errors alike.
 */
#include "db/source_matching.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using index_fixture::IndexTest;
using test_support::write_file;

class SourceMatching : public IndexTest {
 protected:
  // A failed query is recorded as a test failure and yields an empty map, so callers never
  // dereference an error result.
  db::SourceFileGroups groups(const std::string& needle) {
    auto conn = db_test::open(db());
    auto g = db::group_source_file_matches(conn, needle);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : db::SourceFileGroups{};
  }
  // Gives the chosen canonical path, or the error text behind "error: ". An empty string means
  // that nothing matched, which narrowing treats as success.
  std::string narrowed_key(const std::string& needle) {
    auto n = db::narrow_source_file_groups(groups(needle), needle);
    return n.ok() ? n->first : "error: " + n.error().text();
  }
};

TEST_F(SourceMatching, StoredVariantsGroupUnderTheirCanonicalPath) {
  add_chunks("/v/a.md", 1, "2025-01-01 00:00:00", "a1");
  add_chunks("/v/a.md/", 1, "2025-01-01 00:00:00", "a2");
  add_chunks("/v//a.md", 1, "2025-01-01 00:00:00", "a3");
  add_chunks("/v\\b.md", 1, "2025-01-01 00:00:00", "b1");
  auto g = groups("a.md");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g.begin()->first, "/v/a.md");
  // The variants come in byte order, not in the order they were added: "/" sorts before "a", so
  // "/v//a.md" leads, and "/v/a.md" precedes its longer form with the slash.
  EXPECT_EQ(g.begin()->second, (std::vector<std::string>{"/v//a.md", "/v/a.md", "/v/a.md/"}));
  // The needle's "\" are read as "/", and so are the stored ones.
  EXPECT_EQ(groups("v\\b.md").begin()->second, std::vector<std::string>{"/v\\b.md"});
  auto conn = db_test::open(db());
  // Blanks around the needle are dropped before matching.
  EXPECT_EQ(db::source_file_variants(conn, " a.md ").value().size(), 3u);
  EXPECT_TRUE(db::source_file_variants(conn, "zzz").value().empty());
}

TEST_F(SourceMatching, NarrowingByFileName) {
  add_chunks("/v/2023/report.md", 1, "2025-01-01 00:00:00", "r23");
  add_chunks("/v/2024/report.md", 1, "2025-01-01 00:00:00", "r24");
  add_chunks("/v/report.txt", 1, "2025-01-01 00:00:00", "rt");
  add_chunks("/v/Report Überblick.md", 1, "2025-01-01 00:00:00", "ru");
  add_chunks("/v/x/Notes.md", 1, "2025-01-01 00:00:00", "n");
  // A needle matches anywhere in the path. With several groups left, an equal file name can
  // decide, but "report.md" names two files and "report" names none exactly, so both list their
  // candidates. The list is in byte order, which puts "Report" before "report". The "%" and "_" in
  // a needle act as LIKE wildcards: "202_" takes in both 2023 and 2024.
  struct Case {
    const char* needle;
    std::string key;
  } cases[] = {
      {"2024/report.md", "/v/2024/report.md"},
      {"report.md", "error: Multiple files match 'report.md': /v/2023/report.md, /v/2024/report.md"},
      {"report",
       "error: Multiple files match 'report': /v/2023/report.md, /v/2024/report.md, /v/Report Überblick.md, "
       "/v/report.txt"},
      {"REPORT.TXT", "/v/report.txt"},
      {"notes.md", "/v/x/Notes.md"},  // one group: taken whatever its case
      {"x/NOTES.MD", "/v/x/Notes.md"},
      {"Überblick.md", "/v/Report Überblick.md"},
      {"report überblick.md", ""},  // LIKE folds ASCII letters only: no match at all
      {"v/%/report.md", "error: Multiple files match 'v/%/report.md': /v/2023/report.md, /v/2024/report.md"},
      {"202_/report.md", "error: Multiple files match '202_/report.md': /v/2023/report.md, /v/2024/report.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(narrowed_key(c.needle), c.key) << c.needle;
  // A blank needle matches every file; narrowing then names them all.
  EXPECT_EQ(groups("  ").size(), 5u);
  // No groups at all narrows to an empty key without an error.
  EXPECT_EQ(db::narrow_source_file_groups({}, "x").value().first, "");
}

TEST(NarrowSourceFileGroups, FileNameTestLowerCasesTheNeedleAndFoldsOnlyAscii) {
  // The groups are built by hand, so the file name test is tried on needles that LIKE would not
  // have matched to these paths. "ÜBERBLICK.MD" becomes "überblick.md", which equals the name
  // under /v/b; the name under /v/a keeps its capital "Ü" and differs.
  const db::SourceFileGroups two{{"/v/a/Überblick.md", {"/v/a/Überblick.md"}},
                                 {"/v/b/überblick.md", {"/v/b/überblick.md"}},
                                 {"/v/c/report.txt", {"/v/c/report.txt", "/v\\c\\report.txt"}}};
  struct Case {
    const char* needle;
    std::string key;
  } cases[] = {
      {"ÜBERBLICK.MD", "/v/b/überblick.md"},  // the needle is lower-cased in full, the keys are not
      {"überblick.md", "/v/b/überblick.md"},
      {" c/REPORT.txt/ ", "/v/c/report.txt"},  // a trailing "/" is ignored
      {"..", "error"},
  };
  for (const auto& c : cases) {
    auto n = db::narrow_source_file_groups(two, c.needle);
    EXPECT_EQ(n.ok() ? n->first : "error", c.key) << c.needle;
  }
  // Narrowing returns the whole group, with its stored variants, and not just the key.
  EXPECT_EQ(db::narrow_source_file_groups(two, "c/report.txt").value().second,
            (std::vector<std::string>{"/v/c/report.txt", "/v\\c\\report.txt"}));
}

class Containment : public IndexTest {
 protected:
  // The base SetUp has to be called by hand, because GoogleTest runs only the overriding one.
  // "vault2" sits beside "vault" and shares its first letters, so a bare string prefix check would
  // wrongly take it for a part of the vault. The secret files really exist, so their refusals come
  // from where they lie and not from their absence.
  void SetUp() override {
    IndexTest::SetUp();
    vault_dir = vault.dir().str("vault");
    fs::create_directories(vault_dir + "/notes");
    fs::create_directories(vault.dir().str("vault2"));
    fs::create_directories(vault.dir().str("outside"));
    write_file(vault_dir + "/notes/a.md", "a");
    write_file(vault_dir + "/Über café.md", "u");
    write_file(vault.dir().str("vault2/secret.txt"), "s");
    write_file(vault.dir().str("outside/secret.txt"), "s");
    write_file(vault.dir().str("secret.txt"), "s");
  }
  // Keeps the full result for tests that look at the kind of error; outcome() reduces it to text.
  db::DbResult<std::string> resolve(const std::string& needle) {
    return db::resolve_vault_file_path_contained(db(), vault_dir, needle);
  }
  std::string outcome(const std::string& needle) {
    auto r = resolve(needle);
    return r.ok() ? *r : "error: " + r.error().text();
  }
  std::string vault_dir;
};

TEST_F(Containment, FilesUnderTheVaultResolveDirectly) {
  // Nothing is indexed in this test: a relative needle is taken from the vault folder, an absolute
  // one as it is, and the file on disk is enough.
  EXPECT_EQ(outcome("notes/a.md"), vault_dir + "/notes/a.md");
  EXPECT_EQ(outcome("  ./notes//a.md "), vault_dir + "/notes/a.md");
  EXPECT_EQ(outcome(vault_dir + "/notes/a.md"), vault_dir + "/notes/a.md");
  EXPECT_EQ(outcome("Über café.md"), vault_dir + "/Über café.md");  // never indexed
}

TEST_F(Containment, RefusalsAndErrors) {
  const std::string refused = "error: file is outside the vault folders; refused";
  struct Case {
    std::string needle, outcome;
  } cases[] = {
      {"   ", "error: filename is required"},
      {"../secret.txt", refused},
      {vault.dir().str("vault2/secret.txt"), refused},  // a look-alike prefix is another folder
      {vault.dir().str("outside/secret.txt"), refused},
      {"nothing-like-this.md", "error: No indexed file matching 'nothing-like-this.md' in the vault"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.needle), c.outcome) << c.needle;
  auto refusal = resolve("../secret.txt");
  ASSERT_FALSE(refusal.ok());
  // A refusal is a Query error, which sets it apart from a database that cannot be opened.
  EXPECT_EQ(refusal.error().kind(), db::DbError::Kind::Query);
}

TEST_F(Containment, SymbolicLinksAreJudgedByWhereTheyLead) {
  fs::create_symlink(vault.dir().str("outside"), vault_dir + "/escape");
  fs::create_symlink(vault.dir().str("outside/secret.txt"), vault_dir + "/secret-link.txt");
  // This link lies outside but leads back into the vault, so it is accepted, and the answer keeps
  // the link's own path and not its target.
  fs::create_symlink(vault_dir + "/notes", vault.dir().str("outside/back-in"));
  EXPECT_EQ(outcome("escape/secret.txt"), "error: file is outside the vault folders; refused");
  EXPECT_EQ(outcome("secret-link.txt"), "error: file is outside the vault folders; refused");
  EXPECT_EQ(outcome(vault.dir().str("outside/back-in/a.md")), vault.dir().str("outside/back-in/a.md"));
}

TEST_F(Containment, WatchRootsWidenTheVaultEvenWhenDisabled) {
  const std::string other = vault.dir().str("outside");
  // The row is disabled, marked missing and stored with a trailing slash, yet its folder still
  // counts as allowed. Folders without a row, such as vault2, stay refused.
  sql("INSERT INTO watch_roots (root_id, label, enabled, missing) VALUES ('" + other + "/', 'o', 0, 1)");
  EXPECT_EQ(outcome(other + "/secret.txt"), other + "/secret.txt");
  EXPECT_EQ(outcome(vault.dir().str("vault2/secret.txt")), "error: file is outside the vault folders; refused");
}

TEST_F(Containment, IndexedNamesResolveToTheStoredVariantEqualToTheKey) {
  const std::string gone = vault_dir + "/later/gone.md";  // indexed, since removed from disk
  // Both spellings share one canonical path; the one equal to it must win although the other was
  // added first.
  add_chunks(gone + "/", 1, "2025-01-01 00:00:00", "g1");
  add_chunks(gone, 1, "2025-01-01 00:00:00", "g2");
  add_chunks(vault_dir + "//only//odd.md", 1, "2025-01-01 00:00:00", "o1");
  add_chunks(vault.dir().str("outside/indexed.md"), 1, "2025-01-01 00:00:00", "x1");
  add_chunks(vault_dir + "/2023/report.md", 1, "2025-01-01 00:00:00", "r1");
  add_chunks(vault_dir + "/2024/report.md", 1, "2025-01-01 00:00:00", "r2");
  EXPECT_EQ(outcome("gone.md"), gone);
  EXPECT_EQ(outcome("odd.md"), vault_dir + "//only//odd.md");  // no variant equals the key: the smallest
  // Being in the index does not exempt a path from the containment check.
  EXPECT_EQ(outcome("indexed.md"), "error: file is outside the vault folders; refused");
  EXPECT_EQ(outcome("report.md"), "error: Multiple files match 'report.md': " + vault_dir + "/2023/report.md, " +
                                      vault_dir + "/2024/report.md");
  // Neither report exists on disk, so this needle too is answered from the index; the extra folder
  // leaves a single match.
  EXPECT_EQ(outcome("2024/report.md"), vault_dir + "/2024/report.md");
}

TEST_F(Containment, UnopenableDatabaseIsAConnectionError) {
  // SQLite does not create missing parent folders, so the open fails. The needle names no file on
  // disk, so it cannot be settled without the index.
  auto r = db::resolve_vault_file_path_contained(vault.dir().str("no/such/memory.db"), vault_dir, "zzz.md");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Connection);
}

}  // namespace
