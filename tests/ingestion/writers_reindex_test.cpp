// Rebuilding one file's chunks at once for the agent tools.
#include <gtest/gtest.h>

#include <algorithm>

#include "../db/db_test_util.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/file_cache.hpp"
#include "db/schema.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/force_reindex.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Checks that reindexing one file swaps its stored chunks in a real database, and that a missing
// file leaves them alone. The fixture creates the schema first, since the tests insert rows
// directly. They then call the reindex helper and query the tables again through their own
// connection.
class ForceReindex : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  }
  // Holds back what the call prints on both streams. Each capture is closed before the result is
  // returned, so a later failure message is visible.
  common::Result<std::size_t, ingestion::IngestionError> reindex(const std::string& path) {
    test_support::CaptureStdout quiet;
    testing::internal::CaptureStderr();
    auto r = ingestion::force_reindex_file(path, vault.db_path(), embed);
    testing::internal::GetCapturedStderr();
    quiet.finish();
    return r;
  }
  test_support::TempVault vault;
  // Embeds through the fallback function on trimmed text, so the tests depend on no embedding
  // model.
  ingestion::ChunkEmbedder embed = [](std::string_view text) {
    return embeddings::fallback_embedding(common::trim(text), "test");
  };
};

TEST_F(ForceReindex, MissingFileFailsAsExtractionAndTouchesNothing) {
  // The file is never written, yet the table holds a chunk for it. That old chunk has to survive
  // the failure.
  const std::string path = vault.dir().str("gone.md");
  auto conn = db_test::open(vault.db_path());
  db_test::exec(conn, "INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c1', 'kept', '" + path + "')");
  auto r = reindex(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Document extraction failed for " + path + ": File does not exist on disk");
  EXPECT_EQ(db_test::rows(conn, "SELECT content FROM embeddings"), std::vector<std::string>{"kept"});
}

TEST_F(ForceReindex, ReplacesEveryStoredSpellingAndDropsTheCacheEntry) {
  const std::string path = vault.dir().str("notes/a.md");
  test_support::write_file(path, "The new text of the note.");
  std::string backslashed = path;
  // Gives the same file a second spelling with backslashes. Deleting by exact path alone would
  // leave its row behind as a stale duplicate.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  auto conn = db_test::open(vault.db_path());
  db_test::exec(conn, "INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('old1', 'stale', '" + path +
                          "'), ('old2', 'stale too', '" + backslashed + "')");
  // Puts an entry in the cache so that the final check can tell a removed entry from one that
  // never existed.
  ASSERT_TRUE(db::update_file_cache(vault.db_path(), path, "t", 1).ok());

  auto r = reindex(path);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The short note fits in one chunk, so one is the full count.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(db_test::rows(conn, "SELECT content FROM embeddings WHERE content LIKE '%stale%'").size(), 0u);
  auto stored = db_test::rows(conn, "SELECT source_file FROM embeddings");
  // One row under the canonical path shows that both old spellings were replaced by a single one.
  EXPECT_EQ(stored, std::vector<std::string>{db::canonical_file_path(path)});
  EXPECT_TRUE(db_test::rows(conn, "SELECT file_path FROM file_cache").empty());
}

}  // namespace
