// The full-text step's ranking from memory: the postings of the query's
// words and every row's token count, read once from the full-text index
// itself and kept while the index is unchanged, then scored exactly as the
// index's own bm25() scores them (same formula, same double arithmetic in
// the same order, equal scores in row id order), so the row ids are those
// of "MATCH ... ORDER BY bm25(...) LIMIT n".
//
// Everything is loaded on the background worker, which also follows the
// changes between searches; a search follows only what changed since, and
// one that finds nothing it can follow, or a word not kept, asks the index.
//
// It answers only queries it can answer exactly: every word plain lower-case
// ASCII letters and digits (one index term each), read inside a search's
// own read transaction. Entries hold for one change key (vector_index.hpp)
// and one state of the index's structure and totals records, so a rebuild
// or back-fill of the index that leaves `embeddings` alone is seen too. A
// later key is followed by reading only the rows the change log names: their
// size records, and their terms as the index's tokenizer gives them; the
// kept sums must then come out at the index's new totals, or all is loaded
// again.
// Anything it cannot read as expected gives no answer, and the caller runs
// the statement, which then reports what it finds.
//
// Process-wide, thread-safe; at most kSearchTextPostings postings are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

inline constexpr std::size_t kSearchTextPostings = std::size_t{2} << 20;

// The best `limit` row ids for `terms` joined by OR; none when this path
// cannot answer (the caller then asks the index). A search follows the
// rows changed since what is kept itself; loads (when they are too many to
// follow, at a new database, or of a term not kept yet) are left to the
// background worker of `db_path` (search_catch_up.hpp), so no search waits
// for one.
std::optional<std::vector<std::int64_t>> kept_full_text_top(Connection& conn, const EmbeddingsChangeKey& key,
                                                            const std::string& db_path,
                                                            const std::vector<std::string>& terms,
                                                            std::size_t limit);

// How what is kept was brought up to date since the process started.
struct SearchTextIndexStats {
  std::uint64_t loads = 0;                 // every row's size (and the terms kept) read again
  std::uint64_t terms_loaded = 0;          // a term's postings read
  std::uint64_t followed_by_worker = 0;    // changes followed by their rows
  std::uint64_t followed_by_searches = 0;
};
SearchTextIndexStats search_text_index_stats();

// Whether a query word is one index term this path can look up as it is.
bool plain_index_term(const std::string& word);

// Forgets everything kept (tests and benchmarks measure cold reads).
void clear_search_text_index();

// Tests: called in a search's follow of the changed rows once they are
// read, before what is kept is brought forward; none by default.
void set_search_text_follow_hook_for_tests(std::function<void()> hook);

}  // namespace db
