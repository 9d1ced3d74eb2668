// Entity suggestions from a document's indexed text: person names,
// organisations and skills found by heuristics tuned for résumés and
// profiles, each with a confidence and a line of evidence. Nothing is stored
// and nothing is compared with the entities that already exist.
//
// Candidate: {name, type ("Person" | "Organization" | "Skill"), confidence,
// evidence}. Result: {filename, candidates}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

inline constexpr double kDefaultSuggestionConfidence = 0.3;

// Joins the chunks of every file whose path contains `filename` (LIKE, ASCII
// case ignored) and extracts candidates of the asked types (all three when no
// list is given), keeping those at or above the minimum confidence.
DbResult<common::Json> suggest_entities(const std::string& db_path, std::string_view filename,
                                        std::optional<double> min_confidence,
                                        const std::optional<std::vector<std::string>>& types);

// Each extractor gives at most this many candidates, and quotes at most
// this many characters of the text as evidence: a long page with a name on
// every line must not turn into a candidate (and a copy of its line) each.
inline constexpr std::size_t kMaxCandidatesPerKind = 1000;
inline constexpr std::size_t kMaxEvidenceChars = 200;

// Two to four capitalised words per match, line by line; trusted most near
// the top of the text and on lines with a name cue.
std::vector<common::Json> extract_person_names(std::string_view text);

// The first candidate extract_person_names would give at or above
// `min_confidence`, found without collecting the others.
std::optional<common::Json> first_person_name(std::string_view text, double min_confidence);

// Names ending in a company suffix, then names after "at" or "for".
std::vector<common::Json> extract_organizations(std::string_view text);

}  // namespace db
