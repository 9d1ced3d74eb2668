// The file-name step of a person-name query keeps the first chunk of each
// file whose path holds a word of the query: it must test each file's path
// once, not once for every chunk of the vault.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/search_catch_up.hpp"
#include "search_test_fixture.hpp"

namespace {

using search_test::Index;

// Counts the calls of LOWER on a connection while it lives (lowering
// ASCII as the built-in one does, which it stands in for).
class LowerCalls {
 public:
  explicit LowerCalls(db::Connection& conn) : db_(conn.raw()) { EXPECT_EQ(install(&LowerCalls::lower), SQLITE_OK); }
  ~LowerCalls() { (void)install(nullptr); }
  LowerCalls(const LowerCalls&) = delete;
  LowerCalls& operator=(const LowerCalls&) = delete;
  int calls = 0;

 private:
  int install(void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    return sqlite3_create_function(db_, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, this, fn, nullptr, nullptr);
  }
  static void lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
    ++static_cast<LowerCalls*>(sqlite3_user_data(ctx))->calls;
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (!text) return sqlite3_result_null(ctx);
    std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  }
  sqlite3* db_;
};

TEST(SearchFileName, PersonNameQueryReadsThePathsNotEveryChunk) {
  constexpr int kFiles = 40, kChunksPerFile = 100;
  Index index;
  index.add_person("Ada Lovelace");
  index.exec("BEGIN");
  for (int f = 0; f < kFiles; ++f)
    for (int c = 0; c < kChunksPerFile; ++c)
      index.add({"f" + std::to_string(f) + "-" + std::to_string(c), "notes",
                 (f == 7 ? "people/ada-bio-" : "work/plan-") + std::to_string(f) + ".md",
                 "2024-01-01 00:00:00", std::nullopt});
  index.exec("COMMIT");
  auto search = [&] {
    auto r = db::hybrid_search_with_filters(index.conn(), index.db_path(), "ada",
                                            search_test::mode(db::SearchMode::Keyword), search_test::fixed({}),
                                            db::SearchPath::Indexed);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : db::SearchHits{};
  };
  (void)search();  // settles the back-fill and the caches
  db::wait_for_search_catch_up();  // what it left to the background worker is loaded too
  db::SearchHits hits;
  {
    LowerCalls lowered(index.conn());
    hits = search();
    // Once per file, not once per chunk.
    EXPECT_LT(lowered.calls, 2 * kFiles);
  }
  EXPECT_EQ(search_test::ids(hits), (std::vector<std::string>{"f7-0"}));
  EXPECT_EQ(search_test::types(hits), (std::vector<std::string>{"filename_match"}));
}

// The paths kept in memory follow every kind of write as a read of the
// table would: a file's new first chunk, its first chunk gone or moved to
// another file, a file gone, a new file; paths in any case, and outside ASCII.
TEST(SearchFileName, KeptPathsAnswerAsTheTableAcrossWrites) {
  Index index;
  index.add_person("Ada Lovelace");
  const std::vector<std::string> paths = {"people/ada-bio.md", "people/ADA-notes.md", "work/plan.md",
                                          "people/Ådalen ada.md", "work/adaptive.md", "work/zeta.md"};
  index.exec("BEGIN");
  for (int c = 0; c < 60; ++c)
    index.add({"c" + std::to_string(c), "words " + std::to_string(c), paths[static_cast<std::size_t>(c * 7 % 6)],
               "2024-01-01 00:00:00", std::nullopt});
  index.exec("COMMIT");
  auto search = [&](db::SearchPath path) {
    auto r = db::hybrid_search_with_filters(index.conn(), index.db_path(), "ada",
                                            search_test::mode(db::SearchMode::Keyword), search_test::fixed({}), path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : db::SearchHits{};
  };
  auto expect_as_table = [&](const std::string& what) {
    const auto kept = search(db::SearchPath::Indexed);
    const auto read = search(db::SearchPath::Reference);
    EXPECT_FALSE(read.empty()) << what;
    EXPECT_EQ(search_test::ids(kept), search_test::ids(read)) << what;
    EXPECT_EQ(search_test::types(kept), search_test::types(read)) << what;
  };
  expect_as_table("loaded");
  const std::string bio = index.path("people/ada-bio.md");
  const std::vector<std::string> writes = {
      "INSERT INTO embeddings (rowid, chunk_id, content, source_file, created_at) VALUES (0, 'first', 'x', '" + bio +
          "', '2024-01-01 00:00:00')",
      "DELETE FROM embeddings WHERE chunk_id = 'first'",
      "DELETE FROM embeddings WHERE rowid = (SELECT MIN(rowid) FROM embeddings WHERE source_file = '" + bio + "')",
      "UPDATE embeddings SET source_file = '" + index.path("work/ada-moved.md") +
          "' WHERE rowid = (SELECT MIN(rowid) FROM embeddings WHERE source_file LIKE '%ADA-notes%')",
      "DELETE FROM embeddings WHERE source_file LIKE '%adaptive%'",
      "INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('new', 'y', '" +
          index.path("new/ada.md") + "', '2024-01-01 00:00:00')"};
  for (const std::string& write : writes) {
    index.exec(write);
    expect_as_table(write);
  }
}

}  // namespace
