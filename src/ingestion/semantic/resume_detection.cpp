/*
 * Decides whether a document is a résumé, finds its author and employers, and writes them to the
 * graph as entities and links. Finding and recording are separate steps: the first works on the
 * file name and the start of the text and takes no database path, the second takes the findings
 * and does the writing. A document counts by a word in its name or by its section headings, and
 * without an author nothing is recorded. The text helpers return views into the caller's text,
 * which must outlive them.
 */
#include "ingestion/semantic/resume_detection.hpp"

#include <utf8proc.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <set>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/crypto.hpp"
#include "db/entity_validity.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_suggestions.hpp"
#include "db/graph_triples.hpp"
#include "ingestion/semantic/patterns.hpp"

namespace ingestion::resume_detection {
namespace {

// Kept in lower case because headings are lower-cased before they are compared. The views point at
// literals, so a section can be returned or kept in a set after the heading's own string is gone.
constexpr std::array<std::string_view, 8> kSectionHeadings = {
    "experience", "education", "skills", "employment history", "work history",
    "objective", "professional summary", "certifications"};
// One of these must be a whole word of the file name before a person is read from it. Each also
// stands in the stop words below, so that it never becomes part of the name; a new trigger needs
// an entry in both lists.
constexpr std::array<std::string_view, 3> kTriggerWords = {"resume", "cv", "curriculum"};
constexpr std::array<std::string_view, 14> kStopWords = {"cv",    "v1",     "v2",     "v3",     "new",
                                                         "copy",  "vitae",  "final",  "draft",  "resume",
                                                         "update", "latest", "updated", "curriculum"};

// A résumé is a few pages: what the recognisers and the graph step look at
// is the start of the text, so a long page costs no more than a résumé.
constexpr std::size_t kResumeTextBytes = 256 * 1024;

constexpr double kPersonConfidence = 0.98;
constexpr double kOrganizationConfidence = 0.75;
constexpr std::size_t kMaxOrganizations = 5;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto item : list)
    if (item == word) return true;
  return false;
}

bool is_letter_or_digit(char32_t cp) { return common::is_alphabetic(cp) || common::is_number(cp); }

bool is_lowercase(char32_t cp) { return utf8proc_islower(static_cast<utf8proc_int32_t>(cp)) != 0; }

// The last component without its extension; the whole text when there is none.
std::string file_stem(std::string_view path) {
  // Only the last extension goes: "Jane.Doe.CV.pdf" gives "Jane.Doe.CV".
  std::string stem = std::filesystem::path(std::string(path)).stem().string();
  return stem.empty() ? std::string(path) : stem;
}

std::string file_name(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  return name.empty() ? std::string(path) : name;
}

// The pieces of the text between the characters `keep` rejects, non-empty.
template <class Keep>
std::vector<std::string> pieces(std::string_view text, Keep keep) {
  std::vector<std::string> out;
  std::u32string current;
  for (char32_t cp : common::decode_utf8(text)) {
    if (keep(cp)) {
      current.push_back(cp);
    } else if (!current.empty()) {
      out.push_back(common::encode_utf8(current));
      current.clear();
    }
  }
  // The last piece has no separator after it to push it out.
  if (!current.empty()) out.push_back(common::encode_utf8(current));
  return out;
}

// Everything after the first character is lowered, so "DOE" becomes "Doe" and "O'NEIL" becomes
// "O'neil".
std::string capitalised(std::string_view piece) {
  std::u32string cps = common::decode_utf8(piece);
  if (cps.empty()) return {};
  std::string first = common::to_upper(common::encode_utf8(cps.substr(0, 1)));
  return first + common::to_lower(common::encode_utf8(cps.substr(1)));
}

}  // namespace

// The match is exact in case, so callers lower-case the text first. Underscores and hyphens
// separate words: "cv" is found in "jane_cv_2024" but not in "cvs".
bool contains_word(std::string_view text, std::string_view word) {
  for (const std::string& piece : pieces(text, is_letter_or_digit))
    if (piece == word) return true;
  return false;
}

