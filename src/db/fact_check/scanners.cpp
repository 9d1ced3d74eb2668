/*
 * Turns free text and stored fact fields into small comparable values: citations, numbers,
 * month-year pairs and lower-case words. Citations come from the comment bodies that
 * comment_matches finds, which parse_comment splits into ids and versions. normalize_words sets
 * the form that word comparisons rest on; inflated_titles expects its line already in that form
 * and normalizes the stored titles itself. The functions work on their arguments and constant
 * tables alone, so one call does not affect another.
 */
#include "db/fact_check/scanners.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/fact_check/patterns.hpp"

namespace db::fact_check {
namespace {

// The digit check is needed because the pattern's digit class also matches non-ASCII digits, which
// from_chars does not read. A version too large for 64 bits gives nullopt as well, and
// parse_comment then stores the citation as having no version.
std::optional<std::int64_t> ascii_int64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool has_alphabetic(std::string_view text) {
  for (char32_t cp : common::decode_utf8(text))
    if (common::is_alphabetic(cp)) return true;
  return false;
}

// The last white-space-separated word of the text, or empty.
std::string_view last_word(std::string_view text) {
  auto words = common::split_white_space(text);
  return words.empty() ? std::string_view() : words.back();
}

// The bodies are views into text, so f must copy what it wants to keep.
template <class F>
void for_each_citation_body(std::string_view text, F&& f) {
  for (const CommentMatch& m : comment_matches(text)) f(m.body);
}

}  // namespace

std::string Citation::ref() const { return version ? fmt::format("{}@v{}", id, *version) : id; }

// Expects a lower-case word, as normalize_words yields; "Senior" would not be found.
bool is_seniority_word(std::string_view word) {
  static constexpr std::array<std::string_view, 23> kWords = {
      "senior",    "junior",    "sr",        "jr",        "vp",        "vice",          "principal", "lead",
      "head",      "chief",     "staff",     "group",     "director",  "associate",     "assistant", "executive",
      "distinguished", "founding", "managing", "deputy", "acting", "global", "interim"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

ParsedComment parse_comment(std::string_view body) {
  ParsedComment out;
  for (const Match& m : ref_re().all(body)) {
    Citation c;
    // ref_re ignores case, so lowering makes "FACT-1A" and "fact-1a" the same id.
    c.id = common::to_lower(m[1].in(body));
    if (m.size() > 2 && m[2].matched()) c.version = ascii_int64(m[2].in(body));
    out.citations.push_back(std::move(c));
  }
  // The marker has to be the whole trimmed body: " None " counts, "none needed" does not.
  const std::string marker = common::to_lower(common::trim(body));
  out.needs_no_fact = marker == "none" || marker == "n/a";
  return out;
}

TextSet cited_refs(std::string_view text) {
  TextSet out;
  for_each_citation_body(text, [&](std::string_view body) {
    for (const Citation& c : parse_comment(body).citations) out.insert(c.ref());
  });
  return out;
}

// Versions are dropped: "fact-1@v2" and "fact-1@v3" both give "fact-1", where cited_refs tells
// them apart.
TextSet cited_ids(std::string_view text) {
  TextSet out;
  for_each_citation_body(text, [&](std::string_view body) {
    for (Citation& c : parse_comment(body).citations) out.insert(std::move(c.id));
  });
  return out;
}

// Commas are removed so that "1,200" and "1200" compare equal. The results are compared as text,
// not by value, so "3.50" and "3.5" differ.
TextSet numbers_in(std::string_view text) {
  TextSet out;
  for (const Match& m : number_re().all(text)) {
    std::string number;
    for (char c : m[0].in(text))
      if (c != ',') number += c;
    while (!number.empty() && number.back() == '.') number.pop_back();
    out.insert(std::move(number));
  }
  return out;
}

TextSet month_years_in(std::string_view text) {
  TextSet out;
  for (const Match& m : month_year_re().all(text)) {
    const std::string month = common::to_lower(m[1].in(text));
    // Three letters tell the twelve months apart, so "September 2020", "Sept. 2020" and "Sep 5,
    // 2020" all become "sep 2020".
    out.insert(std::string(common::first_chars(month, 3)) + " " + std::string(m[2].in(text)));
  }
  return out;
}

// The result starts with a space and each word is followed by exactly one: "Sr. Engineer, R&D"
// gives " sr engineer r d ". These borders let a plain substring search match whole words only.
// Text without letters or digits gives a single space.
std::string normalize_words(std::string_view text) {
  std::string out = " ";
  bool last_was_word = false;
  for (char32_t cp : common::decode_utf8(text)) {
    if (common::is_alphabetic(cp) || common::is_number(cp)) {
      out += common::to_lower(common::encode_utf8(std::u32string_view(&cp, 1)));
      last_was_word = true;
    } else if (last_was_word) {
      out += ' ';
      last_was_word = false;
    }
  }
  if (last_was_word) out += ' ';
  return out;
}

std::vector<std::pair<std::string, std::string>> string_fields(const common::Json& fields,
                                                               const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fields.is_object()) return out;
  for (const auto& [key, value] : fields.items()) {
    if (!value.is_string()) continue;
    const std::string lowered = common::to_lower(key);
    if (std::find(keys.begin(), keys.end(), lowered) == keys.end()) continue;
    const std::string trimmed(common::trim(value.get_ref<const std::string&>()));
    // Makes sure the value still holds a word once normalized. A value such as "--" would become a
    // lone space, which is found in every normalized line.
    if (!has_alphabetic(trimmed)) continue;
    out.emplace_back(key, trimmed);
  }
  return out;
}

// A title is reported only if each occurrence follows a seniority word; one plain use clears it.
// For the title "Engineer", a line with "senior engineer, then lead engineer" is reported, quoting
// the first word "senior", while "senior engineer, once engineer" is not.
std::vector<Finding> inflated_titles(std::string_view normalized_line, const std::vector<const CheckedFact*>& facts) {
  std::vector<Finding> out;
  for (const CheckedFact* fact : facts) {
    for (const auto& [key, value] : string_fields(fact->fields, title_field_keys())) {
      const std::string needle = normalize_words(value);
      std::size_t occurrences = 0;
      bool all_raised = true;
      std::string first_word;
      for (std::size_t pos = normalized_line.find(needle); pos != std::string_view::npos;
           pos = normalized_line.find(needle, pos + needle.size())) {
        // The needle begins with the space before the title, so the prefix ends with the preceding
        // word: in " senior product manager " the needle " product manager " sits at 7 and the
        // prefix yields "senior". At the start of the line the word is empty, which counts as a
        // plain use.
        const std::string_view word = last_word(normalized_line.substr(0, pos));
        if (occurrences == 0) first_word = std::string(word);
        ++occurrences;
        if (word.empty() || !is_seniority_word(word)) {
          all_raised = false;
          break;
        }
      }
      if (occurrences > 0 && all_raised)
        out.emplace_back("title_inflation",
                         fmt::format("The {} '{}' appears here as '{} {}', which adds a seniority word the fact "
                                     "doesn't state.",
                                     key, value, first_word, value));
    }
  }
  return out;
}

}  // namespace db::fact_check
