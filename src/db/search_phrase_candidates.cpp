#include "db/search_phrase_candidates.hpp"

#include <vector>

#include "db/search_request.hpp"
#include "db/vocabulary_index.hpp"

namespace db {
namespace {

// More terms ending with the first word than this narrow too little to be
// worth naming each.
constexpr std::size_t kMaxFirstWordTerms = 512;

// Words the index keeps whole as they are written: ASCII letters and digits
// are token characters, folded as LOWER folds them; a space ends a token.
bool plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    const std::size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) return words;
    at = space + 1;
  }
}

// A phrase query of `words`, its last one a prefix when `prefix`.
std::string phrase_of(const std::vector<std::string_view>& words, bool prefix) {
  std::string out = "\"";
  for (std::size_t i = 0; i < words.size(); ++i) out.append(i ? " " : "").append(words[i]);
  return out + (prefix ? "\" *" : "\"");
}

}  // namespace

std::optional<std::string> phrase_candidates(Connection& conn, const EmbeddingsChangeKey* key,
                                             const std::string& db_path,
                                             std::string_view lowered) {
  std::vector<std::string_view> words = words_of(lowered);
  if (words.size() < 2) return std::nullopt;
  for (std::string_view word : words)
    if (!plain_word(word)) return std::nullopt;
  // The last word is the start of a term; one letter starts too many to
  // be worth the index's prefix walk, and is left unsaid.
  const bool prefix = words.back().size() > 1;
  if (!prefix) words.pop_back();
  // The first word is the end of a term: the word itself, or one of the
  // longer terms ending with it.
  const std::string_view first = words.front();
  const std::vector<std::string_view> rest(words.begin() + 1, words.end());
  if (rest.empty()) return std::nullopt;
  const std::string after = phrase_of(rest, prefix);
  std::optional<std::vector<std::string>> ending =
      key ? kept_terms_ending_with(conn, *key, db_path, first, kMaxFirstWordTerms) : std::nullopt;
  if (!ending) return after;
  std::vector<std::string> longer;
  for (std::string& term : *ending)
    if (term != first) longer.push_back(std::move(term));
  std::string expression = phrase_of(words, prefix);
  if (!longer.empty()) expression += " OR ((" + fts_match_expression(longer) + ") AND " + after + ")";
  return expression;
}

}  // namespace db
