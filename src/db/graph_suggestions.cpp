/* The extractors' patterns run on RE2, which knows only ASCII \b and \s.
 * The patterns need a Unicode word boundary and Unicode white space, so:
 *  - \s is written out as a class of every Unicode White_Space character;
 *  - \b runs on a copy of the text of the same byte length in which every
 *    non-ASCII word character is replaced by "_" bytes (and bytes that are
 *    not UTF-8 by \x01): ASCII \b on the copy is then the Unicode \b of the
 *    original, and since "_" and \x01 fall in none of the patterns' ASCII
 *    classes, nothing else about the matches changes. Match offsets in the
 *    copy are offsets in the original. */
#include "db/graph_suggestions.hpp"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <type_traits>

#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/crypto.hpp"
#include "db/entity_validity.hpp"

namespace db {
namespace {

#define RA_UNICODE_SPACE "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

const RE2& person_pattern() {
  static const RE2 re("\\b([A-Z][a-z]+(?:" RA_UNICODE_SPACE "+[A-Z][a-z]+){1,3})\\b");
  return re;
}
const RE2& company_suffix_pattern() {
  static const RE2 re(
      "\\b([A-Z][A-Za-z \\t&]+(?:Inc\\.?|Corp\\.?|LLC|Ltd\\.?|Limited|Corporation|Company))\\b");
  return re;
}
const RE2& at_for_pattern() {
  static const RE2 re("(?:at|for)[ \\t]+([A-Z][A-Za-z \\t&]+)");
  return re;
}
const RE2& technical_word_pattern() {
  static const RE2 re("\\b([A-Z][A-Za-z0-9+#/\\-]{2,})\\b");
  return re;
}

#undef RA_UNICODE_SPACE

constexpr std::array<std::string_view, 27> kSkillTerms = {
    "AI/ML", "Machine Learning", "Artificial Intelligence", "IoT", "Internet of Things",
    "Product Management", "Program Management", "Leadership", "Team Leadership", "Strategy",
    "Strategic Planning", "Cloud Computing", "AWS", "Azure", "GCP", "Data Science", "Analytics",
    "Agile", "Scrum", "Python", "Java", "JavaScript", "Rust", "SQL", "NoSQL", "DevOps", "CI/CD"};
constexpr std::array<std::string_view, 4> kSkillHeadings = {"skills", "expertise", "core competencies",
                                                            "technical skills"};
constexpr std::array<std::string_view, 6> kNameCues = {"name:", "about", "contact", "author", "by", "from:"};

// The copy on which ASCII \b behaves as the Unicode word boundary (above).
std::string boundary_view(std::string_view text) {
  std::string view(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      continue;
    }
    // One code point: the decoder of a single character tells its length.
    std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (pos + len > text.size()) len = 1;
    const std::u32string cps = common::decode_utf8(text.substr(pos, len));
    const bool valid = cps.size() == 1 && common::encode_utf8(cps) == text.substr(pos, len);
    if (!valid) {
      view[pos] = '\x01';
      ++pos;
      continue;
    }
    if (common::is_word_char(cps[0])) view.replace(pos, len, len, '_');
    pos += len;
  }
  return view;
}

// Calls `on_match(group_begin, group_length)` for each match of `re` over
// `text`, left to right, without overlaps (byte offsets into `text`); an
// `on_match` that answers false ends the search.
template <class OnMatch>
void for_each_match(const RE2& re, std::string_view text, OnMatch&& on_match) {
  const std::string view = boundary_view(text);
  const re2::StringPiece subject(view);
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= view.size() && re.Match(subject, pos, view.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t match_end = static_cast<std::size_t>(groups[0].data() - view.data()) + groups[0].size();
    const auto begin = static_cast<std::size_t>(groups[1].data() - view.data());
    if constexpr (std::is_same_v<decltype(on_match(begin, groups[1].size())), bool>) {
      if (!on_match(begin, groups[1].size())) return;
    } else {
      on_match(begin, groups[1].size());
    }
    pos = match_end > pos ? match_end : pos + 1;
  }
}

common::Json candidate(std::string name, const char* type, double confidence, std::string evidence) {
  common::Json c = common::Json::object();
  c["name"] = std::move(name);
  c["type"] = type;
  c["confidence"] = confidence;
  c["evidence"] = std::move(evidence);
  return c;
}

// The evidence quotes the text up to the cap.
std::string evidence_text(std::string_view text) {
  const std::string_view kept = common::first_chars(text, kMaxEvidenceChars);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "...";
}

bool contains_any(std::string_view haystack, const auto& needles) {
  for (std::string_view needle : needles)
    if (haystack.find(needle) != std::string_view::npos) return true;
  return false;
}

std::vector<common::Json> extract_skills(std::string_view text) {
  std::vector<common::Json> out;
  const std::string lowered = common::to_lower(text);
  const bool has_section = contains_any(lowered, kSkillHeadings);
  for (std::string_view term : kSkillTerms) {
    if (lowered.find(common::to_lower(term)) == std::string::npos) continue;
    if (has_section)
      out.push_back(candidate(std::string(term), "Skill", 0.85,
                              "Found in skills section: '" + std::string(term) + "'"));
    else
      out.push_back(candidate(std::string(term), "Skill", 0.6, "Found in document: '" + std::string(term) + "'"));
  }
  if (!has_section) return out;
  for_each_match(technical_word_pattern(), text, [&](std::size_t begin, std::size_t size) {
    const std::string word(text.substr(begin, size));
    if (word.size() < 3) return true;
    for (std::string_view term : kSkillTerms)
      if (word == term) return true;
    out.push_back(candidate(word, "Skill", 0.72, "Found technical term near skills section: '" + evidence_text(word) + "'"));
    return out.size() < kMaxCandidatesPerKind;
  });
  return out;
}

}  // namespace

