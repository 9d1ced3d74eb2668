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

// Two to four capitalised words per match, line by line; trusted most near
// the top of the text and on lines with a name cue.
std::vector<common::Json> extract_person_names(std::string_view text);

// Names ending in a company suffix, then names after "at" or "for".
std::vector<common::Json> extract_organizations(std::string_view text);

}  // namespace db
