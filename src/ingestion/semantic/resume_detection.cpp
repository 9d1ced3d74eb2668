#include "ingestion/semantic/resume_detection.hpp"

#include <utf8proc.h>

#include <array>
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

constexpr std::array<std::string_view, 8> kSectionHeadings = {
    "experience", "education", "skills", "employment history", "work history",
    "objective", "professional summary", "certifications"};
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
  if (!current.empty()) out.push_back(common::encode_utf8(current));
  return out;
}

std::string capitalised(std::string_view piece) {
  std::u32string cps = common::decode_utf8(piece);
  if (cps.empty()) return {};
  std::string first = common::to_upper(common::encode_utf8(cps.substr(0, 1)));
  return first + common::to_lower(common::encode_utf8(cps.substr(1)));
}

}  // namespace

bool contains_word(std::string_view text, std::string_view word) {
  for (const std::string& piece : pieces(text, is_letter_or_digit))
    if (piece == word) return true;
  return false;
}

std::string_view resume_window(std::string_view text) {
  if (text.size() <= kResumeTextBytes) return text;
  std::size_t end = kResumeTextBytes;
  // Never cut a UTF-8 sequence in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_resume_like(std::string_view path, std::string_view text) {
  text = resume_window(text);
  const std::string stem = common::to_lower(file_stem(path));
  if (contains_word(stem, "resume") || contains_word(stem, "cv") ||
      stem.find("curriculum vitae") != std::string::npos)
    return true;
  const std::string lowered = common::to_lower(text);
  std::size_t headings = 0;
  for (auto heading : kSectionHeadings)
    if (lowered.find(heading) != std::string::npos) ++headings;
  return headings >= 2;
}

std::vector<std::string> split_camel_case(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  char32_t previous = 0;
  for (char32_t cp : common::decode_utf8(text)) {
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

std::optional<std::string> extract_person_from_filename(std::string_view path) {
  std::vector<std::string> words;
  for (const std::string& piece :
       pieces(file_stem(path), [](char32_t cp) { return is_letter_or_digit(cp) || cp == U'\''; }))
    for (std::string& word : split_camel_case(piece)) words.push_back(std::move(word));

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

struct Author {
  std::string name;
  std::string detected_via;
};

// The first sure name is the author: the search stops there, and no other
// candidate is collected.
std::optional<Author> find_author(const std::string& name_source, std::string_view text) {
  if (auto from_name = rd::extract_person_from_filename(name_source)) {
    if (db::entity_validity::is_plausible_person_name(*from_name) &&
        common::to_lower(text).find(common::to_lower(*from_name)) != std::string::npos)
      return Author{std::move(*from_name), "filename"};
  }
  auto candidate = db::first_person_name(text, rd::kPersonConfidence);
  if (!candidate) return std::nullopt;
  auto name = candidate->find("name");
  if (name == candidate->end() || !name->is_string()) return std::nullopt;
  return Author{name->get<std::string>(), "header"};
}

// The id of a person or profile entity already carrying the name, if any.
std::optional<std::string> known_person(const std::string& db_path, const std::string& name) {
  auto conn = db::crypto::open_encrypted(db_path);
  if (!conn) return std::nullopt;
  return db::find_person_entity_id(*conn, name);
}

}  // namespace

void auto_extract_resume_entities(const std::string& db_path, const std::string& file_path, std::string_view text) {
  text = rd::resume_window(text);
  const std::string name = rd::file_name(file_path);
  if (!rd::is_resume_like(name, text)) return;
  std::optional<Author> author = find_author(name, text);
  if (!author) return;

  std::string person_id;
  if (auto known = known_person(db_path, author->name)) {
    person_id = std::move(*known);
  } else {
    person_id = generate_entity_id(author->name, "Person");
    common::Json metadata = {{"source", "resume_ingestion"}, {"detected_via", author->detected_via}};
    if (auto stored = db::upsert_entity(db_path, person_id, "Person", author->name, metadata); !stored) {
      common::log_error("Failed to upsert resume-detected person {}: {}", person_id, stored.error());
      return;
    }
  }
  if (auto linked = db::add_relationship(db_path, person_id, "AUTHOR_OF", name, 0.9); !linked)
    common::log_error("Failed to link resume-detected person to file: {}", linked.error());

  std::set<std::string> taken;
  for (const common::Json& candidate : db::extract_organizations(text)) {
    auto confidence = candidate.find("confidence");
    auto org = candidate.find("name");
    if (confidence == candidate.end() || !confidence->is_number() ||
        confidence->get<double>() < rd::kOrganizationConfidence || org == candidate.end() || !org->is_string())
      continue;
    const std::string org_name = org->get<std::string>();
    if (db::entity_validity::is_junk_entity_name("Organization", org_name) ||
        common::ascii_iequals(org_name, author->name))
      continue;
    const bool is_new = taken.insert(org_name).second;
    if (!is_new || taken.size() > rd::kMaxOrganizations) continue;
    const std::string org_id = generate_entity_id(org_name, "Organization");
    if (auto stored = db::upsert_entity(db_path, org_id, "Organization", org_name,
                                        common::Json{{"source", "resume_ingestion"}});
        !stored) {
      common::log_error("Failed to upsert resume-detected organization {}: {}", org_id, stored.error());
      continue;
    }
    if (auto linked = db::add_relationship(db_path, person_id, "WORKS_FOR", org_id, confidence->get<double>());
        !linked)
      common::log_error("Failed to link {} WORKS_FOR {}: {}", person_id, org_id, linked.error());
  }
}

}  // namespace ingestion
