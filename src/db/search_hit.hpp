// The search hit: one value per chunk found, built from the chunk row and
// the name of the step that found it, and carried as it is from the search
// to the tool that shows it. Its JSON record (`search_hit_json`) has, in
// order:
//   chunk_id, content, [source_file, title, document_type, [date_modified]],
//   created_at, search_type
// and then what the search added: vector_similarity (right after
// search_type for hits of the vector step, else after provenance),
// provenance, relevance_score.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace db {

struct SearchHit {
  std::string chunk_id;
  std::string content;
  // title and document_type are set exactly when source_file is.
  std::optional<std::string> source_file, title, document_type, date_modified;
  std::string created_at;
  std::string search_type;
  std::optional<double> vector_similarity;
  std::optional<std::string> provenance;
  std::optional<std::int64_t> relevance_score;
  // The chunk's row in `embeddings`, when the step read it.
  std::optional<std::int64_t> rowid;
};

common::Json search_hit_json(const SearchHit& hit);

// Never fails: a file whose metadata cannot be read only lacks date_modified
// (one stat of the file per call, following links).
SearchHit enrich_chunk_search_result(std::string_view chunk_id, std::string_view content,
                                     const std::optional<std::string>& source_file, std::string_view created_at,
                                     std::string_view search_type,
                                     std::optional<std::int64_t> rowid = std::nullopt);
// The same hit without date_modified, which `date_search_hits` adds: a
// search dates only the hits it keeps, and a caller showing a page of them
// only that page. `title` and `document_type`, when given, are those of
// `source_file`, worked out earlier.
SearchHit undated_search_hit(std::string_view chunk_id, std::string_view content,
                             const std::optional<std::string>& source_file, std::string_view created_at,
                             std::string_view search_type, std::optional<std::int64_t> rowid = std::nullopt,
                             const std::optional<std::string>& title = std::nullopt,
                             const std::optional<std::string>& document_type = std::nullopt);
// Sets date_modified on every hit with a source file that lacks one, as
// enrich_chunk_search_result does (one stat per distinct file).
void date_search_hits(std::span<SearchHit> hits);

// The file name of the path, or the whole path when it has none (or when
// the name is not valid UTF-8); the view is of `source_file`.
std::string search_hit_title(std::string_view source_file);
std::string_view search_hit_title_view(std::string_view source_file);
// "email", "resume", "transcript", "pdf", "spreadsheet", "rich_text", "text",
// "presentation", "document", "source_code" or "unknown".
std::string search_document_type(std::string_view source_file);

}  // namespace db
