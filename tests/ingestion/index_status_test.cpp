/*
 * Checks the JSON that ingestion::get_index_status builds by comparing a database with the files
 * under its watched folders. Each test lays files out on disk, puts matching or deliberately
 * mismatched rows in the database, then asks for the status and compares counts, samples and the
 * overall verdict. A file on disk counts as pending until chunks or a still valid skip entry
 * account for it. Rows go in before the status call that should see them, and several tests change
 * the disk or the tables and ask again, since the answer follows the present state of both.
 */
#include "ingestion/index_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../db/index_fixture.hpp"
#include "common/runtime_paths.hpp"
#include "db/file_cache.hpp"
#include "db/vault_files.hpp"
#include "ingestion/chunking.hpp"

namespace {

namespace fs = std::filesystem;
using index_fixture::IndexTest;
using test_support::write_file;

class IndexStatus : public IndexTest {
 protected:
  // Creates the folder on disk but does not register it: until a test calls add_root, files put
  // here are not counted.
  void SetUp() override {
    IndexTest::SetUp();
    root = vault.dir().str("vault");
    fs::create_directories(root);
  }
  // The returned path is joined from root by hand, so it has the spelling the status is expected
  // to report. The default content is 4 bytes long, and the hand-written file_cache rows further
  // down rely on that size.
  std::string file(const std::string& rel, const std::string& content = "text") {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content);
    return path;
  }
  // Stores the path exactly as given, trailing slash included, so tests can check how the status
  // normalizes it.
  void add_root(const std::string& path, int enabled = 1, const std::string& added_at = "2020-01-01 00:00:00") {
    auto conn = db_test::open(db());
    ASSERT_TRUE(conn.execute("INSERT INTO watch_roots (root_id, label, added_at, enabled) VALUES (?, 'x', ?, ?)",
                             path, added_at, enabled)
                    .ok());
  }
  // Records the file's modification time and size as they are now. The entry holds only while the
  // file still matches them, so a test that rewrites the file afterwards makes it pending again.
  void skip(const std::string& path, const std::string& reason = db::kNoExtractableContentReason) {
    const auto [mtime, size] = db::file_mtime_and_size(path);
    ASSERT_TRUE(db::update_file_cache_skipped(db(), path, mtime, static_cast<std::int64_t>(size), reason).ok());
  }
  // A failed call is reported as a test failure and yields a null value, so the error result is
  // not dereferenced.
  common::Json status() {
    auto r = ingestion::get_index_status(db());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : common::Json();
  }
  std::string root;
};

TEST_F(IndexStatus, EmptyIndexWithThreePendingFiles) {
  add_root(root + "/");
  file("a.md");
  file("Über Ordner/b c.txt");
  file("src/main.rs");
  file("image.png");                 // unsupported
  file(".git/notes.md");             // pruned folder
  file("node_modules/pkg/readme.md");
  file("package-lock.json");         // ignored name (and a supported kind)
  const common::Json s = status();
  // Comparing the dumps pins the order of the keys as well as their values. The root was added
  // with a trailing slash and is reported without it. A fresh database already holds one entity,
  // hence "entities":1. The pending sample is in byte order, which puts "Über Ordner" after "src".
  // The image and the lock file appear under no left_out reason.
  EXPECT_EQ(s.dump(), common::Json::parse(R"({"watch_roots":[")" + root + R"("],"indexed_files":0,"total_chunks":0,
    "entities":1,"graph_triples":0,"vault_files_on_disk":3,"pending_count":3,
    "files_pending_index_sample":[")" + root + R"(/a.md",")" + root + R"(/src/main.rs",")" + root +
                                          R"(/Über Ordner/b c.txt"],
    "truncated":false,"skipped_count":0,"files_skipped_index_sample":[],"skipped_truncated":false,
    "left_out":{"cut_at_chunk_cap":{"count":0,"sample":[]},"over_size_limit":{"count":0,"sample":[]},
      "unreadable":{"count":0,"sample":[]},
      "ignored_folders":{"count":2,"sample":[")" + root + R"(/.git",")" + root + R"(/node_modules"]},
      "symlinks_not_followed":{"count":0,"sample":[]},"names_not_utf8":{"count":0,"sample":[]}},
    "problem_count":0,"status":"pending_index"})")
                          .dump());
}

