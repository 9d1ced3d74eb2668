/*
 * Answers a phrase search by walking a list of (created_at, rowid) pairs and reading rows by id
 * until enough of them match. newest_rows_like takes the list from kept_orders(), which gets it
 * from load_order, a full sorted read, or from follow_order, which merges the changed rows into a
 * new copy of an older list. The list holds no content, so each visited row is still tested by
 * SQL. A list not at hand, a spent budget and an SQL error all come out as the same std::nullopt,
 * while an empty result means that no row matched.
 */
#include "db/search_newest_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "db/search_kept_at_key.hpp"

namespace db {
namespace {

// Has to agree with newer(), the rowid tie-break included, because follow_order merges into the
// list this statement yields.
constexpr const char* kOrderSql = "SELECT rowid, created_at FROM main.embeddings ORDER BY created_at DESC, rowid ASC";
constexpr const char* kCandidatesSql = "SELECT rowid FROM embeddings_fts WHERE embeddings_fts MATCH ?";
constexpr const char* kCreatedAtSql = "SELECT created_at FROM main.embeddings WHERE rowid = ?";
constexpr const char* kRowLikeSql =
    "SELECT chunk_id, content, source_file, created_at, rowid FROM main.embeddings WHERE rowid = ?1 AND "
    "LOWER(content) LIKE ?2";

struct Entry {
  std::string created_at;
  std::int64_t rowid;
};

// created_at descending (its bytes, as the BINARY collation compares text),
// then row id ascending.
bool newer(const Entry& a, const Entry& b) {
  // Of two strings with a common start the longer compares greater, so "2024-05-01 10:00" counts
  // as newer than "2024-05-01".
  const int c = a.created_at.compare(b.created_at);
  return c != 0 ? c > 0 : a.rowid < b.rowid;
}

using Order = std::vector<Entry>;

SqlResult<std::optional<Order>> load_order(Connection& conn) {
  TRY_ASSIGN(Statement stmt, conn.prepare(kOrderSql));
  Order order;
  while (true) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(std::int64_t rowid, stmt.int64(0));
    // A created_at that is not text leaves the order not kept.
    std::optional<std::string> created = stmt.text_if_text(1);
    if (!created) return std::optional<Order>();
    order.push_back(Entry{std::move(*created), rowid});
  }
  return std::optional<Order>(std::move(order));
}

// The order with the touched rows taken out and those still there put back
// at their place; none when one of them is not text.
SqlResult<std::optional<Order>> follow_order(Connection& conn, const Order& old,
                                             const std::vector<std::int64_t>& touched) {
  std::vector<Entry> fresh;
  TRY_ASSIGN(Statement stmt, conn.prepare_cached(kCreatedAtSql));
  for (std::int64_t id : touched) {
    TRY(stmt.reset());
    TRY(stmt.bind(1, id));
    TRY_ASSIGN(bool row, stmt.step());
    // A touched row that is gone gets no fresh entry, and the merge below drops its old one, which
    // together remove it from the order.
    if (!row) continue;
    std::optional<std::string> created = stmt.text_if_text(0);
    if (!created) return std::optional<Order>();
    fresh.push_back(Entry{std::move(*created), id});
  }
  std::sort(fresh.begin(), fresh.end(), newer);
  Order next;
  next.reserve(old.size() + fresh.size());
  auto add = fresh.begin();
  for (const Entry& e : old) {
    // Drops the old entry of every touched row, moved or deleted. The binary search needs
    // `touched` in ascending id order.
    if (std::binary_search(touched.begin(), touched.end(), e.rowid)) continue;
    // Merges two sorted lists: with old (c,1) (b,2) (a,3) and row 2 changed to d, fresh is (d,2)
    // and the result is (d,2) (c,1) (a,3).
    for (; add != fresh.end() && newer(*add, e); ++add) next.push_back(*add);
    next.push_back(e);
  }
  // What is left sorts after every old entry that was kept, or there were none.
  next.insert(next.end(), add, fresh.end());
  return std::optional<Order>(std::move(next));
}

// An order is followed for up to a quarter of its rows, but at least 1024: 10000 rows allow 2500
// changes, 2000 rows still allow 1024.
KeptAtKey<Order>& kept_orders() {
  static auto* kept = new KeptAtKey<Order>(  // never destroyed: the catch-up worker uses it until exit
      "newest rows", load_order, follow_order,
      [](const Order& order) { return std::max<std::size_t>(order.size() / 4, 1024); });
  return *kept;
}

}  // namespace

std::optional<SearchHits> newest_rows_like(Connection& conn, const EmbeddingsChangeKey& key,
                                           const std::string& db_path, const std::string& pattern,
                                           std::size_t limit, std::size_t budget, const std::string* candidates) {
  const std::shared_ptr<const Order> order = kept_orders().at(conn, key, db_path);
  if (!order) return std::nullopt;
  // A lambda, so that the TRY macros can return an SqlResult early and one place below turns it
  // into the function's answer.
  auto run = [&]() -> SqlResult<std::optional<SearchHits>> {
    // Only the rows of the full-text query are read (and counted).
    std::vector<std::int64_t> among;
    if (candidates) {
      TRY_ASSIGN(Statement ids, conn.prepare_cached(kCandidatesSql));
      TRY(ids.bind(1, *candidates));
      while (true) {
        TRY_ASSIGN(bool row, ids.step());
        if (!row) break;
        TRY_ASSIGN(std::int64_t id, ids.int64(0));
        among.push_back(id);
      }
      // Sorted for the binary search in the walk. If the query named no rows, the walk skips every
      // entry and gives an empty result, not std::nullopt.
      std::sort(among.begin(), among.end());
    }
    SearchHits hits;
    TRY_ASSIGN(Statement stmt, conn.prepare_cached(kRowLikeSql));
    TRY(stmt.bind(2, pattern));
    std::size_t read = 0;
    for (const Entry& e : *order) {
      // Tested before the budget, so a limit reached with the last permitted read still gives its
      // hits.
      if (hits.size() == limit) break;
      if (candidates && !std::binary_search(among.begin(), among.end(), e.rowid)) continue;
      // With a budget of 3, three rows are read and the need for a fourth gives up. An order that
      // ends within the budget returns its hits even when they are fewer than `limit`.
      if (read++ == budget) return std::optional<SearchHits>();
      TRY(stmt.reset());
      TRY(stmt.bind(1, e.rowid));
      TRY_ASSIGN(bool row, stmt.step());
      // Either the content is not LIKE the pattern or the row is not there; both count as a read.
      if (!row) continue;
      TRY_ASSIGN(std::string chunk_id, stmt.text(0));
      TRY_ASSIGN(std::string content, stmt.text(1));
      TRY_ASSIGN(std::optional<std::string> source_file, stmt.text_opt(2));
      TRY_ASSIGN(std::string created_at, stmt.text(3));
      hits.push_back(undated_search_hit(chunk_id, content, source_file, created_at, "phrase_fallback", e.rowid));
    }
    return std::optional<SearchHits>(std::move(hits));
  };
  auto found = run();
  if (!found) return std::nullopt;
  return std::move(*found);
}

void clear_newest_rows() { kept_orders().clear(); }

}  // namespace db
