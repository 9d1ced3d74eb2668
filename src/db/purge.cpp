/*
 * Removes what the index holds about files, singly, in batches, by folder or for a list of
 * vanished paths. The public functions lead to purge_file_records_conn, which finds the stored
 * spellings of one path and deletes the rows of each; the callers differ in whose connection it
 * runs on and where transactions begin and end. Folder purges first list the recorded paths by a
 * text range and then purge them one by one. Deleting a document adds its provenance, posting
 * links and, on request, the file itself.
 */
#include "db/purge.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <fmt/format.h>

#include "common/time_format.hpp"
#include "db/canonical_path.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/graph_merge.hpp"
#include "db/postings/links.hpp"

namespace db {
namespace {

bool starts_with_drive_letter(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// Appends to `out` the spellings of one path found in one column. With canonical "c:/docs/a.md"
// and upper "C:/docs/a.md", a stored "C:\docs\a.md" matches ?2 once its backslashes are replaced.
// The plain equality also catches a canonical text that itself contains "\". `table` and `column`
// are formatted into the SQL, so they must be fixed names; only the paths are bound.
DbResult<void> collect_variants(Connection& conn, const char* table, const char* column,
                                const std::string& canonical, const std::string& upper,
                                std::vector<std::string>& out) {
  const std::string col(column);
  auto stmt = conn.prepare(fmt::format(
      "SELECT DISTINCT {0} FROM {1} WHERE {0} IS NOT NULL AND ({0} = ?1 OR REPLACE({0}, '\\', '/') = ?1 "
      "OR REPLACE({0}, '\\', '/') = ?2)",
      col, table));
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind_all(canonical, upper); !b) return common::Err(query_error(b.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    if (auto value = stmt->text(0)) out.push_back(std::move(*value));
  }
  return {};
}

}  // namespace

DbResult<void> purge_file_records_conn(Connection& conn, std::string_view file_path) {
  const std::string canonical = canonical_file_path(file_path);
  std::string upper = canonical;
  if (starts_with_drive_letter(upper) && upper[0] >= 'a' && upper[0] <= 'z')
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');

  std::vector<std::string> variants;
  TRY(collect_variants(conn, "embeddings", "source_file", canonical, upper, variants));
  TRY(collect_variants(conn, "file_cache", "file_path", canonical, upper, variants));
  // Both tables usually know the same spelling, and std::unique drops only adjacent duplicates,
  // hence the sort.
  std::sort(variants.begin(), variants.end());
  variants.erase(std::unique(variants.begin(), variants.end()), variants.end());
  // With no chunks and no cache entry, the canonical path still goes through the loop, so that its
  // spreadsheet tables, triples and entity are removed.
  if (variants.empty()) variants.push_back(canonical);

  for (const auto& variant : variants) {
    // Rows are deleted by the stored spelling, but the entity id is built from the canonical one.
    const std::string entity_id = "file:" + canonical_file_path(variant);
    if (auto r = conn.execute("DELETE FROM embeddings WHERE source_file = ?", variant); !r)
      return common::Err(query_error(r.error()));
    if (auto r = conn.execute("DELETE FROM file_cache WHERE file_path = ?", variant); !r)
      return common::Err(query_error(r.error()));
    if (auto r = conn.execute("DELETE FROM structured_tables WHERE source_file = ?", variant); !r)
      return common::Err(query_error(r.error()));
    if (auto r = conn.execute("DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", entity_id); !r)
      return common::Err(query_error(r.error()));
    // The type condition leaves an entity of another type under the same id in place.
    if (auto r = conn.execute("DELETE FROM entities WHERE entity_id = ? AND entity_type = 'Data_Source'", entity_id);
        !r)
      return common::Err(query_error(r.error()));
  }
  return purge_mirror_concept_entity(conn, canonical);
}

DbResult<std::vector<std::string>> list_recorded_file_paths(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(
      "SELECT source_file FROM embeddings WHERE source_file IS NOT NULL UNION "
      "SELECT file_path FROM file_cache WHERE file_path IS NOT NULL UNION "
      "SELECT source_file FROM structured_tables WHERE source_file IS NOT NULL");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::vector<std::string> paths;
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    if (auto path = stmt->as_text(0)) paths.push_back(std::move(*path));
  }
  return paths;
}

DbResult<void> purge_file_records(const std::string& db_path, std::string_view file_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return purge_file_records_conn(conn, file_path);
}

DbResult<std::size_t> purge_files_batch(const std::string& db_path, const std::vector<std::string>& file_paths) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  for (const auto& path : file_paths) TRY(purge_file_records_conn(conn, path));
  // Counts the paths asked for, including repeated ones and ones that had no records.
  return file_paths.size();
}

