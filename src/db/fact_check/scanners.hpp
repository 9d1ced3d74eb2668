// Readers of fact citations and the scanners of one line that the claim
// checker uses. All pure, thread-safe, and unable to fail on any input.
//
// A citation comment "<!-- facts: fact-<id>[@v<n>], ... -->" names the facts
// a line rests on; a body that is "none" or "n/a" (any case, trimmed) marks
// a line that needs no fact.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace db::fact_check {

struct Citation {
  std::string id;                      // lower-cased, without the version
  std::optional<std::int64_t> version; // absent when not given or not a 64-bit decimal
  // "{id}@v{version}", or the id alone.
  std::string ref() const;
};

// A cited fact as the checker sees it; status "inaccessible" marks a fact
// the caller may not see (its content then left empty).
struct CheckedFact {
  std::string id;
  std::string status;
  std::string statement;
  common::Json fields = common::Json::object();
  std::string kind;
  std::int64_t version = 0;
  bool disputed = false;
};

struct ParsedComment {
  std::vector<Citation> citations;
  bool needs_no_fact = false;
};

// Byte-ordered sets of texts ("10" before "9").
using TextSet = std::set<std::string>;

// Finding of a scanner: (issue code, message).
using Finding = std::pair<std::string, std::string>;

inline const std::vector<std::string>& title_field_keys() {
  static const std::vector<std::string> keys = {"title", "job_title", "role", "position"};
  return keys;
}

bool is_seniority_word(std::string_view word);

ParsedComment parse_comment(std::string_view body);
// Over the whole text (comments may span lines here).
TextSet cited_refs(std::string_view text);
TextSet cited_ids(std::string_view text);

TextSet numbers_in(std::string_view text);
TextSet month_years_in(std::string_view text);
// Lower-case words, each with one space before and after: " sr software engineer ".
std::string normalize_words(std::string_view text);
// (key as stored, trimmed value) of the string fields whose lower-cased key
// is listed and whose value holds a letter, in stored order.
std::vector<std::pair<std::string, std::string>> string_fields(const common::Json& fields,
                                                               const std::vector<std::string>& keys);
// Title fields of the facts that appear in the normalised line only with a
// seniority word before them.
std::vector<Finding> inflated_titles(std::string_view normalized_line, const std::vector<const CheckedFact*>& facts);

}  // namespace db::fact_check
