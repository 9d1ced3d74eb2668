/*
 * Filters names by fixed word lists and by the shape of their letters, and looks up a person's
 * entity by name. The junk test runs the checks on the whole name first, then hands persons to the
 * name test, which judges word by word and stops at the first word that fails. Words are decoded
 * to code points before their letters are examined, so accented names are judged like ASCII ones.
 * The word lists hold lower-case entries and are matched exactly, so the text must be lower-cased
 * before each lookup.
 */
#include "db/entity_validity.hpp"

#include <array>

#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/profile_entity.hpp"

namespace db::entity_validity {
namespace {

// Compared with the whole name, so "Project" is junk while "Project Atlas" passes this list.
constexpr std::array<std::string_view, 22> kPlaceholderWords = {
    "na", "n/a", "tbd", "none", "name", "user", "item", "misc", "test", "skill", "title",
    "other", "person", "people", "skills", "entity", "project", "unknown", "company",
    "industry", "organization", "organisation"};

constexpr std::array<std::string_view, 35> kStopWords = {
    "a", "an", "the", "of", "in", "on", "at", "to", "for", "is", "it", "my",
    "with", "and", "or", "as", "by", "be", "this", "that", "these", "those",
    "his", "her", "our", "their", "paid", "critical", "key", "main", "new", "old",
    "active", "former", "current"};

// Compared with each word of a person's name, unlike the two lists above: a single hit rejects the
// whole name, so "Anna Bank" is refused.
constexpr std::array<std::string_view, 142> kNonNameWords = {
    "director", "manager", "president", "vice", "senior", "junior", "chief", "officer",
    "engineer", "developer", "architect", "analyst", "consultant", "specialist",
    "coordinator", "administrator", "assistant", "executive", "supervisor", "associate",
    "intern", "founder", "cofounder", "owner", "ceo", "cto", "cfo", "coo", "cpo", "vp",
    "evp", "svp", "head", "lead", "staff", "principal", "product", "program", "project",
    "software", "hardware", "data", "engineering", "marketing", "sales", "finance",
    "operations", "strategy", "designer", "technical", "business", "global", "regional",
    "general", "dear", "hiring", "sincerely", "regards", "thanks", "thank", "hello", "hi",
    "first", "last", "middle", "full", "name", "sent", "date", "subject", "from", "cc",
    "bcc", "email", "phone", "tel", "address", "member", "age", "birth", "gender", "status",
    "signature", "to", "at", "of", "the", "and", "for", "with", "in", "on", "resume",
    "curriculum", "vitae", "cover", "letter", "summary", "objective", "experience",
    "education", "skills", "references", "contact", "profile", "certifications", "awards",
    "publications", "projects", "languages", "interests", "about", "introduction", "page",
    "inc", "llc", "ltd", "limited", "corp", "corporation", "company", "co", "group",
    "holdings", "partners", "motors", "labs", "lab", "systems", "technologies", "technology",
    "solutions", "services", "university", "college", "school", "institute", "bank",
    "foundation", "association", "society", "office"};

// Skipped only between the first and last word, where their lower-case start would otherwise fail
// the name: "Ludwig van Beethoven" passes, "van Beethoven" does not.
constexpr std::array<std::string_view, 18> kNameParticles = {
    "de", "da", "di", "du", "la", "le", "al", "el", "st", "della", "van", "von", "del",
    "der", "den", "bin", "ten", "ter"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto entry : list)
    if (entry == word) return true;
  return false;
}

// No code point from 0x80 up to 0xA9 is alphabetic, so the bound only saves a property lookup; the
// bounds in the next two functions work likewise.
bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return cp >= 0xAA && common::is_alphabetic(cp);
}

bool is_uppercase_letter(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return cp >= 0xC0 && common::is_uppercase(cp);
}

bool is_alphanumeric(char32_t cp) {
  if (is_letter(cp) || (cp >= '0' && cp <= '9')) return true;
  return cp >= 0xB2 && common::is_number(cp);
}

}  // namespace

// Trims by code point, so a multi-byte character is never cut: "(O'Neil)," gives "O'Neil". A word
// with no letter or digit gives an empty string.
std::string strip_name_punctuation(std::string_view word) {
  const std::u32string cps = common::decode_utf8(word);
  std::size_t start = 0, end = cps.size();
  while (start < end && !is_alphanumeric(cps[start])) ++start;
  while (end > start && !is_alphanumeric(cps[end - 1])) --end;
  return common::encode_utf8(std::u32string_view(cps).substr(start, end - start));
}

