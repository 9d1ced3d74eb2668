/*
 * Works out a total for a search from the index's matching rows and the hits already shown. The
 * query's tokens become one match expression whose row ids are gathered in a set. Rows of files
 * typed as source code are then taken out, and shown hits absent from the set are added. With an
 * empty set the total is the number of hits shown, marked as a lower bound when a scan filled its
 * cap.
 */
#include "db/search_count.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/search_hit.hpp"
#include "db/vault_files.hpp"

namespace db {
namespace {

constexpr const char* kMatchedRowsSql = "SELECT rowid FROM embeddings_fts WHERE embeddings_fts MATCH ?";
constexpr const char* kFilesSql = "SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL";
constexpr const char* kFileRowsSql = "SELECT rowid FROM embeddings WHERE source_file = ?";
// The caps of the keyword and phrase scans (search.cpp).
constexpr std::size_t kKeywordCap = 100, kPhraseCap = 50;

// A failed prepare, bind or step gives an empty set rather than an error, so the caller falls back
// to the shown hits. Ids gathered before a failing step are dropped too, since a partial set would
// give a wrong total.
SqlResult<std::unordered_set<std::int64_t>> matched_rows(Connection& conn, const std::string& expression) {
  std::unordered_set<std::int64_t> rows;
  auto stmt = conn.prepare_cached(kMatchedRowsSql);
  // An expression the index cannot take is no match, as in the search.
  if (!stmt || !stmt->bind(1, expression)) return rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unordered_set<std::int64_t>{};
    if (!*row) break;
    TRY_ASSIGN(std::int64_t id, stmt->int64(0));
    rows.insert(id);
  }
  return rows;
}

// The search leaves source code out unless asked for it: so does the count.
SqlResult<void> drop_source_code(Connection& conn, std::unordered_set<std::int64_t>& rows) {
  // The type comes from the path alone, so each distinct path is judged once, and only files found
  // to be code have their rows read.
  std::vector<std::string> code_files;
  {
    TRY_ASSIGN(Statement files, conn.prepare_cached(kFilesSql));
    while (true) {
      TRY_ASSIGN(bool row, files.step());
      if (!row) break;
      TRY_ASSIGN(std::string file, files.text(0));
      if (search_document_type(file) == "source_code") code_files.push_back(std::move(file));
    }
  }
  for (const std::string& file : code_files) {
    TRY_ASSIGN(Statement ids, conn.prepare_cached(kFileRowsSql));
    // The statement is cached and may have been stepped for the previous file; SQLite refuses a
    // new binding until it is reset.
    TRY(ids.reset());
    TRY(ids.bind(1, file));
    while (true) {
      TRY_ASSIGN(bool row, ids.step());
      if (!row) break;
      TRY_ASSIGN(std::int64_t id, ids.int64(0));
      // Erasing an id the query did not match does nothing, so the file's rows need no filtering
      // first.
      rows.erase(id);
    }
  }
  return {};
}

}  // namespace

DbResult<SearchTotal> count_search_matches(const std::string& db_path, std::string_view query,
                                           const SearchHits& shown) {
  SearchTotal total;
  total.found = shown.size();
  const std::vector<std::string> tokens = search_query_tokens(common::trim(query));
  std::unordered_set<std::int64_t> rows;
  if (!tokens.empty()) {
    TRY_ASSIGN(Connection conn, connect(db_path));
    auto counted = [&]() -> SqlResult<void> {
      // One transaction lets both reads see the same state of the database. Errors are kept in
      // variables and returned only after the COMMIT, so a failed read does not leave the
      // transaction open.
      TRY(conn.execute_cached("BEGIN"));
      auto matched = matched_rows(conn, fts_match_expression(tokens));
      auto dropped = matched ? drop_source_code(conn, *matched) : SqlResult<void>{};
      (void)conn.execute_cached("COMMIT");
      if (!matched) return common::Err(std::move(matched).error());
      TRY(dropped);
      rows = std::move(*matched);
      return {};
    };
    TRY(counted().map_err(query_error));
  }
  if (!rows.empty()) {
    // A hit without a row id cannot be looked up and counts as outside. With 130 matched rows and
    // 10 hits shown, 3 of them outside, the total is 133.
    const auto outside = std::count_if(shown.begin(), shown.end(), [&](const SearchHit& hit) {
      return !hit.rowid || !rows.count(*hit.rowid);
    });
    total.found = std::max(shown.size(), rows.size() + static_cast<std::size_t>(outside));
    return total;
  }
  // Nothing matched by the index: the hits came from the scans, which stop
  // at their caps.
  const auto from = [&](std::string_view step) {
    return static_cast<std::size_t>(
        std::count_if(shown.begin(), shown.end(), [&](const SearchHit& hit) { return hit.search_type == step; }));
  };
  // 100 hits of "keyword_or" set the flag, 99 do not; for "phrase_fallback" the limit is 50.
  total.at_least = from("keyword_or") >= kKeywordCap || from("phrase_fallback") >= kPhraseCap;
  return total;
}

}  // namespace db
