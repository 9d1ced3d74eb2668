// The phrase step read newest first must keep the rows the statement keeps,
// in its order (created_at descending, equal values in row id order), on
// rows with few distinct times, across writes followed through the change
// log, and must leave to the statement what it cannot answer.
#include <gtest/gtest.h>

#include <random>

#include "db/search_catch_up.hpp"
#include "db/search_newest_rows.hpp"
#include "db/vector_index.hpp"
#include "search_test_fixture.hpp"

namespace {

using search_test::Index;

constexpr const char* kPhraseSql =
    "SELECT chunk_id FROM embeddings WHERE LOWER(content) LIKE ? ORDER BY created_at DESC LIMIT ?";

std::vector<std::string> statement_ids(db::Connection& conn, const std::string& pattern, std::size_t limit) {
  auto stmt = conn.prepare(kPhraseSql);
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind(1, pattern).ok());
  EXPECT_TRUE(stmt->bind(2, static_cast<std::int64_t>(limit)).ok());
  std::vector<std::string> ids;
  while (stmt->step().value_or(false)) ids.push_back(stmt->text(0).value());
  return ids;
}

// The walk's answer (none when it gave none) inside one read transaction.
std::optional<std::vector<std::string>> walked_ids(Index& index, const std::string& pattern, std::size_t limit,
                                                   std::size_t budget) {
  index.exec("BEGIN");
  auto key = db::read_embeddings_change_key(index.conn(), index.db_path());
  EXPECT_TRUE(key.has_value());
  auto hits = key ? db::newest_rows_like(index.conn(), *key, index.db_path(), pattern, limit, budget) : std::nullopt;
  if (key && !hits) {
    // The order may have been left to the background worker: asked again
    // once it is done.
    db::wait_for_search_catch_up();
    hits = db::newest_rows_like(index.conn(), *key, index.db_path(), pattern, limit, budget);
  }
  index.exec("COMMIT");
  if (!hits) return std::nullopt;
  std::vector<std::string> ids;
  for (const db::SearchHit& hit : *hits) ids.push_back(hit.chunk_id);
  return ids;
}

void expect_same(Index& index, const std::string& pattern, std::size_t limit, const std::string& what) {
  auto walked = walked_ids(index, pattern, limit, 100000);
  ASSERT_TRUE(walked.has_value()) << what;
  EXPECT_EQ(*walked, statement_ids(index.conn(), pattern, limit)) << what << " " << pattern;
}

TEST(SearchNewestRows, KeepsTheStatementsRowsInItsOrderAcrossWrites) {
  db::clear_newest_rows();
  Index index;
  std::mt19937 rng(3);
  const std::vector<std::string> words = {"in", "the", "of", "a", "plan", "Tea", "THE"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> second(0, 3);  // few distinct times: many ties
  auto text = [&] {
    std::string out;
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) out += (out.empty() ? "" : " ") + words[pick(rng)];
    return out;
  };
  index.exec("BEGIN");
  for (int r = 0; r < 400; ++r)
    index.add({"c" + std::to_string(r), text(), std::nullopt, "2024-01-01 00:00:0" + std::to_string(second(rng)),
               std::nullopt});
  index.exec("COMMIT");
  const std::vector<std::string> patterns = {"%in the%", "%the%", "%of a%", "%plan tea%", "%absent words%"};
  for (const std::string& p : patterns)
    for (std::size_t limit : {1u, 50u, 1000u}) expect_same(index, p, limit, "loaded");
  const std::vector<std::string> writes = {
      "INSERT INTO embeddings (chunk_id, content, created_at) VALUES ('n1', 'in the end', '2024-01-01 00:00:02'), "
      "('n2', 'of a kind', '2030-01-01 00:00:00')",
      "DELETE FROM embeddings WHERE rowid IN (1, 2, 50)",
      "UPDATE embeddings SET created_at = '2024-01-01 00:00:01' WHERE rowid BETWEEN 10 AND 40",
      "UPDATE embeddings SET content = 'plan tea in the morning' WHERE rowid = 300"};
  for (const std::string& write : writes) {
    index.exec(write);
    for (const std::string& p : patterns) expect_same(index, p, 50, write);
  }
}

TEST(SearchNewestRows, LeavesToTheStatementWhatItCannotAnswer) {
  db::clear_newest_rows();
  Index index;
  for (int r = 0; r < 30; ++r)
    index.add({"c" + std::to_string(r), r % 10 ? "plain words" : "in the middle", std::nullopt,
               "2024-01-01 00:00:00", std::nullopt});
  // Few rows hold the phrase: the budget runs out before the limit is met.
  EXPECT_FALSE(walked_ids(index, "%in the%", 10, 5).has_value());
  // Every row read: the answer is whole however few hold it.
  auto all = walked_ids(index, "%in the%", 10, 30);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, statement_ids(index.conn(), "%in the%", 10));
  // Among the rows of a full-text query only: "middle" is in rows 0, 10, 20.
  const std::string middle = "middle";
  index.exec("UPDATE embeddings SET content = 'in the end' WHERE rowid = 2");
  index.exec("BEGIN");
  auto key = db::read_embeddings_change_key(index.conn(), index.db_path());
  ASSERT_TRUE(key.has_value());
  auto among = db::newest_rows_like(index.conn(), *key, index.db_path(), "%in the%", 10, 3, &middle);
  if (!among) {
    db::wait_for_search_catch_up();
    among = db::newest_rows_like(index.conn(), *key, index.db_path(), "%in the%", 10, 3, &middle);
  }
  index.exec("COMMIT");
  ASSERT_TRUE(among.has_value());
  EXPECT_EQ(among->size(), 3u);
  for (const db::SearchHit& hit : *among) EXPECT_NE(hit.chunk_id, "c1");
  // A time that is not text sorts as the statement sorts numbers, not bytes.
  index.exec("UPDATE embeddings SET created_at = 20240101 WHERE rowid = 5");
  EXPECT_FALSE(walked_ids(index, "%in the%", 10, 1000).has_value());
}

}  // namespace
