// The full-text ranking kept in memory must give the row ids the index's own
// "MATCH ... ORDER BY bm25 LIMIT n" gives, on random corpora (ties, repeated
// words, absent words), and must notice a change to the index that leaves
// the chunk table alone.
#include <gtest/gtest.h>

#include <random>

#include "db/search_catch_up.hpp"
#include "db/search_request.hpp"
#include "db/search_text_index.hpp"
#include "db/vector_index.hpp"
#include "search_test_fixture.hpp"

namespace {

using search_test::Index;
using Ids = std::vector<std::int64_t>;

Ids statement_top(db::Connection& conn, const std::vector<std::string>& terms, std::size_t limit) {
  auto stmt = conn.prepare(
      "SELECT rowid FROM embeddings_fts WHERE embeddings_fts MATCH ? ORDER BY bm25(embeddings_fts) LIMIT ?");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind(1, db::fts_match_expression(terms)).ok());
  EXPECT_TRUE(stmt->bind(2, static_cast<std::int64_t>(limit)).ok());
  Ids ids;
  while (stmt->step().value_or(false)) ids.push_back(stmt->int64(0).value());
  return ids;
}

// Both answers inside one read transaction, as the search asks.
// With `kept_steps`, the statements of the kept answer that took more than
// 2,000 steps (search_test::StepCount).
void expect_same(Index& index, const std::vector<std::string>& terms, std::size_t limit, const std::string& what,
                 std::string* kept_steps = nullptr) {
  auto& conn = index.conn();
  index.exec("BEGIN");
  auto key = db::read_embeddings_change_key(conn, index.db_path());
  ASSERT_TRUE(key.has_value());
  std::optional<Ids> kept;
  {
    search_test::StepCount count(conn, 2000);
    kept = db::kept_full_text_top(conn, *key, index.db_path(), terms, limit);
    if (kept_steps) *kept_steps = count.heavy;
  }
  if (!kept) {
    // Left to the background worker: asked again once it is done.
    db::wait_for_search_catch_up();
    kept = db::kept_full_text_top(conn, *key, index.db_path(), terms, limit);
  }
  Ids expected = statement_top(conn, terms, limit);
  index.exec("COMMIT");
  ASSERT_TRUE(kept.has_value()) << what;
  EXPECT_EQ(*kept, expected) << what;
}

TEST(SearchTextIndex, RanksAsTheIndexDoesOnRandomCorpora) {
  const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta", "eps",  "zeta", "eta",
                                          "theta", "iota",  "kappa", "lam",   "mu",   "nu",   "xi",
                                          "omi",   "pi",    "rho",   "sig",   "tau",  "ups",  "x2024"};
  struct Case {
    unsigned seed;
    int rows, min_len, max_len;
    std::size_t limit;
    int stretch = 1;      // row ids multiplied by this: far apart when > 1
    bool holes = false;   // every third row deleted
  };
  // Short rows of few words give many equal scores (ties go by row id).
  const Case cases[] = {{1, 300, 1, 4, 100}, {2, 500, 5, 60, 100}, {3, 150, 1, 2, 20}, {4, 40, 3, 30, 100},
                        {5, 200, 1, 6, 100, 7919}, {6, 300, 1, 5, 100, 1, true}};
  for (const Case& c : cases) {
    db::clear_search_text_index();
    Index index;
    std::mt19937 rng(c.seed);
    std::uniform_int_distribution<int> len(c.min_len, c.max_len);
    std::vector<double> weights;
    for (std::size_t k = 0; k < words.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    for (int r = 0; r < c.rows; ++r) {
      std::string text;
      for (int n = len(rng); n > 0; --n) text += (text.empty() ? "" : (n % 7 ? " " : ", ")) + words[pick(rng)];
      index.add({"c" + std::to_string(r), text, std::nullopt, "t", std::nullopt});
    }
    if (c.stretch > 1) index.exec("UPDATE embeddings SET rowid = rowid * " + std::to_string(c.stretch));
    if (c.holes) index.exec("DELETE FROM embeddings WHERE rowid % 3 = 0");
    const std::string label = "seed " + std::to_string(c.seed);
    for (int q = 0; q < 25; ++q) {
      std::vector<std::string> terms;
      const int count = 1 + q % 4;
      for (int t = 0; t < count; ++t) {
        std::string w = words[pick(rng)];
        if (std::find(terms.begin(), terms.end(), w) == terms.end()) terms.push_back(w);
      }
      if (q % 5 == 0) terms.push_back("absent");
      std::string what = label + " query";
      for (const auto& t : terms) what += " " + t;
      expect_same(index, terms, c.limit, what);
      // A second time from memory.
      expect_same(index, terms, c.limit, what + " (kept)");
    }
    expect_same(index, {"absent"}, c.limit, label + " nothing");
  }
}

TEST(SearchTextIndex, FollowsWritesAndChangesMadeToTheIndexAlone) {
  db::clear_search_text_index();
  Index index;
  for (int r = 0; r < 50; ++r)
    index.add({"c" + std::to_string(r), r % 3 ? "alpha beta" : "alpha alpha gamma", std::nullopt, "t", std::nullopt});
  expect_same(index, {"alpha", "gamma"}, 100, "first");
  index.exec("UPDATE embeddings SET content = 'gamma gamma gamma' WHERE chunk_id = 'c4'");
  expect_same(index, {"alpha", "gamma"}, 100, "after an update");
  // The index loses a row while the chunk table (and so its change key)
  // stays as it was.
  index.exec(
      "INSERT INTO embeddings_fts(embeddings_fts, rowid, content) "
      "SELECT 'delete', rowid, content FROM embeddings WHERE chunk_id = 'c0'");
  expect_same(index, {"alpha", "gamma"}, 100, "after an index-only delete");
}