namespace {

// Calls `take(candidate)` for each person-name candidate in text order until
// it returns false. The line's evidence is made once, for its first name.
template <class Take>
void for_each_person_name(std::string_view text, Take&& take) {
  std::size_t line_idx = 0, start = 0;
  bool more = true;
  while (more && start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);

    const bool cue = contains_any(common::to_lower(line), kNameCues);
    const double position_confidence = line_idx < 5 ? 0.98 : line_idx < 20 ? 0.85 : 0.65;
    std::optional<std::string> evidence;
    for_each_match(person_pattern(), line, [&](std::size_t begin, std::size_t size) {
      const std::string name(line.substr(begin, size));
      if (common::split_white_space(name).size() < 2 || name.size() < 5 ||
          !entity_validity::is_plausible_person_name(name))
        return true;
      if (!evidence)
        evidence = (cue ? "Found in header: '" : "Found near document start: '") + evidence_text(common::trim(line)) + "'";
      more = take(candidate(name, "Person", cue ? 0.98 : position_confidence, *evidence));
      return more;
    });
    start = next;
    ++line_idx;
  }
}

}  // namespace

std::vector<common::Json> extract_person_names(std::string_view text) {
  std::vector<common::Json> out;
  for_each_person_name(text, [&](common::Json c) {
    out.push_back(std::move(c));
    return out.size() < kMaxCandidatesPerKind;
  });
  return out;
}

std::optional<common::Json> first_person_name(std::string_view text, double min_confidence) {
  std::optional<common::Json> found;
  for_each_person_name(text, [&](common::Json c) {
    if (c["confidence"].get<double>() < min_confidence) return true;
    found = std::move(c);
    return false;
  });
  return found;
}

std::vector<common::Json> extract_organizations(std::string_view text) {
  std::vector<common::Json> out;
  for_each_match(company_suffix_pattern(), text, [&](std::size_t begin, std::size_t size) {
    const std::string name(common::trim(text.substr(begin, size)));
    if (name.size() >= 4)
      out.push_back(candidate(name, "Organization", 0.9, "Found with company suffix: '" + evidence_text(name) + "'"));
    return out.size() < kMaxCandidatesPerKind;
  });
  std::size_t after_for = 0;
  for_each_match(at_for_pattern(), text, [&](std::size_t begin, std::size_t size) {
    const std::string name(common::trim(text.substr(begin, size)));
    if (name.size() >= 4 && common::split_white_space(name).size() <= 4) {
      out.push_back(candidate(name, "Organization", 0.75, "Found in experience section: 'at " + evidence_text(name) + "'"));
      ++after_for;
    }
    return after_for < kMaxCandidatesPerKind;
  });
  return out;
}

DbResult<common::Json> suggest_entities(const std::string& db_path, std::string_view filename,
                                        std::optional<double> min_confidence,
                                        const std::optional<std::vector<std::string>>& types) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT content FROM embeddings WHERE source_file LIKE ? ORDER BY rowid ASC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, "%" + std::string(filename) + "%"); !b) return common::Err(query_error(b.error()));
  std::string text;
  bool any = false;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto content = stmt->text(0);
    if (!content) continue;
    if (any) text += '\n';
    text += *content;
    any = true;
  }

  // No candidates from a file that is not there would read as a file that
  // names no one.
  if (!any)
    return common::Err(DbError::query("No indexed file matches '" + std::string(filename) +
                                      "'; list_ingested_files shows the indexed files"));
  common::Json result = common::Json::object();
  result["filename"] = std::string(filename);
  common::Json candidates = common::Json::array();
  {
    auto wanted = [&](const char* type) {
      if (!types) return true;
      for (const auto& t : *types)
        if (t == type) return true;
      return false;
    };
    std::vector<common::Json> found;
    auto take = [&](std::vector<common::Json> more) {
      for (auto& c : more) found.push_back(std::move(c));
    };
    if (wanted("Person")) take(extract_person_names(text));
    if (wanted("Organization")) take(extract_organizations(text));
    if (wanted("Skill")) take(extract_skills(text));
    const double minimum = min_confidence.value_or(kDefaultSuggestionConfidence);
    for (auto& c : found) {
      const double confidence = c["confidence"].is_number() ? c["confidence"].get<double>() : 0.0;
      if (confidence >= minimum) candidates.push_back(std::move(c));
    }
  }
  result["candidates"] = std::move(candidates);
  return result;
}

}  // namespace db
