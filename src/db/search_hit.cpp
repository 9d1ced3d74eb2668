/*
 * Builds search hits from chunk rows, derives a title and document type from the path text, and
 * writes hits out as JSON. Only the modification date touches the file system, so it is kept
 * apart: a hit can be built undated and dated later in a batch, or dated at once. Title and type
 * both rest on the last component of the path.
 */
#include "db/search_hit.hpp"

#include <sys/stat.h>

#include <chrono>
#include <unordered_map>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/vault_files.hpp"

namespace db {
namespace {

// The last normal component of a path: separators and "." components are
// skipped; a path ending in "..", or made of the root or "." alone, has none.
std::optional<std::string_view> final_component(std::string_view path) {
  // "a/b/./" gives "b", because empty and "." pieces leave the last name in place. "a/.." gives
  // none, as ".." is kept as the last piece and refused after the loop.
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") last = piece;
    // After the last piece this moves past the end of the path, which ends the loop.
    pos = slash + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The text after the last dot of the file name; none when the name has no
// dot other than a leading one, or when there is no file name.
std::optional<std::string_view> extension(std::string_view path) {
  auto name = final_component(path);
  if (!name) return std::nullopt;
  // "a.tar.gz" gives "gz", ".profile" gives none, and "a." gives an empty extension rather than
  // none.
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Any failure of stat, such as a missing file, gives no date. A relative path is resolved against
// the process's working directory.
std::optional<std::string> modification_date(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return common::local_offset(common::TimePoint(since));
}

}  // namespace

std::string_view search_hit_title_view(std::string_view source_file) {
  auto name = final_component(source_file);
  if (name && common::is_valid_utf8(*name)) return *name;
  return source_file;
}

std::string search_hit_title(std::string_view source_file) { return std::string(search_hit_title_view(source_file)); }

std::string search_document_type(std::string_view source_file) {
  // Words in the title win over the extension, in this order: "Resume.pdf" is "resume", and
  // "email_parser.cpp" is "email", so the match count does not drop it as source code. Where the
  // title falls back to the whole path, directory names are searched too.
  std::string title = common::to_lower(search_hit_title(source_file));
  if (title.find("email") != std::string::npos) return "email";
  if (title.find("resume") != std::string::npos) return "resume";
  if (title.find("transcript") != std::string::npos) return "transcript";
  // A path without an extension gets an empty one, which matches none of the cases below and
  // leaves the choice to the source-code test.
  std::string ext = common::to_lower(extension(source_file).value_or(""));
  if (ext == "pdf") return "pdf";
  if (ext == "csv" || ext == "xlsx") return "spreadsheet";
  if (ext == "rtf") return "rich_text";
  if (ext == "txt" || ext == "md") return "text";
  if (ext == "pptx") return "presentation";
  if (ext == "docx") return "document";
  return is_source_code_file(source_file) ? "source_code" : "unknown";
}

SearchHit enrich_chunk_search_result(std::string_view chunk_id, std::string_view content,
                                     const std::optional<std::string>& source_file, std::string_view created_at,
                                     std::string_view search_type,
                                     std::optional<std::int64_t> rowid) {
  SearchHit hit = undated_search_hit(chunk_id, content, source_file, created_at, search_type, rowid);
  if (source_file) hit.date_modified = modification_date(*source_file);
  return hit;
}

SearchHit undated_search_hit(std::string_view chunk_id, std::string_view content,
                             const std::optional<std::string>& source_file, std::string_view created_at,
                             std::string_view search_type, std::optional<std::int64_t> rowid,
                             const std::optional<std::string>& title,
                             const std::optional<std::string>& document_type) {
  SearchHit hit;
  hit.chunk_id = chunk_id;
  hit.content = content;
  // Without a source file, a title or type passed in is ignored, which keeps the three fields set
  // or unset together.
  if (source_file) {
    hit.source_file = *source_file;
    hit.title = title ? *title : search_hit_title(*source_file);
    hit.document_type = document_type ? *document_type : search_document_type(*source_file);
  }
  hit.created_at = created_at;
  hit.search_type = search_type;
  hit.rowid = rowid;
  return hit;
}

void date_search_hits(std::span<SearchHit> hits) {
  // The keys are views into the hits' own paths. They stay valid because the loop changes only
  // date_modified and neither moves the hits nor edits their paths.
  std::unordered_map<std::string_view, std::optional<std::string>> dates;
  for (SearchHit& hit : hits) {
    if (!hit.source_file || hit.date_modified) continue;
    auto [at, added] = dates.try_emplace(*hit.source_file);
    // A failed stat is remembered as an empty date, so three hits of one missing file still cost
    // one call.
    if (added) at->second = modification_date(*hit.source_file);
    hit.date_modified = at->second;
  }
}

common::Json search_hit_json(const SearchHit& hit) {
  // Unset optional fields are left out rather than written as null, and the row id is not written
  // at all.
  common::Json out = common::Json::object();
  out["chunk_id"] = hit.chunk_id;
  out["content"] = hit.content;
  if (hit.source_file) out["source_file"] = *hit.source_file;
  if (hit.title) out["title"] = *hit.title;
  if (hit.document_type) out["document_type"] = *hit.document_type;
  if (hit.date_modified) out["date_modified"] = *hit.date_modified;
  out["created_at"] = hit.created_at;
  out["search_type"] = hit.search_type;
  // The vector step writes its similarity as it builds the hit; the ranking
  // adds it to the others later.
  const bool from_vector_step = hit.search_type == "vector_similarity";
  if (from_vector_step && hit.vector_similarity) out["vector_similarity"] = *hit.vector_similarity;
  if (hit.provenance) out["provenance"] = *hit.provenance;
  if (!from_vector_step && hit.vector_similarity) out["vector_similarity"] = *hit.vector_similarity;
  if (hit.relevance_score) out["relevance_score"] = *hit.relevance_score;
  return out;
}

}  // namespace db
