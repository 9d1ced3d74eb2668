/*
 * Turns the raw input of a search into the values it runs on, and later thins its hits. Tool
 * arguments become `SearchFilters`. The query text is cut into tokens, and those are joined into
 * one full-text expression. Found hits then go through `apply_search_filters` and
 * `apply_provenance`, which both change the list in place and keep its order. Dates stay text in
 * the filters and are parsed again for each hit tested. No state is kept between calls.
 */
#include "db/search_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/canonical_path.hpp"

namespace db {
namespace {

// Entries must be lower case, because words are folded before they are looked up here.
constexpr std::array<std::string_view, 14> kStopWords = {
    "a", "an", "of", "in", "on", "at", "to", "is", "my", "or", "the", "for", "and", "with"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_token_char(char32_t cp) {
  return cp == U'_' || cp == U'-' || common::is_alphabetic(cp) || common::is_number(cp);
}

// The piece without the characters at either end that cannot be part of a
// token (an invalid byte counts as U+FFFD, which cannot).
std::string trim_to_token(std::string_view piece) {
  // Working on code points tests a multi-byte letter as a whole and cannot cut through one. Only
  // the ends are trimmed: "(don't)," becomes "don't".
  const std::u32string cps = common::decode_utf8(piece);
  std::size_t first = 0, last = cps.size();
  while (first < last && !is_token_char(cps[first])) ++first;
  while (last > first && !is_token_char(cps[last - 1])) --last;
  // When nothing in the piece qualifies, `first` has reached the end and this gives an empty
  // string, which the length test in `search_query_tokens` drops.
  return common::encode_utf8(std::u32string_view(cps).substr(first, last - first));
}

bool all_token_chars(std::string_view text) {
  for (char32_t cp : common::decode_utf8(text))
    if (!is_token_char(cp)) return false;
  return true;
}

// A missing key, a value that is not a string and a blank string all come back as none, so callers
// treat them alike.
std::optional<std::string> trimmed_string(const common::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string value(common::trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}



// Reads exactly `min`..`max` digits at `pos`.
bool read_number(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  std::size_t start = pos;
  // Cannot overflow, as callers ask for at most four digits.
  long value = 0;
  while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9')
    value = value * 10 + (s[pos++] - '0');
  // `pos` has already moved past the digits read, so after a failure the caller has to give up on
  // the text, as `parse_naive` does.
  if (pos - start < min) return false;
  out = static_cast<int>(value);
  return true;
}

bool read_char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, which keeps the index within the table.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "%Y-%m-%d" followed by `sep` and the time with or without seconds; `sep`
// 0 means the date alone. The whole text must be read.
std::optional<FilterDate> parse_naive(std::string_view s, char sep, bool seconds) {
  std::size_t pos = 0;
  // The time fields start at zero, so a date alone means midnight.
  int y, m, d, hh = 0, mm = 0, ss = 0;
  if (!read_number(s, pos, 1, 4, y) || !read_char(s, pos, '-') || !read_number(s, pos, 1, 2, m) ||
      !read_char(s, pos, '-') || !read_number(s, pos, 1, 2, d))
    return std::nullopt;
  if (sep != 0) {
    if (!read_char(s, pos, sep) || !read_number(s, pos, 1, 2, hh) || !read_char(s, pos, ':') ||
        !read_number(s, pos, 1, 2, mm))
      return std::nullopt;
    if (seconds && (!read_char(s, pos, ':') || !read_number(s, pos, 1, 2, ss))) return std::nullopt;
  }
  // Text left over fails the parse, so each layout matches only its own form. Second 60 is let
  // through for leap seconds.
  if (pos != s.size() || !valid_date(y, m, d) || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // The fields are read; the one civil-time conversion of the program does the rest.
  return common::parse_rfc3339(
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, hh, mm, ss));
}

// The modification date counts first; `created_at` stands in when it is missing or does not parse.
std::optional<FilterDate> hit_date(const SearchHit& hit) {
  if (hit.date_modified)
    if (auto date = parse_filter_date(*hit.date_modified)) return date;
  return parse_filter_date(hit.created_at);
}

}  // namespace

std::optional<SearchMode> SearchMode::parse(std::string_view text) {
  std::string folded = common::ascii_lower(common::trim(text));
  if (folded == "hybrid") return SearchMode(Hybrid);
  if (folded == "keyword") return SearchMode(Keyword);
  if (folded == "semantic") return SearchMode(Semantic);
  return std::nullopt;
}

std::string_view SearchMode::text() const {
  switch (value_) {
    case Keyword: return "keyword";
    case Semantic: return "semantic";
    case Hybrid: break;
  }
  return "hybrid";
}

std::string_view SearchMode::debug_name() const {
  switch (value_) {
    case Keyword: return "Keyword";
    case Semantic: return "Semantic";
    case Hybrid: break;
  }
  return "Hybrid";
}

SearchFilters SearchFilters::from_json(const common::Json& args) {
  SearchFilters f;
  // An unknown mode gives Hybrid, the same as no mode at all.
  if (auto mode = trimmed_string(args, "mode")) f.mode = SearchMode::parse(*mode).value_or(SearchMode::Hybrid);
  if (auto type = trimmed_string(args, "document_type")) {
    // Folded once here, since `matches_search_filters` folds only the hit's side of this
    // comparison.
    std::string lower = common::to_lower(*type);
    if (!lower.empty()) f.document_type = std::move(lower);
  }
  f.source_file = trimmed_string(args, "source_file");
  f.date_from = trimmed_string(args, "date_from");
  f.date_to = trimmed_string(args, "date_to");
  if (args.is_object()) {
    auto it = args.find("include_derived");
    // Only a JSON true counts; the string "true" leaves it off.
    f.include_derived = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  if (auto provenance = trimmed_string(args, "provenance")) {
    std::string lower = common::to_lower(*provenance);
    // Any other word is ignored, leaving no provenance filter.
    if (lower == "derived" || lower == "source") f.provenance = std::move(lower);
  }
  return f;
}

bool SearchFilters::any_field_filter() const {
  // Provenance counts here although `matches_search_filters` does not test it; with provenance
  // alone set, that pass keeps every hit.
  return document_type || source_file || date_from || date_to || provenance;
}

std::string SearchFilters::debug_string() const {
  return fmt::format(
      "SearchFilters {{ mode: {}, document_type: {}, source_file: {}, date_from: {}, date_to: {}, "
      "include_derived: {}, provenance: {} }}",
      mode.debug_name(), common::debug_optional(document_type), common::debug_optional(source_file),
      common::debug_optional(date_from), common::debug_optional(date_to), include_derived, common::debug_optional(provenance));
}

std::vector<std::string> search_query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : common::split_white_space(query)) {
    // The limit is on tokens kept, not on pieces read, so stop words and repeats do not use it up.
    if (tokens.size() == kMaxQueryTokens) break;
    std::string token = common::to_lower(trim_to_token(piece));
    // The length is in bytes: "a" is dropped but a lone "é", two bytes in UTF-8, stays. The insert
    // comes last so that `seen` holds kept tokens only. "The cat, a Cat sat" gives "cat" and
    // "sat".
    if (token.size() < 2 || is_stop_word(token) || !seen.insert(token).second) continue;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Pieces are not trimmed here, so a query such as "C++", whose only token "c" is too short, still
// yields "c++".
std::vector<std::string> search_fallback_words(std::string_view query) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : common::split_white_space(query)) {
    if (words.size() == kMaxQueryTokens) break;
    std::string word = common::to_lower(piece);
    if (word.size() >= 2 && seen.insert(word).second) words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> search_ranking_words(std::string_view query,
                                              const std::vector<std::string>& tokens) {
  return tokens.empty() ? search_fallback_words(query) : tokens;
}

std::string fts_match_expression(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) {
    if (!out.empty()) out += " OR ";
    // Upper-case OR is the operator in FTS5, so a lower-case token is not mistaken for it.
    if (all_token_chars(token)) {
      out += token;
      continue;
    }
    out += '"';
    for (char c : token) {
      // A quote inside a quoted string is written twice: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::optional<FilterDate> parse_filter_date(std::string_view text) {
  // Tried first because this form carries a zone to convert. The layouts below exclude one
  // another, so their order does not change the result.
  if (auto t = common::parse_rfc3339(text)) return *t;
  if (auto t = parse_naive(text, ' ', true)) return t;
  if (auto t = parse_naive(text, 'T', true)) return t;
  if (auto t = parse_naive(text, 'T', false)) return t;
  if (auto t = parse_naive(text, ' ', false)) return t;
  return parse_naive(text, 0, false);
}

bool matches_search_filters(const SearchHit& hit, const SearchFilters& filters) {
  // A hit without a type is compared as "unknown", so a filter of "unknown" finds it.
  if (filters.document_type && common::to_lower(hit.document_type.value_or("unknown")) != *filters.document_type)
    return false;
  // A case-blind substring test: "Notes" matches "/home/notes.txt". A hit with no source file
  // fails any non-empty filter.
  if (filters.source_file &&
      common::to_lower(hit.source_file.value_or("")).find(common::to_lower(*filters.source_file)) ==
          std::string::npos)
    return false;
  if (filters.date_from || filters.date_to) {
    auto date = hit_date(hit);
    // With a date bound set, a hit that has no readable date cannot be placed and is dropped.
    if (!date) return false;
    if (filters.date_from) {
      // A bound that does not parse sets no limit. The bound itself is included.
      if (auto from = parse_filter_date(*filters.date_from); from && *date < *from) return false;
    }
    if (filters.date_to) {
      if (auto to = parse_filter_date(*filters.date_to)) {
        // A bare date bounds the whole day.
        if (filters.date_to->size() == 10) *to += std::chrono::seconds(23 * 3600 + 59 * 60 + 59);
        // For "2024-03-05" the bound was moved from midnight by 86399 seconds to 23:59:59, so a
        // hit from 18:00 that day stays.
        if (*date > *to) return false;
      }
    }
  }
  return true;
}

void apply_search_filters(SearchHits& hits, const SearchFilters& filters) {
  // Naming a source file also counts as asking for code, since that file may be code itself. A
  // date filter alone does not.
  bool code_wanted = filters.document_type == std::optional<std::string>("source_code") ||
                     filters.source_file.has_value();
  if (!code_wanted)
    std::erase_if(hits, [](const SearchHit& hit) { return hit.document_type == "source_code"; });
  if (filters.any_field_filter())
    std::erase_if(hits, [&](const SearchHit& hit) { return !matches_search_filters(hit, filters); });
}

void apply_provenance(SearchHits& hits, const std::unordered_set<std::string>& derived_source_files,
                      const SearchFilters& filters) {
  SearchHits kept;
  kept.reserve(hits.size());
  for (SearchHit& hit : hits) {
    std::string provenance = "source";
    // The set is matched by canonical path, so its entries must be in that form. A hit without a
    // source file counts as "source", and an empty set saves working out the paths.
    if (hit.source_file && !derived_source_files.empty() &&
        derived_source_files.count(canonical_file_path(*hit.source_file)))
      provenance = "derived";
    // An explicit provenance overrides `include_derived`: "source" with the flag on still drops
    // derived hits.
    bool keep = filters.provenance ? provenance == *filters.provenance
                                   : provenance == "source" || filters.include_derived;
    if (!keep) continue;
    hit.provenance = std::move(provenance);
    kept.push_back(std::move(hit));
  }
  // Kept hits were moved out of the old list, which is replaced as a whole.
  hits = std::move(kept);
}

}  // namespace db
