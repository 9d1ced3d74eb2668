// Membership lines of a document: "<person> member of <Organisation>" where
// the graph already knows the one-word person, recorded as a "Project"
// entity and a VOLUNTEERS_WITH link. Existing rows are never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"

namespace ingestion {

// A "<person> member of <Organisation>" line's two names, as written (quotes
// and stops dropped), the organisation already checked to be a name.
struct MembershipLine {
  std::string person;
  std::string organisation;
};

// The membership lines of a text, in order. Reads nothing but the text, so
// it runs while the file is prepared, away from the writer.
std::vector<MembershipLine> find_membership_lines(std::string_view text);

// Records the lines whose person the graph knows. Fails only when the
// database cannot be opened; a failing statement is skipped. Holds one
// connection for all of them, no transaction.
db::DbResult<void> record_membership_lines(const std::string& db_path, const std::vector<MembershipLine>& lines);

// Both, one after the other.
db::DbResult<void> extract_kg_triples(const std::string& db_path, std::string_view text);

}  // namespace ingestion