// A write is followed by reading the rows it touched, not every row's size
// and every kept term's postings again, and what is kept then ranks as the
// index does: rows added, removed and rewritten (a kept term appearing in a
// row, leaving one, a row's length changing), one write or several, rows
// with accents (which the index folds into plain terms).
TEST(SearchTextIndex, KeptPostingsFollowAWriteAsAFreshLoadWouldRank) {
  db::clear_search_text_index();
  constexpr int kRows = 2000;  // the step bound of expect_same
  Index index;
  std::mt19937 rng(5);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "Éps", "zeta", "cafe", "café"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  auto text = [&] {
    std::string out;
    for (int n = 1 + static_cast<int>(rng() % 9); n > 0; --n) out += (out.empty() ? "" : " ") + words[pick(rng)];
    return out;
  };
  index.exec("BEGIN");
  for (int r = 0; r < kRows; ++r) index.add({"c" + std::to_string(r), text(), std::nullopt, "t", std::nullopt});
  index.exec("COMMIT");
  const std::vector<std::vector<std::string>> queries = {{"alpha"}, {"gamma", "zeta"}, {"eps", "cafe"}, {"beta"}};
  for (const auto& terms : queries) expect_same(index, terms, 100, "loaded");
  int next = kRows;
  const std::vector<std::string> writes = {
      "INSERT INTO embeddings (chunk_id, content) VALUES ('n{0}', 'alpha alpha zeta Éps'), ('m{0}', 'gamma')",
      "DELETE FROM embeddings WHERE rowid IN (3, 4, 1999)",
      "UPDATE embeddings SET content = 'beta beta beta beta café' WHERE rowid IN (10, 11)",
      "UPDATE embeddings SET content = 'nothing kept here' WHERE rowid = 12",
      "INSERT INTO embeddings (chunk_id, content) VALUES ('n{0}', 'delta'); DELETE FROM embeddings WHERE rowid = 20"};
  for (const std::string& write : writes) {
    std::string sql = write;
    for (auto at = sql.find("{0}"); at != std::string::npos; at = sql.find("{0}")) sql.replace(at, 3, std::to_string(next));
    ++next;
    index.exec(sql);
    for (const auto& terms : queries) {
      // A fresh load reads the size record of every row, several steps each,
      // in one statement.
      std::string heavy;
      expect_same(index, terms, 100, write, &heavy);
      EXPECT_EQ(heavy, "") << write;
    }
  }
}

// Many rows written again and again: the rows touched since the sizes were
// loaded are kept beside them (a row touched twice by its newer record) and
// folded into them once they are many, and every state ranks as the index
// does.
TEST(SearchTextIndex, KeptSizesFollowManyWritesAsAFreshLoadWouldRank) {
  db::clear_search_text_index();
  Index index;
  std::mt19937 rng(9);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "zeta"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  index.exec("BEGIN");
  for (int r = 0; r < 3000; ++r) {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) text += (text.empty() ? "" : " ") + words[pick(rng)];
    index.add({"c" + std::to_string(r), text, std::nullopt, "t", std::nullopt});
  }
  index.exec("COMMIT");
  const std::vector<std::vector<std::string>> queries = {{"alpha"}, {"gamma", "zeta"}, {"beta", "delta"}};
  for (const auto& terms : queries) expect_same(index, terms, 100, "loaded");
  const std::vector<std::string> writes = {
      "UPDATE embeddings SET content = content || ' beta beta' WHERE rowid BETWEEN 100 AND 700",
      "UPDATE embeddings SET content = 'zeta ' || content WHERE rowid BETWEEN 400 AND 1000",
      "DELETE FROM embeddings WHERE rowid IN (401, 402, 999)",
      "INSERT INTO embeddings (chunk_id, content) VALUES ('n1', 'gamma gamma'), ('n2', 'alpha')",
      // Past the share kept beside the loaded sizes.
      "UPDATE embeddings SET content = 'gamma' WHERE rowid BETWEEN 1001 AND 1400",
      "DELETE FROM embeddings WHERE rowid IN (5, 1400, 2999)",
      "UPDATE embeddings SET content = 'delta alpha' WHERE rowid BETWEEN 10 AND 20"};
  for (const std::string& write : writes) {
    index.exec(write);
    for (const auto& terms : queries) {
      // Followed, not loaded again (a load reads every row's record in one
      // statement).
      std::string heavy;
      expect_same(index, terms, 100, write, &heavy);
      EXPECT_EQ(heavy.find("docsize"), std::string::npos) << write << ": " << heavy;
    }
  }
}

TEST(SearchTextIndex, AnswersOnlyPlainTerms) {
  for (const char* word : {"alpha", "x2024", "9"}) EXPECT_TRUE(db::plain_index_term(word)) << word;
  for (const char* word : {"", "Alpha", "foo-bar", "caf\xc3\xa9", "a_b", "\"q\""})
    EXPECT_FALSE(db::plain_index_term(word)) << word;
}

}  // namespace
