// Checking a document against the facts it cites: loads each cited fact
// once, hides from the checker the facts of domains the caller may not see
// (status "inaccessible", no content), runs the claim checker and adds the
// `derived` flag, with a warning first when the document is not marked
// derived (search would take it for source material). Reads only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts {

// `restriction` absent: every domain visible; "*" in it: every domain; an
// empty list hides every cited fact.
DbResult<common::Json> verify_document(const std::string& db_path, const std::string& text, bool derived,
                                       const std::optional<std::vector<std::string>>& restriction);

// Right after a write: absent when the file is not marked derived and its
// text holds no citation comment (no fact is loaded then).
DbResult<std::optional<common::Json>> verify_generated(const std::string& db_path, const std::string& file_path,
                                                       const std::string& text,
                                                       const std::optional<std::vector<std::string>>& restriction);

}  // namespace db::facts
