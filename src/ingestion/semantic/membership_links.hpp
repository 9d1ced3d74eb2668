// Membership lines of a document: "<person> member of <Organisation>" where
// the graph already knows the one-word person, recorded as a "Project"
// entity and a VOLUNTEERS_WITH link. Existing rows are never changed.
#pragma once

#include <string>
#include <string_view>

#include "db/error.hpp"

namespace ingestion {

// Fails only when the database cannot be opened; a failing statement is
// skipped. Holds one connection for the whole text, no transaction.
db::DbResult<void> extract_kg_triples(const std::string& db_path, std::string_view text);

}  // namespace ingestion