// Applying this twice changes nothing, since a cut text already fits the limit. The public
// functions below can therefore each call it without knowing whether their caller did.
std::string_view resume_window(std::string_view text) {
  if (text.size() <= kResumeTextBytes) return text;
  std::size_t end = kResumeTextBytes;
  // Never cut a UTF-8 sequence in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// The line feed is left out because the callers pass single lines.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The text of a line that stands as a heading: a Markdown heading's words,
// or a short line on its own (as headings come out of a PDF or a word
// processor: "EXPERIENCE", "Work History:", "**Skills**"). Nothing for list
// items, table rows, quotes and lines of prose.
std::optional<std::string> heading_text(std::string_view line) {
  line = common::trim(line);
  if (line.empty()) return std::nullopt;
  bool marked = false;
  if (line.front() == '#') {
    // One to six hashes and then a space are needed: "## Skills" passes, "#Skills" and a line of
    // bare hashes do not.
    std::size_t hashes = line.find_first_not_of('#');
    if (hashes == std::string_view::npos || hashes > 6 || !is_ascii_space(line[hashes])) return std::nullopt;
    line = common::trim(line.substr(hashes));
    marked = true;
  }
  if (!marked) {
    // The double asterisk is let through because it opens bold text, while a single one opens a
    // list item. A leading digit rules out numbered items and dates.
    const char first = line.front();
    if (first == '-' || first == '+' || first == '>' || first == '|' || first == '[' || first == '!' ||
        (first == '*' && !line.starts_with("**")) || std::isdigit(static_cast<unsigned char>(first)))
      return std::nullopt;
    // The limit is in bytes and counts any markup still on the line. Marked headings have no such
    // limit.
    if (line.size() > 40) return std::nullopt;
  }
  // Emphasis marks go wherever they stand, so "**Skills**" becomes "Skills". A line made only of
  // "=" ends up as an empty heading, which names no section.
  std::string words;
  for (char c : line) {
    if (c == '*' || c == '_' || c == '#' || c == '=') continue;
    words += c;
  }
  std::string_view kept = common::trim(words);
  while (!kept.empty() && (kept.back() == ':' || kept.back() == '.')) kept.remove_suffix(1);
  // A line of prose ends with a full stop.
  if (!marked && common::trim(words).ends_with(".")) return std::nullopt;
  // The result is a copy, as `kept` points into the local `words`. "Work History:" comes out as
  // "work history".
  return common::to_lower(common::trim(kept));
}

// Words that qualify a section heading of a résumé ("Work Experience",
// "Technical Skills"); any other word makes a heading about something else
// ("Developer experience", "Skills I want").
constexpr std::array<std::string_view, 16> kSectionQualifiers = {
    "work",     "professional", "technical", "relevant", "core",   "key",        "employment", "academic",
    "research", "teaching",     "industry",  "volunteer", "career", "additional", "other",      "and"};

// The section a heading names: one of the headings, alone or after at most
// two qualifying words.
std::optional<std::string_view> section_of(const std::string& heading) {
  for (auto section : kSectionHeadings) {
    if (!heading.ends_with(section)) continue;
    const std::string_view before = std::string_view(heading).substr(0, heading.size() - section.size());
    if (before.empty()) return section;
    // The section must start a word of its own: "inexperience" ends with "experience" but is no
    // such heading.
    if (!is_ascii_space(before.back())) continue;
    std::size_t words = 0;
    bool qualified = true;
    std::size_t at = 0;
    while (at < before.size()) {
      while (at < before.size() && is_ascii_space(before[at])) ++at;
      std::size_t end = at;
      while (end < before.size() && !is_ascii_space(before[end])) ++end;
      if (end > at) {
        ++words;
        // A lone "&" shrinks to nothing here and is not held against the heading, but it has
        // already been counted as a word. "Professional, academic experience" therefore has two
        // words and passes, while "Professional & academic experience" has three and does not.
        std::string_view word = before.substr(at, end - at);
        while (!word.empty() && (word.back() == ',' || word.back() == '&')) word.remove_suffix(1);
        if (!word.empty() && !one_of(kSectionQualifiers, word)) qualified = false;
      }
      at = end;
    }
    if (qualified && words <= 2) return section;
  }
  return std::nullopt;
}

// Where the document's own text begins: after a front matter block.
std::string_view after_front_matter(std::string_view text) {
  // Front matter counts only when its opening line is the very first of the text. If no closing
  // line follows, the whole text is returned and the dashes are treated as content.
  if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) return text;
  std::size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // The closing line may end the text without a line feed; `end + 1` would then lie past the
    // end, and substr would throw.
    if (common::trim(text.substr(at, end - at)) == "---") return text.substr(std::min(end + 1, text.size()));
    at = end + 1;
  }
  return text;
}

// How many lines of the start of a document are its header: a résumé names
// its author there.
constexpr std::size_t kHeaderLines = 8;

}  // namespace

