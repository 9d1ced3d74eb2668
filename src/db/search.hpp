// The one search of the document index: "what do I have about X".
//
// `hybrid_search_with_filters` runs a cascade of text steps (full-text match
// ranked by BM25, else a keyword match, else a whole-phrase match, both
// found through the substring index where they can be), a file-name
// supplement for questions about a person, and the vector step; it merges
// what they found (first hit per chunk wins), applies the filters and
// ranks the hits. It opens its own connection (or works on the caller's),
// runs on the caller's thread and may be called from several threads at once.
//
// The query embedding comes from `embed` (called at most once, in hybrid and
// semantic mode only, with the trimmed query) or, in the three-argument form,
// from the process-wide query embedder (search_embedder.hpp).
#pragma once

#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/search_embedder.hpp"
#include "db/search_request.hpp"
#include "db/sqlite.hpp"

namespace db {

// The ranked hits; an empty list when nothing is found or the query is blank.
DbResult<SearchHits> hybrid_search_with_filters(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters);
DbResult<SearchHits> hybrid_search_with_filters(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters, const QueryEmbedder& embed);

// How the vector step and the full-text back-fill run. `Indexed` (the normal
// path) uses the in-memory vectors and skips the back-fill's table counts
// while the index is unchanged; `Reference` reads every row on every search.
// Both give the same hits; the second exists to show that.
enum class SearchPath { Indexed, Reference };
DbResult<SearchHits> hybrid_search_with_filters(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters, const QueryEmbedder& embed,
                                                SearchPath path);
// Whether every hit comes with its file's date_modified (one stat per file)
// or only where a date filter needed it: a caller that shows a page of the
// hits dates that page with date_search_hits (search_hit.hpp), and the page
// is then what the first form gives.
enum class HitDates { All, Deferred };
// The same on the caller's connection to `db_path` (outside any transaction;
// the search opens and ends its own read transaction).
DbResult<SearchHits> hybrid_search_with_filters(Connection& conn, const std::string& db_path,
                                                std::string_view query, const SearchFilters& filters,
                                                const QueryEmbedder& embed, SearchPath path = SearchPath::Indexed,
                                                HitDates dates = HitDates::All);

// The chunks whose lower-cased text contains the whole lower-cased query,
// newest first, at most 50.
DbResult<SearchHits> phrase_fallback_search(Connection& conn, std::string_view query);

// `primary`, then the hits of `extra` whose chunk id it does not hold yet.
SearchHits merge_search_results(SearchHits primary, SearchHits extra);

// The record a user's search shows in place of hits when a non-blank query
// found nothing: {message "No chunks found matching query", query,
// search_type "none", mode, filters_applied}.
common::Json nothing_found_notice(std::string_view query, const SearchFilters& filters);

}  // namespace db