// A file cut at the chunk cap, folders never entered for their name (in
// any letter case), links, names that are not UTF-8 and pages whose text
// could not be read were left out with no word anywhere: each is counted
// and named by reason, and the unreadable ones keep the status from
// "healthy".
TEST_F(IndexStatus, WhatIsLeftOutIsCountedAndNamedByReason) {
  add_root(root);
  const std::string big = file("big.md");
  // Exactly kMaxChunksPerFile chunks is enough to be reported as cut; the note with 3 chunks is
  // not.
  add_chunks(big, static_cast<int>(ingestion::kMaxChunksPerFile), "2025-01-01 00:00:00");
  const std::string note = file("note.md");
  add_chunks(note, 3, "2025-01-01 00:00:00");
  for (const char* folder : {"Vendor", "BUILD", "Target", "docs/node_modules"}) file(std::string(folder) + "/x.md");
  // Both targets exist, yet the links are listed as not followed. The linked folder points at an
  // ignored one and still does not raise the ignored_folders count, which stays at 4.
  fs::create_symlink(note, root + "/link.md");
  fs::create_directory_symlink(root + "/Vendor", root + "/linked-folder");
  file("caf\xe9.md");  // Latin-1, not UTF-8
  file("unsupported-\xe9.png");
  const std::string page = file("page.html", "<html>");
  const std::string quoting = file("quoting.md");
  {
    auto conn = db_test::open(db());
    // An unreadable page is recognized by the stub stored as its content. The second row merely
    // mentions the same phrase in ordinary prose and must not be counted. Having a chunk keeps
    // both files out of the pending list.
    const std::string stub =
        "Document: page.html\nThis file was indexed but automated text extraction returned little or no content. "
        "Its text could not be read: the reader ran out of time.";
    ASSERT_TRUE(conn.execute("INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES "
                             "('p-0', ?, ?, '2025-01-01 00:00:00'), ('q-0', ?, ?, '2025-01-01 00:00:00')",
                             stub, page, "A note that says: its text could not be read, and why.", quoting)
                    .ok());
  }
  const common::Json s = status();
  const common::Json& left_out = s["left_out"];
  const auto sample = [&](const char* reason) { return left_out[reason]["sample"].dump(); };
  EXPECT_EQ(left_out["cut_at_chunk_cap"]["count"], 1);
  EXPECT_EQ(sample("cut_at_chunk_cap"), common::Json::array({big}).dump());
  EXPECT_EQ(left_out["ignored_folders"]["count"], 4);
  EXPECT_EQ(sample("ignored_folders"),
            common::Json::array({root + "/BUILD", root + "/Target", root + "/Vendor", root + "/docs/node_modules"})
                .dump());
  EXPECT_EQ(sample("symlinks_not_followed"), common::Json::array({root + "/link.md", root + "/linked-folder"}).dump());
  EXPECT_EQ(left_out["names_not_utf8"]["count"], 1);
  // The invalid byte is shown as U+FFFD, which keeps the JSON valid UTF-8. The .png with the same
  // byte in its name is not counted, being an unsupported kind anyway.
  EXPECT_EQ(sample("names_not_utf8"), common::Json::array({root + "/caf\uFFFD.md"}).dump());
  EXPECT_EQ(sample("unreadable"), common::Json::array({page}).dump());
  EXPECT_EQ(left_out["over_size_limit"]["count"], 0);
  // Just the unreadable page is a problem here: the capped file, the four folders, the two links
  // and the odd name add nothing. With no file pending, that one problem turns the status to
  // "incomplete".
  EXPECT_EQ(s["problem_count"], 1);
  EXPECT_EQ(s["pending_count"], 0) << s.dump();
  EXPECT_EQ(s["status"], "incomplete");
}

TEST_F(IndexStatus, ProfileFileOfTheVaultNeverKeepsItPending) {
  // The profile reader takes "profile.md" at the top of the vault; it is
  // never indexed, so counting it as pending would keep the status pending.
  common::set_runtime_paths(db(), root);
  add_root(root);
  const std::string note = file("note.md");
  // The capital P shows that the name is matched in any letter case. The file is also left out of
  // vault_files_on_disk, which is 1 for note.md alone.
  file("Profile.md", "# Me");
  add_chunks(note, 1, "2025-01-01 00:00:00");
  common::Json s = status();
  EXPECT_EQ(s["status"], "healthy") << s.dump();
  EXPECT_EQ(s["pending_count"], 0);
  EXPECT_EQ(s["vault_files_on_disk"], 1);
  // One further down is an ordinary note.
  file("people/profile.md");
  s = status();
  EXPECT_EQ(s["status"], "pending_index");
  EXPECT_EQ(s["files_pending_index_sample"], common::Json::array({root + "/people/profile.md"}));
}

