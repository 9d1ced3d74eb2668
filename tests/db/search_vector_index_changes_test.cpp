// The in-memory vectors (and the chunk rows a search keeps) follow writes to
// the index instead of reloading: what a search finds after any change must
// be what the direct scan of every row finds, a write rolled back must
// change nothing, and a search inside an older read transaction must keep
// seeing the rows of that transaction.
#include <gtest/gtest.h>

#include <random>

#include "db/search_catch_up.hpp"
#include "db/vector_index.hpp"
#include "search_test_fixture.hpp"

namespace {

using db::SearchMode;
using search_test::blob_of;
using search_test::fixed;
using search_test::Index;
using search_test::kDim;
using search_test::mode;
using search_test::random_unit;
using search_test::search_ok;
using search_test::Vec;


std::string dump(const db::SearchHits& hits) {
  std::string out;
  for (const auto& h : hits) out += db::search_hit_json(h).dump() + "\n";
  return out;
}

class VectorIndexChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    db::clear_vector_index_cache();
    index_.exec("PRAGMA synchronous = OFF");
    for (std::size_t topic = 0; topic < 4; ++topic) queries_.push_back(near_topic(topic));
  }

  // Rows near a few topic directions, so every query finds many hits.
  Vec near_topic(std::size_t topic) {
    Vec v = random_unit(rng_);
    for (std::size_t k = 0; k < kDim; ++k) v[k] = 0.4f * v[k] + (k == topic ? 0.9f : 0.0f);
    return v;
  }

  void add_file(const std::string& file, int chunks, std::size_t topic) {
    index_.exec("BEGIN");
    for (int i = 0; i < chunks; ++i)
      index_.add({file + "#" + std::to_string(i), "text of " + file, "/v/" + file, "2024-01-01 00:00:00",
                  near_topic(topic)});
    index_.exec("COMMIT");
  }

  // Every query: the indexed search equals the reference scan, in hybrid
  // mode too (whose ranking also reads the cached vectors).
  void expect_matches_reference(const std::string& when) {
    for (std::size_t topic = 0; topic < 4; ++topic) {
      for (SearchMode m : {SearchMode::Semantic, SearchMode::Hybrid}) {
        auto fast = search_ok(index_.db_path(), "text", mode(m), fixed(queries_[topic]));
        auto reference = search_ok(index_.db_path(), "text", mode(m), fixed(queries_[topic]),
                                   db::SearchPath::Reference);
        ASSERT_EQ(dump(fast), dump(reference)) << when << ", topic " << topic;
      }
    }
  }

  // Loads are made by the background worker: counted once it is done.
  std::uint64_t full_loads() {
    db::wait_for_search_catch_up();
    return db::vector_index_stats().full_loads;
  }

  Index index_;
  std::mt19937 rng_{11};
  std::vector<Vec> queries_;
};

TEST_F(VectorIndexChanges, EveryKindOfWriteIsFollowedWithoutReloading) {
  // Enough rows for several segments, so changes land inside, between and
  // after them.
  for (int f = 0; f < 30; ++f) add_file("base" + std::to_string(f) + ".md", 100, f % 4);
  expect_matches_reference("first load");
  const std::uint64_t loads = full_loads();

  struct Step {
    const char* what;
    std::function<void()> write;
  } steps[] = {
      {"a file added", [&] { add_file("new.md", 12, 1); }},
      {"a file removed", [&] { index_.exec("DELETE FROM embeddings WHERE source_file = '/v/base7.md'"); }},
      {"a file re-indexed in one transaction",
       [&] {
         index_.exec("BEGIN");
         index_.exec("DELETE FROM embeddings WHERE source_file = '/v/base3.md'");
         for (int i = 0; i < 40; ++i)
           index_.add({"re#" + std::to_string(i), "text again", std::string("/v/base3.md"), "2024-02-01 00:00:00",
                       near_topic(2)});
         index_.exec("COMMIT");
       }},
      {"one embedding rewritten in place",
       [&] {
         std::string blob = blob_of(near_topic(3));
         ASSERT_TRUE(index_.conn()
                         .execute("UPDATE embeddings SET embedding = ? WHERE chunk_id = 'base12.md#5'",
                                  db::Blob{blob.data(), blob.size()})
                         .ok());
       }},
      {"a chunk's text rewritten in place, its vector kept",
       [&] { index_.exec("UPDATE embeddings SET content = 'text rewritten' WHERE chunk_id = 'base15.md#2'"); }},
      {"an embedding cleared", [&] { index_.exec("UPDATE embeddings SET embedding = NULL WHERE chunk_id = 'base20.md#0'"); }},
      {"a row put into a gap between segments",
       [&] {
         std::string blob = blob_of(near_topic(0));
         ASSERT_TRUE(index_.conn()
                         .execute("INSERT INTO embeddings (rowid, chunk_id, content, embedding, source_file, created_at) "
                                  "SELECT rowid, 'gap', 'text gap', ?, '/v/gap.md', 't' FROM embeddings "
                                  "WHERE source_file = '/v/base7.md' LIMIT 1",
                                  db::Blob{blob.data(), blob.size()})
                         .ok());
       }},
      {"a row put into the removed file's place",
       [&] {
         std::string blob = blob_of(near_topic(0));
         ASSERT_TRUE(index_.conn()
                         .execute("INSERT INTO embeddings (rowid, chunk_id, content, embedding, source_file, created_at) "
                                  "VALUES (701, 'gap2', 'text gap', ?, '/v/gap.md', 't')",
                                  db::Blob{blob.data(), blob.size()})
                         .ok());
       }},
      {"a zero vector added", [&] { index_.add({"zero", "text zero", std::string("/v/z.md"), "t", Vec(kDim, 0.0f)}); }},
      {"a vector of another length added",
       [&] { index_.add_blob("long", "text long", blob_of(near_topic(1)) + blob_of(near_topic(1)).substr(0, 400)); }},
      {"every row of the first segment removed", [&] { index_.exec("DELETE FROM embeddings WHERE rowid <= 1100"); }},
  };
  for (const auto& step : steps) {
    step.write();
    expect_matches_reference(step.what);
  }
  EXPECT_EQ(full_loads(), loads);
}