std::size_t count_section_headings(std::string_view text) {
  text = after_front_matter(resume_window(text));
  // A set, so a section counts once however often it appears: "Experience" and "Work Experience"
  // both name "experience" and together give 1.
  std::set<std::string_view> found;
  bool in_code = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Moved on before the checks below, because their `continue` would otherwise read the same
    // line again without end.
    at = end + 1;
    const std::string_view trimmed = common::trim(line);
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      // Fenced code is skipped so that a "# skills" comment in a sample is not taken for a
      // heading. Either kind of fence ends a block, whichever opened it.
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    if (auto heading = heading_text(line))
      if (auto section = section_of(*heading)) found.insert(*section);
  }
  return found.size();
}

std::string_view header_lines(std::string_view text) {
  text = after_front_matter(resume_window(text));
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < text.size() && lines < kHeaderLines) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // Blank lines are not counted but stay in the returned view, so a widely spaced header still
    // gives its eight lines of text.
    if (!common::trim(text.substr(at, end - at)).empty()) ++lines;
    at = end + 1;
  }
  // After a last line without a line feed, `at` is one past the size.
  return text.substr(0, std::min(at, text.size()));
}

bool is_resume_like(std::string_view path, std::string_view text) {
  // Lower-casing also removes camel case boundaries: "JaneDoeResume" is a single word here and has
  // to qualify by its headings, while "Jane_Doe_Resume" passes by name.
  const std::string stem = common::to_lower(file_stem(path));
  if (contains_word(stem, "resume") || contains_word(stem, "cv") ||
      stem.find("curriculum vitae") != std::string::npos)
    return true;
  // Reached only when the name says nothing, so a file named as a résumé is accepted without
  // reading its text. One section is not enough, as many other documents have an "Education" or
  // "Skills" heading.
  return count_section_headings(text) >= 2;
}

std::vector<std::string> split_camel_case(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  char32_t previous = 0;
  for (char32_t cp : common::decode_utf8(text)) {
    // A break needs a lower-case letter right before the capital: "JaneDoeCV" gives "Jane", "Doe",
    // "CV", while "JANEDoe" stays whole. A digit before the capital makes no break either.
    if (!current.empty() && common::is_uppercase(cp) && is_lowercase(previous)) {
      out.push_back(common::encode_utf8(current));
      current.clear();
    }
    current.push_back(cp);
    previous = cp;
  }
  if (!current.empty()) out.push_back(common::encode_utf8(current));
  return out;
}

// "JaneDoe_Resume_2024.pdf" splits into Jane, Doe, Resume and 2024; the stop word and the number
// are dropped, leaving "Jane Doe". The result is a guess from the name alone, which find_author
// checks against the text.
std::optional<std::string> extract_person_from_filename(std::string_view path) {
  std::vector<std::string> words;
  for (const std::string& piece :
       pieces(file_stem(path), [](char32_t cp) { return is_letter_or_digit(cp) || cp == U'\''; }))
    for (std::string& word : split_camel_case(piece)) words.push_back(std::move(word));

  // All words are looked at before any is dropped, since the trigger may stand before or after the
  // name.
  bool triggered = false;
  for (const std::string& word : words)
    if (one_of(kTriggerWords, common::to_lower(word))) triggered = true;
  if (!triggered) return std::nullopt;

  std::vector<std::string> parts;
  for (const std::string& word : words) {
    if (one_of(kStopWords, common::to_lower(word))) continue;
    if (word.find_first_not_of("0123456789") == std::string::npos) continue;
    bool letters_only = true;
    for (char32_t cp : common::decode_utf8(word))
      if (!common::is_alphabetic(cp) && cp != U'\'') letters_only = false;
    if (!letters_only) continue;
    parts.push_back(capitalised(word));
  }
  // One word is too little for a full name, and more than four look like a title.
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  std::string name = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) name += " " + parts[i];
  return name;
}

}  // namespace ingestion::resume_detection

