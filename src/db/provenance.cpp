/*
 * Keeps a source or derived label for files in document_provenance and applies it to file lists
 * and search hits. Rows are keyed by canonical_file_path, and lookups convert their path the same
 * way, since a raw path might not match. A file without a row counts as source. The functions that
 * label lists load the derived paths once and then test each entry in memory.
 */
#include "db/provenance.hpp"

#include "db/search_request.hpp"

#include "common/time_format.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/generated_document.hpp"

namespace db {
namespace {

constexpr const char* kSource = "source";
constexpr const char* kDerived = "derived";


}  // namespace

DbResult<std::string> set_document_provenance(const std::string& db_path, std::string_view file_path,
                                              const std::string& provenance, const std::string& set_by) {
  // Refused before the store is opened; the readers below compare with exactly these spellings.
  if (provenance != kSource && provenance != kDerived)
    return common::Err(DbError::query(std::string("provenance must be '") + kSource + "' or '" + kDerived +
                                      "', got '" + provenance + "'"));
  TRY_ASSIGN(Connection conn, connect(db_path));
  std::string key = canonical_file_path(file_path);
  if (auto r = conn.execute(
          "INSERT INTO document_provenance (source_file, provenance, set_by, set_at) VALUES (?1, ?2, "
          "?3, ?4) ON CONFLICT(source_file) DO UPDATE SET provenance = excluded.provenance, set_by = "
          "excluded.set_by, set_at = excluded.set_at",
          key, provenance, set_by, common::utc_millis_z_now());
      !r)
    return common::Err(query_error(r.error()));
  return key;
}

// False also covers a store that does not open and a query that fails, so it does not prove that
// the file is a source.
bool is_document_derived(const std::string& db_path, std::string_view file_path) {
  auto conn = crypto::open_encrypted(db_path);
  if (!conn) return false;
  auto stmt = conn->prepare_cached(
      "SELECT 1 FROM document_provenance WHERE source_file = ? AND provenance = 'derived'");
  if (!stmt || !stmt->bind(1, canonical_file_path(file_path))) return false;
  auto row = stmt->step();
  return row && *row;
}

DbResult<std::unordered_set<std::string>> derived_source_files(Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT source_file FROM document_provenance WHERE provenance = 'derived'");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::unordered_set<std::string> derived;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    // A path that cannot be read is skipped, and its file then counts as source.
    if (auto value = stmt->text(0)) derived.insert(std::move(*value));
  }
  return derived;
}

DbResult<void> annotate_file_provenance(Connection& conn, std::vector<common::Json>& files) {
  TRY_ASSIGN(auto derived, derived_source_files(conn));
  for (auto& file : files) {
    if (!file.is_object()) continue;
    const auto path_it = file.find("path");
    std::string path = path_it != file.end() && path_it->is_string() ? path_it->get<std::string>() : "";
    const bool is_derived = derived.count(canonical_file_path(path)) > 0;
    file["provenance"] = is_derived ? kDerived : kSource;
    // looks_generated judges by the path alone and is asked only when the file is not marked
    // derived; a known label needs no guess.
    file["likely_generated"] = is_derived ? false : looks_generated(path);
  }
  return {};
}

DbResult<std::vector<common::Json>> apply_provenance(Connection& conn, std::vector<common::Json> hits,
                                                     bool include_derived,
                                                     const std::optional<std::string>& provenance) {
  TRY_ASSIGN(auto derived, derived_source_files(conn));
  std::vector<common::Json> kept;
  kept.reserve(hits.size());
  for (common::Json& hit : hits) {
    std::string label = kSource;
    if (hit.is_object()) {
      auto it = hit.find("source_file");
      if (it != hit.end() && it->is_string() && derived.count(canonical_file_path(it->get_ref<const std::string&>())))
        label = kDerived;
    }
    // A given `provenance` decides alone: with "derived", derived hits stay even if
    // include_derived is false, and source hits go. Without it, source hits stay and derived ones
    // need include_derived. A value other than the two labels matches nothing and gives an empty
    // list.
    if (provenance ? label != *provenance : label != kSource && !include_derived) continue;
    // A hit that is not an object counts as source and is passed on without a label, as it has no
    // place for one.
    if (hit.is_object()) hit["provenance"] = label;
    kept.push_back(std::move(hit));
  }
  return kept;
}

}  // namespace db