// Counts letters only, so "J." is an initial but "J.R" is not.
bool is_initial(std::string_view stripped_word) {
  std::size_t letters = 0;
  char32_t letter = 0;
  for (char32_t cp : common::decode_utf8(stripped_word)) {
    if (!is_letter(cp)) continue;
    ++letters;
    letter = cp;
  }
  return letters == 1 && is_uppercase_letter(letter);
}

bool is_plausible_person_name(std::string_view text) {
  const auto words = common::split_white_space(common::trim(text));
  // Particles are counted here, before the loop skips them: "Maria de la Cruz" uses all four
  // words.
  if (words.size() < 2 || words.size() > 4) return false;
  bool full_word = false;
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
    const std::string_view word = words[word_idx];
    const bool inner = word_idx != 0 && word_idx + 1 != words.size();
    if (inner && contains(kNameParticles, common::to_lower(word))) continue;

    const std::string stripped = strip_name_punctuation(word);
    if (stripped.empty()) return false;
    // Checks the unstripped word, so outer characters that stripping would drop still count:
    // "(Ann)" is refused although its stripped form is fine.
    for (char32_t cp : common::decode_utf8(word))
      if (!is_letter(cp) && cp != U'\'' && cp != U'-' && cp != U'.' && cp != 0x2019) return false;
    const std::u32string cps = common::decode_utf8(stripped);
    if (!is_uppercase_letter(cps.front())) return false;
    std::size_t letters = 0;
    bool has_non_upper = false;
    for (char32_t cp : cps) {
      if (!is_letter(cp)) continue;
      ++letters;
      if (!is_uppercase_letter(cp)) has_non_upper = true;
    }
    // Two or more letters must include one that is not upper case, which refuses "ANN" but accepts
    // "McKay". A lone letter is treated as an initial and leaves full_word unset.
    if (letters >= 2) {
      if (!has_non_upper) return false;
      full_word = true;
    } else if (!is_initial(stripped)) {
      return false;
    }
    // The stripped form lets "Inc." match the entry "inc".
    if (contains(kNonNameWords, common::to_lower(stripped))) return false;
  }
  // False when the words were only initials, as in "J. R.".
  return full_word;
}

// The order matters: the person test returns its own verdict, so the role-phrase check at the end
// applies to other types only.
bool is_junk_entity_name(std::string_view entity_type, std::string_view name) {
  const std::string_view trimmed = common::trim(name);
  if (common::char_count(trimmed) < 2) return true;
  const std::string lowered = common::to_lower(trimmed);
  if (lowered == common::to_lower(common::trim(entity_type))) return true;
  if (contains(kPlaceholderWords, lowered)) return true;
  if (contains(kStopWords, lowered)) return true;
  if (common::ascii_lower(entity_type) == "person") return !is_plausible_person_name(trimmed);
  // Whole words in lower case only: "Engineer at Acme" is junk, while "Atlas" and "Time For Tea"
  // are not.
  for (auto word : common::split_white_space(trimmed))
    if (word == "for" || word == "at") return true;
  return false;
}

}  // namespace db::entity_validity

namespace db {

// The comparison with ?3 yields 1 for the profile row and 0 for others, so descending order puts
// the profile first; the id order then makes the choice among namesakes repeatable.
std::optional<std::string> find_person_entity_id(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare(
      "SELECT entity_id FROM entities WHERE LOWER(display_name) = LOWER(?1)          AND "
      "entity_type IN ('Person', ?2) ORDER BY (entity_id = ?3) DESC, entity_id ASC LIMIT 1");
  if (!stmt) return std::nullopt;
  if (!stmt->bind_all(common::trim(name), kProfileEntityType, kProfileEntityId)) return std::nullopt;
  auto row = stmt->step();
  // A failed step and an empty result both end here, so the caller cannot tell an error from an
  // unknown name.
  if (!row || !*row) return std::nullopt;
  auto id = stmt->text(0);
  if (!id) return std::nullopt;
  return std::move(id).value();
}

}  // namespace db