namespace {

DbResult<std::vector<std::string>> list_recorded_paths_under_conn(Connection& conn, std::string_view folder) {
  std::string exact = canonical_file_path(folder);
  while (!exact.empty() && exact.back() == '/') exact.pop_back();
  std::vector<std::string> paths;
  // The folder "/" ends up empty here. Without this return its range would run from "/" to "0" and
  // take in every absolute path.
  if (exact.empty()) return paths;
  // Below the folder is a byte range: from "<folder>/" up to "<folder>0"
  // ('0' follows '/'), so no pattern character in a name can widen it.
  const std::string below_from = exact + '/';
  // For "/a/b" the range is "/a/b/" up to "/a/b0": "/a/b/c.md" lies inside, "/a/b-old.md" sorts
  // before it ('-' is below '/') and "/a/bc.md" after it.
  const std::string below_to = exact + '0';
  auto stmt = conn.prepare(
      "SELECT source_file FROM embeddings WHERE source_file = ?1 OR (source_file >= ?2 AND source_file < ?3) UNION "
      "SELECT file_path FROM file_cache WHERE file_path = ?1 OR (file_path >= ?2 AND file_path < ?3) UNION "
      "SELECT source_file FROM structured_tables WHERE source_file = ?1 OR (source_file >= ?2 AND source_file < ?3)");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind_all(exact, below_from, below_to); !b) return common::Err(query_error(b.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    if (auto path = stmt->as_text(0)) paths.push_back(std::move(*path));
  }
  return paths;
}

// The path's own records, then those of every file that was below it.
DbResult<void> purge_path_and_below_conn(Connection& conn, const std::string& path) {
  TRY(purge_file_records_conn(conn, path));
  TRY_ASSIGN(std::vector<std::string> below, list_recorded_paths_under_conn(conn, path));
  // The list is complete before the first delete, so no select is still stepping through the rows
  // being removed. It is read on the same connection and so sees the caller's open transaction.
  for (const auto& recorded : below) TRY(purge_file_records_conn(conn, recorded));
  return {};
}

}  // namespace

DbResult<std::vector<std::string>> list_recorded_paths_under(const std::string& db_path, std::string_view folder) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return list_recorded_paths_under_conn(conn, folder);
}

DbResult<std::size_t> purge_folder_records(const std::string& db_path, std::string_view folder,
                                           const std::function<bool(const std::string&)>& keep) {
  // Listing and the `keep` calls happen before the transaction begins, so they do not lengthen it,
  // and nothing is opened when no path remains.
  TRY_ASSIGN(std::vector<std::string> recorded, list_recorded_paths_under(db_path, folder));
  if (keep) std::erase_if(recorded, [&](const std::string& path) { return keep(path); });
  if (recorded.empty()) return std::size_t{0};
  // One transaction: a folder of many files goes at once, and never half.
  TRY_ASSIGN(UnitOfWork unit, UnitOfWork::begin(db_path));
  for (const auto& path : recorded) TRY(purge_file_records_conn(unit.connection(), path));
  TRY(unit.commit());
  return recorded.size();
}

DbResult<std::size_t> purge_vanished_paths(const std::string& db_path, const std::vector<std::string>& paths,
                                           const std::function<bool(const std::string&)>& back) {
  std::size_t purged = 0;
  // The inner loop advances `next`, and each unit takes at least one path, so the outer loop ends.
  // If time allows, 600 paths go in units of 256, 256 and 88. Skipped paths use up places in a
  // unit but are not counted in `purged`.
  for (std::size_t next = 0; next < paths.size();) {
    TRY_ASSIGN(UnitOfWork unit, UnitOfWork::begin(db_path));
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t in_unit = 0; next < paths.size() && in_unit < kPurgeUnitPaths; ++in_unit) {
      const std::string& path = paths[next++];
      // Looked at inside the transaction: a path back by now keeps what
      // its new file is given after this unit.
      if (back && back(path)) continue;
      TRY(purge_path_and_below_conn(unit.connection(), path));
      ++purged;
      // Tested after a purge, so even a path that alone exceeds the hold time is finished and
      // committed before the next unit starts.
      if (std::chrono::steady_clock::now() - began >= kPurgeUnitHold) break;
    }
    TRY(unit.commit());
  }
  return purged;
}

DbResult<void> delete_indexed_document(const std::string& db_path, std::string_view file_path,
                                       bool remove_from_disk) {
  // The records go first: if this fails, the file on disk is untouched. If the unlink below fails,
  // the records are already gone.
  TRY(purge_file_records(db_path, file_path));
  const std::string path(file_path);
  if (auto conn = crypto::open_encrypted(db_path))
    (void)conn->execute("DELETE FROM document_provenance WHERE source_file = ?", canonical_file_path(path));
  postings::forget_document(db_path, path);
  std::error_code ec;
  // The error_code overload answers false instead of throwing, so a file that is already missing
  // counts as success.
  if (remove_from_disk && std::filesystem::is_regular_file(path, ec)) {
    if (::unlink(path.c_str()) != 0) {
      // Saved at once, because the calls that build the message may change errno.
      const int err = errno;
      return common::Err(DbError::query(
          fmt::format("Failed to delete file from disk: {} (os error {})", std::strerror(err), err)));
    }
  }
  return {};
}

}  // namespace db