namespace ingestion {
namespace {

namespace rd = resume_detection;
using semantic_extraction::patterns::generate_entity_id;

// The first sure name is the author: the search stops there, and no other
// candidate is collected. A résumé names its author in its header, so the
// text's own names are sought only in its first lines.
std::optional<ResumeAuthor> find_author(const std::string& name_source, std::string_view text) {
  // The name from the file must also occur in the text, in any case but with the same single
  // spaces. "Jane Doe" is not confirmed by "Jane M. Doe", and the header is searched instead.
  if (auto from_name = rd::extract_person_from_filename(name_source)) {
    if (db::entity_validity::is_plausible_person_name(*from_name) &&
        common::to_lower(text).find(common::to_lower(*from_name)) != std::string::npos)
      return ResumeAuthor{std::move(*from_name), "filename"};
  }
  auto candidate = db::first_person_name(rd::header_lines(text), rd::kPersonConfidence);
  if (!candidate) return std::nullopt;
  auto name = candidate->find("name");
  if (name == candidate->end() || !name->is_string()) return std::nullopt;
  return ResumeAuthor{name->get<std::string>(), "header"};
}

// The id of a person or profile entity already carrying the name, if any.
std::optional<std::string> known_person(const std::string& db_path, const std::string& name) {
  // A database that cannot be opened gives the same answer as an unknown name, so the caller goes
  // on to store the person.
  auto conn = db::crypto::open_encrypted(db_path);
  if (!conn) return std::nullopt;
  return db::find_person_entity_id(*conn, name);
}

}  // namespace

std::optional<ResumeFindings> find_resume_entities(const std::string& file_path, std::string_view text) {
  // Cut once here, so that the author and organisation searches below are bounded too.
  text = rd::resume_window(text);
  ResumeFindings found;
  found.file_name = rd::file_name(file_path);
  if (!rd::is_resume_like(found.file_name, text)) return std::nullopt;
  std::optional<ResumeAuthor> author = find_author(found.file_name, text);
  if (!author) return std::nullopt;
  found.author = std::move(*author);

  std::set<std::string> taken;
  for (const common::Json& candidate : db::extract_organizations(text)) {
    auto confidence = candidate.find("confidence");
    auto org = candidate.find("name");
    // The types are checked before the values are read, because get throws on a value of another
    // type.
    if (confidence == candidate.end() || !confidence->is_number() ||
        confidence->get<double>() < rd::kOrganizationConfidence || org == candidate.end() || !org->is_string())
      continue;
    std::string org_name = org->get<std::string>();
    if (db::entity_validity::is_junk_entity_name("Organization", org_name) ||
        common::ascii_iequals(org_name, found.author.name))
      continue;
    // Rejected names never get this far, so they use up none of the five places. Names are
    // compared exactly, and a repeated one keeps the confidence of its first accepted find. The
    // set takes a copy, which leaves `org_name` free to be moved below.
    const bool is_new = taken.insert(org_name).second;
    if (!is_new || taken.size() > rd::kMaxOrganizations) continue;
    found.organizations.push_back({std::move(org_name), confidence->get<double>()});
  }
  return found;
}

void record_resume_entities(const std::string& db_path, const ResumeFindings& found) {
  std::string person_id;
  // A known person keeps the existing id, so the links join what the graph already holds instead
  // of starting a second entity.
  if (auto known = known_person(db_path, found.author.name)) {
    person_id = std::move(*known);
  } else {
    person_id = generate_entity_id(found.author.name, "Person");
    common::Json metadata = {{"source", "resume_ingestion"}, {"detected_via", found.author.detected_via}};
    if (auto stored = db::upsert_entity(db_path, person_id, "Person", found.author.name, metadata); !stored) {
      common::log_error("Failed to upsert resume-detected person {}: {}", person_id, stored.error());
      // Every link below starts from this person, so without the entity none is written.
      return;
    }
  }
  // The object is the bare file name without its folder, so files of the same name in different
  // folders share it. A failure here is logged and the organisations are still recorded.
  if (auto linked = db::add_relationship(db_path, person_id, "AUTHOR_OF", found.file_name, 0.9); !linked)
    common::log_error("Failed to link resume-detected person to file: {}", linked.error());

  for (const auto& [org_name, confidence] : found.organizations) {
    const std::string org_id = generate_entity_id(org_name, "Organization");
    if (auto stored = db::upsert_entity(db_path, org_id, "Organization", org_name,
                                        common::Json{{"source", "resume_ingestion"}});
        !stored) {
      common::log_error("Failed to upsert resume-detected organization {}: {}", org_id, stored.error());
      // Only this organisation is given up: its link would point at an entity that was not stored.
      continue;
    }
    if (auto linked = db::add_relationship(db_path, person_id, "WORKS_FOR", org_id, confidence); !linked)
      common::log_error("Failed to link {} WORKS_FOR {}: {}", person_id, org_id, linked.error());
  }
}

void auto_extract_resume_entities(const std::string& db_path, const std::string& file_path, std::string_view text) {
  if (auto found = find_resume_entities(file_path, text)) record_resume_entities(db_path, *found);
}

}  // namespace ingestion
