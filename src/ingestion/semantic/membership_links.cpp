#include "ingestion/semantic/membership_links.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/crypto.hpp"
#include "db/entity_validity.hpp"

namespace ingestion {
namespace {

constexpr const char* kInsertProject =
    "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, (SELECT "
    "COALESCE(MAX(rowid), 0) + 1 FROM entities), 'Project', ?)";
constexpr const char* kInsertMembership =
    "INSERT OR IGNORE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
    "VALUES (?, ?, 'VOLUNTEERS_WITH', ?, 0.85)";

std::string without_quotes_and_stops(std::string_view word) {
  std::string out;
  for (char c : word)
    if (c != ',' && c != '.' && c != '"' && c != '\'') out += c;
  return out;
}

bool is_organisation_name(const std::string& name) {
  std::u32string cps = common::decode_utf8(name);
  if (cps.empty() || !common::is_uppercase(cps.front()) || !common::is_alphabetic(cps.front())) return false;
  for (char32_t cp : cps)
    if (!common::is_alphabetic(cp) && !common::is_number(cp) && cp != U'-' && cp != U'_') return false;
  return !db::entity_validity::is_junk_entity_name("Project", name);
}

// The lines of the text, a carriage return before a line feed removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

namespace {

// Whether "member" is in the line in any case, ASCII: no other letter
// lowercases to one of its letters, so a line without it has no word that
// is "member" once lowercased, and need not be split into words.
bool may_name_a_membership(std::string_view line) {
  constexpr std::string_view kWord = "member";
  // Only an "m" in either case ('M' and 'm' alone give 'm' with the case
  // bit set) is worth comparing at: a comparison at every byte was a few
  // percent of the preparing threads' time.
  for (std::size_t at = 0; at + kWord.size() <= line.size(); ++at)
    if ((line[at] | 0x20) == 'm' && common::ascii_iequals(line.substr(at, kWord.size()), kWord)) return true;
  return false;
}

}  // namespace

std::vector<MembershipLine> find_membership_lines(std::string_view text) {
  std::vector<MembershipLine> found;
  for (std::string_view raw_line : lines_of(text)) {
    std::string_view line = common::trim(raw_line);
    if (line.empty() || !may_name_a_membership(line)) continue;
    std::vector<std::string_view> words = common::split_white_space(line);
    if (words.size() < 4) continue;
    for (std::size_t first = 0; first + 3 < words.size(); ++first) {
      if (common::to_lower(words[first + 1]) != "member" || common::to_lower(words[first + 2]) != "of") continue;
      std::string organisation = without_quotes_and_stops(words[first + 3]);
      if (!is_organisation_name(organisation)) continue;
      found.push_back({without_quotes_and_stops(words[first]), std::move(organisation)});
    }
  }
  return found;
}

db::DbResult<void> record_membership_lines(const std::string& db_path, const std::vector<MembershipLine>& lines) {
  auto conn = db::crypto::open_encrypted(db_path);
  if (!conn) return common::Err(db::connection_error(conn.error()));
  for (const MembershipLine& line : lines) {
    std::optional<std::string> person = db::find_person_entity_id(*conn, line.person);
    if (!person) continue;
    // Each insert stands alone: one that fails leaves the rest of the text to go on.
    (void)conn->execute(kInsertProject, line.organisation, line.organisation);
    (void)conn->execute(kInsertMembership, fmt::format("{}_member_of_{}", *person, line.organisation), *person,
                        line.organisation);
  }
  return {};
}

db::DbResult<void> extract_kg_triples(const std::string& db_path, std::string_view text) {
  return record_membership_lines(db_path, find_membership_lines(text));
}

}  // namespace ingestion
