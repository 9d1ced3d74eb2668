// How many chunks the window's search found in all, where the hits it shows
// are only the best of them: the full-text step keeps its best 100, the
// keyword and phrase scans their first 100 and 50, and source code is left
// out unless asked for. Reads the full-text index alone (one match of the
// query's tokens), plus the row ids of any source-code files; never the
// chunks' text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/search_request.hpp"

namespace db {

struct SearchTotal {
  std::size_t found = 0;  // never fewer than the hits shown
  // A scan stopped at its cap and cannot be counted cheaply: there may be
  // more than `found`.
  bool at_least = false;
};

// `shown`: the hits hybrid_search_with_filters gave for `query` with the
// window's filters (hybrid mode, derived documents included). Found = the
// chunks the full-text index matches (source code left out) together with
// the shown hits it does not match (vector hits).
DbResult<SearchTotal> count_search_matches(const std::string& db_path, std::string_view query,
                                           const SearchHits& shown);

}  // namespace db
