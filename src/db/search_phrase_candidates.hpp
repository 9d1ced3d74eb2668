// The rows a phrase of whole words can be in, from the full-text index's
// positions: a LIKE '%w1 w2 ... wn%' match holds a term ending with w1, then
// w2 ... as whole terms, then a term starting with wn, at consecutive
// positions. A phrase of common words that few rows hold (most rows hold
// "for" and "is", few "for is") then reads those few rows instead of every
// row that holds its words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

// A full-text query whose rows hold every row whose LOWER(content) is LIKE
// '%lowered%', for a phrase of two or more ASCII letters-and-digits words
// between single spaces; none for any other text, where positions cannot
// say (the caller narrows as before). With `key` (the caller's read
// transaction at that change key on `db_path`) the terms ending with the first word are
// taken from the kept vocabulary, which narrows further.
std::optional<std::string> phrase_candidates(Connection& conn, const EmbeddingsChangeKey* key,
                                             const std::string& db_path, std::string_view lowered);

}  // namespace db