TEST_F(IndexStatus, IndexedSkippedAndPendingFiles) {
  add_root(root);
  const std::string indexed = file("indexed.md");
  const std::string backslash = file("docs/bs.md");
  const std::string skipped = file("scan.pdf");
  const std::string no_reason = file("blank.txt");
  const std::string edited = file("edited.pdf");
  const std::string other_spelling = file("odd.pdf");
  add_chunks(indexed, 3, "2025-01-01 00:00:00");
  add_chunks(root + "\\docs\\bs.md", 1, "2025-01-01 00:00:00");  // counts under its canonical form
  // This path lies outside the watched root and has no file, but its chunk still counts: 3 + 1 + 1
  // gives 5 chunks in 3 indexed files, while vault_files_on_disk ignores it.
  add_chunks("/elsewhere/gone.md", 1, "2025-01-01 00:00:00");
  skip(skipped);
  skip(edited);
  // The size goes from 4 to 26 bytes, so the skip entry is stale even if the modification time
  // happens to be the same.
  write_file(edited, "grown since it was skipped");
  // Written as plain SQL because skip() cannot produce these rows. The NULL reason must come out
  // as "No extractable content". The path with a double slash does not match the file's own
  // spelling, so odd.pdf stays pending, unlike the backslash path among the chunks, which is
  // matched.
  sql("INSERT INTO file_cache VALUES ('" + no_reason + "', '" + db::file_mtime_and_size(no_reason).first +
      "', 4, 'skipped', NULL);"
      "INSERT INTO file_cache VALUES ('" + root + "//odd.pdf', '" + db::file_mtime_and_size(other_spelling).first +
      "', 4, 'skipped', 'x');"
      "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('e2', 2, 'Person', 'P');"
      "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t', 'e2', 'KNOWS', "
      "'profile-default');");
  (void)backslash;
  const common::Json s = status();
  EXPECT_EQ(s["indexed_files"], 3);
  EXPECT_EQ(s["total_chunks"], 5);
  EXPECT_EQ(s["entities"], 2);
  EXPECT_EQ(s["graph_triples"], 1);
  EXPECT_EQ(s["vault_files_on_disk"], 6);
  EXPECT_EQ(s["files_pending_index_sample"], common::Json({edited, other_spelling}));
  EXPECT_EQ(s["skipped_count"], 2);
  EXPECT_EQ(s["files_skipped_index_sample"].dump(),
            common::Json::array({{{"path", no_reason}, {"filename", "blank.txt"}, {"reason", "No extractable content"}},
                                 {{"path", skipped},
                                  {"filename", "scan.pdf"},
                                  {"reason", db::kNoExtractableContentReason}}})
                .dump());
  EXPECT_EQ(s["status"], "pending_index");
  EXPECT_FALSE(s.contains("okf_bundle_detected"));

  // The file_cache rows of the two removed files remain, but without a file on disk they count
  // neither as pending nor as skipped.
  fs::remove(edited);
  fs::remove(other_spelling);
  EXPECT_EQ(status()["status"], "healthy");  // skipped files do not count against it
}

