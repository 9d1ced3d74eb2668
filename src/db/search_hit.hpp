// The search hit: one ordered JSON object per chunk found, built from the
// chunk row and the name of the step that found it. Keys, in order:
//   chunk_id, content, [source_file, title, document_type, [date_modified]],
//   created_at, search_type
// and later, added by the search: vector_similarity (right here for hits of
// the vector step, else after provenance), provenance, relevance_score.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace db {

// Never fails: a file whose metadata cannot be read only lacks date_modified
// (one stat of the file per call, following links).
common::Json enrich_chunk_search_result(std::string_view chunk_id, std::string_view content,
                                        const std::optional<std::string>& source_file,
                                        std::string_view created_at, std::string_view search_type);

// The file name of the path, or the whole path when it has none.
std::string search_hit_title(std::string_view source_file);
// "email", "resume", "transcript", "pdf", "spreadsheet", "rich_text", "text",
// "presentation", "document", "source_code" or "unknown".
std::string search_document_type(std::string_view source_file);

}  // namespace db