TEST_F(VectorIndexChanges, FilesReindexedOneAfterAnotherAreFollowedAsTheyCome) {
  // Files of 40 chunks over two segments; each file re-indexed in one
  // transaction (its rows removed, new ones written after all others), as
  // the service stores an edited note: rows leave a segment one file at a
  // time until a quarter of it has gone, the new rows gather at the end and
  // are later removed again, a file goes for good.
  for (int f = 0; f < 40; ++f) add_file("f" + std::to_string(f) + ".md", 40, f % 4);
  expect_matches_reference("first load");
  const std::uint64_t loads = full_loads();
  auto reindex = [&](int f, int chunks) {
    const std::string file = "f" + std::to_string(f) + ".md";
    index_.exec("BEGIN");
    index_.exec("DELETE FROM embeddings WHERE source_file = '/v/" + file + "'");
    for (int i = 0; i < chunks; ++i)
      index_.add({file + "#v" + std::to_string(i) + "-" + std::to_string(rng_()), "text of " + file + " again",
                  "/v/" + file, "2024-03-01 00:00:00", near_topic(static_cast<std::size_t>(f + 1) % 4)});
    index_.exec("COMMIT");
  };
  const std::vector<std::pair<int, int>> edits = {{0, 40}, {1, 40}, {2, 3},  {3, 40}, {4, 40}, {5, 40},
                                                  {6, 40}, {7, 40}, {0, 5},  {2, 90}, {39, 40}, {8, 0},
                                                  {1, 1},  {9, 40}, {10, 40}, {0, 0}};
  for (const auto& [file, chunks] : edits) {
    reindex(file, chunks);
    expect_matches_reference("f" + std::to_string(file) + ".md re-indexed with " + std::to_string(chunks) +
                             " chunks");
  }
  EXPECT_EQ(full_loads(), loads);
}

TEST_F(VectorIndexChanges, RolledBackWriteChangesNothing) {
  add_file("kept.md", 20, 0);
  expect_matches_reference("first load");
  const auto before = search_ok(index_.db_path(), "text", mode(SearchMode::Semantic), fixed(queries_[0]));
  const auto log = index_.rows("SELECT count(*) FROM embeddings_change_log");

  index_.exec("BEGIN");
  index_.exec("DELETE FROM embeddings");
  index_.exec("ROLLBACK");
  EXPECT_EQ(index_.rows("SELECT count(*) FROM embeddings_change_log"), log);
  EXPECT_EQ(dump(search_ok(index_.db_path(), "text", mode(SearchMode::Semantic), fixed(queries_[0]))), dump(before));
  // The next real change still follows from the same point.
  add_file("later.md", 5, 0);
  expect_matches_reference("after the rollback");
}

TEST_F(VectorIndexChanges, SearchInAnOlderReadTransactionSeesTheRowsOfThatTransaction) {
  add_file("old.md", 30, 0);
  expect_matches_reference("first load");
  db::Connection reader = db_test::open(index_.db_path());
  db_test::exec(reader, "BEGIN");
  auto old_key = db::read_embeddings_change_key(reader, index_.db_path());
  ASSERT_TRUE(old_key);
  const Vec query = queries_[0];
  auto reference_then = db::vector_similarity_search(reader, query);
  ASSERT_TRUE(reference_then.ok());

  // A file replaced and another added, while the reader's transaction is open.
  index_.exec("BEGIN");
  index_.exec("DELETE FROM embeddings WHERE source_file = '/v/old.md'");
  index_.exec("COMMIT");
  add_file("new.md", 30, 0);
  expect_matches_reference("after the change");

  auto vectors = db::cached_vectors(reader, *old_key, index_.db_path());
  ASSERT_TRUE(vectors.ok());
  auto seen = db::indexed_vector_similarity_search(reader, *vectors, query);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(dump(*seen), dump(*reference_then));
  for (const auto& hit : *seen) EXPECT_EQ(hit.source_file, "/v/old.md");
  db_test::exec(reader, "COMMIT");
}

TEST_F(VectorIndexChanges, LogThatNoLongerReachesTheCachedVectorsReloadsThem) {
  add_file("a.md", 20, 0);
  expect_matches_reference("first load");
  const std::uint64_t loads = full_loads();
  // The worker follows the database between searches: stopped, it cannot
  // follow this write before the log loses it.
  db::stop_search_catch_up();
  add_file("b.md", 20, 0);
  // As if the log had been trimmed past the cached vectors.
  index_.exec("DELETE FROM embeddings_change_log WHERE seq < (SELECT max(seq) FROM embeddings_change_log)");
  expect_matches_reference("after the gap");
  EXPECT_EQ(full_loads(), loads + 1);
}

TEST_F(VectorIndexChanges, TrimKeepsTheLogBounded) {
  index_.exec("BEGIN");
  for (int i = 0; i < 70000; ++i)
    index_.exec("INSERT INTO embeddings_change_log (row_id) VALUES (" + std::to_string(i) + ")");
  index_.exec("COMMIT");
  auto count = std::stoll(index_.rows("SELECT count(*) FROM embeddings_change_log")[0]);
  EXPECT_LE(count, 65536 + 1024);
  EXPECT_GE(count, 65536);
}

}  // namespace