TEST_F(IndexStatus, SamplesAreTheTwentySmallestPathsInByteOrder) {
  add_root(root);
  std::vector<std::string> names{"B.md", "a.md"};
  // The zero padding makes byte order agree with numeric order. B.md and a.md take the first two
  // places, so n00 is at index 2 and n17 at index 19, the last of the twenty.
  for (int idx = 0; idx < 23; ++idx) names.push_back("n" + std::string(idx < 10 ? "0" : "") + std::to_string(idx) + ".md");
  for (const auto& name : names) file(name);
  for (int idx = 0; idx < 21; ++idx) skip(file("skipped/s" + std::string(idx < 10 ? "0" : "") + std::to_string(idx) + ".txt"));
  const common::Json s = status();
  EXPECT_EQ(s["pending_count"], 25);
  EXPECT_EQ(s["truncated"], true);
  ASSERT_EQ(s["files_pending_index_sample"].size(), 20u);
  EXPECT_EQ(s["files_pending_index_sample"][0], root + "/B.md");  // upper case sorts first
  EXPECT_EQ(s["files_pending_index_sample"][1], root + "/a.md");
  EXPECT_EQ(s["files_pending_index_sample"][19], root + "/n17.md");
  EXPECT_EQ(s["skipped_count"], 21);
  EXPECT_EQ(s["skipped_truncated"], true);
  ASSERT_EQ(s["files_skipped_index_sample"].size(), 20u);
  EXPECT_EQ(s["files_skipped_index_sample"][19]["path"], root + "/skipped/s19.txt");

  // Three of the 25 pending files go, leaving 22, and one of the 21 skipped ones, leaving 20. Two
  // more removals bring pending to 20 as well. A list of exactly twenty is complete, so both
  // truncated flags must then be false.
  fs::remove(root + "/B.md");
  fs::remove(root + "/a.md");
  fs::remove(root + "/n00.md");
  fs::remove(root + "/skipped/s00.txt");
  const common::Json exactly = status();
  EXPECT_EQ(exactly["pending_count"], 22);
  fs::remove(root + "/n01.md");
  fs::remove(root + "/n02.md");
  const common::Json twenty = status();
  EXPECT_EQ(twenty["pending_count"], 20);
  EXPECT_EQ(twenty["truncated"], false);
  EXPECT_EQ(twenty["skipped_truncated"], false);
}

TEST_F(IndexStatus, WhichRootsAreWalked) {
  const std::string disabled = vault.dir().str("disabled");
  const std::string build = vault.dir().str("build");
  const std::string gone = vault.dir().str("gone");
  fs::create_directories(disabled);
  fs::create_directories(build);
  write_file(disabled + "/a.md", "x");
  write_file(build + "/b.md", "x");
  file("c.md");
  add_root(root, 1, "2020-01-01 00:00:00");
  add_root(disabled, 0, "2020-01-02 00:00:00");
  add_root(build + "/", 1, "2020-01-03 00:00:00");  // its own name is pruned
  add_root(gone, 1, "2020-01-04 00:00:00");
  const common::Json s = status();
  // A disabled root is not even listed. The one named "build" and the missing one are listed but
  // contribute no files, and the missing folder is not an error.
  EXPECT_EQ(s["watch_roots"], common::Json({root, build, gone}));
  EXPECT_EQ(s["vault_files_on_disk"], 1);
  EXPECT_EQ(s["files_pending_index_sample"], common::Json({root + "/c.md"}));

  sql("DELETE FROM watch_roots");
  const common::Json none = status();
  EXPECT_EQ(none["watch_roots"], common::Json::array());
  EXPECT_EQ(none["vault_files_on_disk"], 0);
  EXPECT_EQ(none["status"], "healthy");
}

TEST_F(IndexStatus, ConceptFilesAndBundles) {
  add_root(root);
  // A concept file is a .md file whose very first line is "---", ended by LF or CRLF. Just ann.md
  // and bob.md qualify: x.txt has the wrong extension and bad.md is not valid text, so both join
  // the regular files, and 2 + 4 gives the 6 on disk.
  file("people/ann.md", "---\ntype: Person\n---\nAnn");
  file("people/bob.md", "---\r\ntype: Person\r\n---\r\n");
  file("notes/plain.md", "no front matter");
  file("notes/late.md", "\n---\ntype: X\n---\n");  // blank line first: not a concept file
  file("notes/bad.md", "---\n\xff\xfe");          // not UTF-8 text
  file("notes/x.txt", "---\n");
  const common::Json s = status();
  EXPECT_EQ(s["okf_bundle_detected"], true);
  EXPECT_EQ(s["okf_concept_files"], 2);
  EXPECT_EQ(s["regular_files"], 4);
  EXPECT_EQ(s["vault_files_on_disk"], 6);
  std::vector<std::string> keys;
  for (const auto& item : s.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.back(), "regular_files");
  // The three bundle keys follow "status", which is therefore fourth from the end. They are absent
  // when no concept file is found, as the test of indexed and skipped files checks.
  EXPECT_EQ(keys[keys.size() - 4], "status");
}

TEST_F(IndexStatus, FailuresOfTheDatabase) {
  auto none = ingestion::get_index_status(vault.dir().str("no/such/memory.db"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), db::DbError::Kind::Connection);
  // One missing table fails the whole call with the database's own message; no partial status is
  // returned.
  sql("DROP TABLE knowledge_graph");
  auto broken = ingestion::get_index_status(db());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string_unredacted(), "Query execution failed: no such table: knowledge_graph");
}

}  // namespace
