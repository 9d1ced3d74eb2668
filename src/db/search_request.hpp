// A search request: the mode, the filters, the tokens cut from the query and
// the full-text match expression, and the filters applied to a list of hits.
// Everything here is pure except `apply_provenance`'s caller, which reads the
// derived files. Nothing here fails: bad input falls back to its default.
#pragma once

#include <chrono>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "db/search_hit.hpp"

namespace db {

// The hits of one search, in order; empty when nothing was found.
using SearchHits = std::vector<SearchHit>;

class SearchMode {
 public:
  enum Value { Hybrid, Keyword, Semantic };

  constexpr SearchMode(Value value = Hybrid) : value_(value) {}  // NOLINT
  constexpr operator Value() const { return value_; }           // NOLINT

  // Trims, folds ASCII letters and accepts "hybrid", "keyword", "semantic".
  static std::optional<SearchMode> parse(std::string_view text);
  // "hybrid", "keyword" or "semantic".
  std::string_view text() const;
  // "Hybrid", "Keyword" or "Semantic".
  std::string_view debug_name() const;

 private:
  Value value_;
};

struct SearchFilters {
  SearchMode mode = SearchMode::Hybrid;
  std::optional<std::string> document_type;  // lower case
  std::optional<std::string> source_file;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  bool include_derived = false;
  std::optional<std::string> provenance;  // "source" or "derived"

  // Reads the arguments of an agent's tool call; never fails.
  static SearchFilters from_json(const common::Json& args);
  // True when a field filter is set (document type, source file, dates,
  // provenance); `include_derived` does not count.
  bool any_field_filter() const;
  // "SearchFilters { mode: Hybrid, document_type: Some(\"pdf\"), ... }".
  std::string debug_string() const;
};

// A query's distinct tokens past this many are ignored: each one is a term of
// the full-text expression and two LIKE tests of the keyword scan, and a
// pasted document as a query must not hold a core in the FTS5 parser.
inline constexpr std::size_t kMaxQueryTokens = 64;

// Lower-case tokens of at least two bytes, stop words left out, each once,
// in order of first appearance, at most kMaxQueryTokens.
std::vector<std::string> search_query_tokens(std::string_view query);
// The words the ranking uses when the query has no search token: the raw
// lower-cased pieces of two or more bytes, stop words kept; each once, at
// most kMaxQueryTokens.
std::vector<std::string> search_fallback_words(std::string_view query);
// The search tokens, or the fallback words when there is none.
std::vector<std::string> search_ranking_words(std::string_view query,
                                              const std::vector<std::string>& tokens);
// Tokens joined by " OR "; a token with a character other than a letter,
// digit, "_" or "-" is double-quoted with inner quotes doubled.
std::string fts_match_expression(const std::vector<std::string>& tokens);

// A date and time without zone (RFC 3339 input is converted to UTC first),
// counted from the epoch as if it were UTC.
using FilterDate = common::TimePoint;
std::optional<FilterDate> parse_filter_date(std::string_view text);

// The document-type, source-file and date tests of one hit.
bool matches_search_filters(const SearchHit& hit, const SearchFilters& filters);
// Drops source-code hits unless asked for, then (when a field filter is set)
// the hits `matches_search_filters` rejects. Order is kept.
void apply_search_filters(SearchHits& hits, const SearchFilters& filters);
// Keeps the hits of the wanted provenance and writes `provenance` into them.
void apply_provenance(SearchHits& hits, const std::unordered_set<std::string>& derived_source_files,
                      const SearchFilters& filters);

}  // namespace db
