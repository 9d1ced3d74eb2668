// The chunk rows newest first, kept in memory per database: the phrase step
// ("LOWER(content) LIKE ? ORDER BY created_at DESC LIMIT n") then reads rows
// in that order and stops at the n-th that holds the phrase, instead of
// reading every row to sort the matches, which a phrase of common short
// words (most rows hold "in the") made cost a read of the whole table.
//
// The order is the statement's own: created_at descending, equal values in
// row id order (the order a scan of the table meets them). It is kept only
// when every created_at is text (compared byte by byte, as the column's
// collation compares it), for one change key (vector_index.hpp), and a later
// key is followed by the rows the change log names. Anything it cannot
// answer exactly gives no answer, and the caller runs the statement.
//
// Process-wide, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "db/search_hit.hpp"
#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

// The first `limit` rows, newest first, whose LOWER(content) is LIKE
// `pattern`, read inside a search's read transaction at `key`; none when the
// order is not known, or when `budget` rows were read without finding
// `limit` (few rows hold the phrase: the statement's scan is then cheaper).
// With `candidates` (a full-text query whose rows hold every row that can
// match) only its rows are read and counted. Hits are undated and carry
// their row ids, as the phrase step's.
// The order is loaded by the background worker of `db_path` when it is not
// kept or too far behind (none meanwhile).
std::optional<SearchHits> newest_rows_like(Connection& conn, const EmbeddingsChangeKey& key,
                                           const std::string& db_path, const std::string& pattern,
                                           std::size_t limit, std::size_t budget,
                                           const std::string* candidates = nullptr);

// Forgets every kept order (tests and benchmarks measure cold reads).
void clear_newest_rows();

}  // namespace db
