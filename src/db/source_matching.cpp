/*
 * Turns a name or path into one file in two stages: group_source_file_matches collects the stored
 * spellings that contain the needle under their canonical paths, and narrow_source_file_groups
 * picks one group or fails with the candidates. source_file_variants returns that group's
 * spellings, while resolve_vault_file_path tries the disk first and returns a single path. The
 * contained form then compares real locations, with links resolved, against the vault and the
 * watch roots.
 */
#include "db/source_matching.hpp"

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/watch_roots.hpp"

namespace db {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutsideVault = "file is outside the vault folders; refused";

// The last path component the way a path library sees it: none when the
// path has no component or ends in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

bool has_parent_component(std::string_view path) {
  for (std::string_view part : path_components(path))
    if (part == "..") return true;
  return false;
}

std::optional<std::string> real_path(const std::string& path) {
  // realpath allocates the result when given a null buffer, so the pointer must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The real location of a path that may not exist yet: the real path of its
// deepest existing ancestor joined with the rest.
std::optional<fs::path> real_location(const fs::path& path) {
  fs::path ancestor = path;
  std::vector<fs::path> rest;
  for (;;) {
    if (auto real = real_path(ancestor.string())) {
      fs::path out(*real);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out;
    }
    fs::path parent = ancestor.parent_path();
    if (parent.empty() || parent == ancestor) return std::nullopt;
    rest.push_back(ancestor.filename());
    ancestor = parent;
  }
}

// Descendant or equal, whole components only ("/vault" does not hold "/vault2").
bool is_within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  // The next character must be a separator unless the root ends in one, as "/" does: for root "/"
  // and path "/a", path[1] is 'a', yet the path is inside.
  return root.back() == '/' || path[root.size()] == '/';
}

}  // namespace

DbResult<SourceFileGroups> group_source_file_matches(Connection& conn, std::string_view needle) {
  std::string cleaned(common::trim(needle));
  // The needle gets the same slash form as the column in the query, so a\b finds a stored a/b and
  // the reverse.
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  auto stmt = conn.prepare(
      "SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL AND "
      "REPLACE(source_file, '\\', '/') LIKE ? ORDER BY source_file ASC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, "%" + cleaned + "%"); !b) return common::Err(query_error(b.error()));
  SourceFileGroups groups;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto value = stmt->text(0);
    if (!value) continue;
    // Rows arrive sorted by source_file, so each group's list is sorted too;
    // resolve_vault_file_path counts on this when it takes the front one.
    groups[canonical_file_path(*value)].push_back(std::move(*value));
  }
  return groups;
}

DbResult<std::pair<std::string, std::vector<std::string>>> narrow_source_file_groups(
    const SourceFileGroups& groups, std::string_view needle) {
  if (groups.size() < 2) {
    if (groups.empty()) return std::pair<std::string, std::vector<std::string>>();
    return *groups.begin();
  }
  std::string_view trimmed = common::trim(needle);
  std::string wanted = common::to_lower(last_component(trimmed).value_or(trimmed));
  const std::pair<const std::string, std::vector<std::string>>* chosen = nullptr;
  std::size_t kept = 0;
  // Counts the groups whose file name equals the needle's. For "notes.md", the LIKE finds both
  // /v/notes.md and /v/old-notes.md, but only the first has that name, so kept is 1. With
  // /v/a/notes.md and /v/b/notes.md kept is 2, and the error lists both.
  for (const auto& group : groups) {
    std::string_view name = last_component(group.first).value_or(group.first);
    if (equals_ascii_case_insensitive(name, wanted)) {
      chosen = &group;
      ++kept;
    }
  }
  if (kept == 1) return *chosen;
  std::string all;
  for (const auto& group : groups) {
    if (!all.empty()) all += ", ";
    all += group.first;
  }
  return common::Err(DbError::query("Multiple files match '" + std::string(trimmed) + "': " + all));
}

DbResult<std::vector<std::string>> source_file_variants(Connection& conn, std::string_view needle) {
  TRY_ASSIGN(SourceFileGroups groups, group_source_file_matches(conn, needle));
  if (groups.empty()) return std::vector<std::string>();
  TRY_ASSIGN(auto chosen, narrow_source_file_groups(groups, needle));
  return std::move(chosen.second);
}

DbResult<std::string> resolve_vault_file_path(const std::string& db_path, const std::string& vault_path,
                                              std::string_view needle) {
  std::string trimmed(common::trim(needle));
  if (trimmed.empty()) return common::Err(DbError::query("filename is required"));
  // Joining an absolute needle yields the needle itself, without vault_path. Keeping the result
  // inside the vault is the job of resolve_vault_file_path_contained.
  fs::path joined = fs::path(vault_path) / trimmed;
  std::error_code ec;
  if (fs::is_regular_file(joined, ec)) return canonical_file_path(joined.string());

  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(SourceFileGroups groups, group_source_file_matches(conn, trimmed));
  if (groups.empty())
    return common::Err(DbError::query("No indexed file matching '" + trimmed + "' in the vault"));
  TRY_ASSIGN(auto chosen, narrow_source_file_groups(groups, trimmed));
  for (const auto& variant : chosen.second)
    if (variant == chosen.first) return variant;
  return chosen.second.front();
}

bool path_really_within(const std::string& root, const std::string& path) {
  // Checked before normalizing, which would fold ".." as text and so hide it from the comparison.
  if (has_parent_component(path)) return false;
  auto location = real_location(fs::path(path));
  auto real_root = real_path(root);
  return location && real_root && is_within(*real_root, location->lexically_normal().string());
}

DbResult<std::string> resolve_vault_file_path_contained(const std::string& db_path,
                                                        const std::string& vault_path,
                                                        std::string_view needle) {
  TRY_ASSIGN(std::string resolved, resolve_vault_file_path(db_path, vault_path, needle));
  std::vector<std::string> allowed{vault_path};
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  for (const auto& root : roots)
    if (root["root_id"].is_string()) allowed.push_back(root["root_id"].get<std::string>());

  // Applied to the resolved path, not the needle, so a path taken from the index meets the same
  // test as one found on disk.
  if (has_parent_component(resolved)) return common::Err(DbError::query(kOutsideVault));
  auto location = real_location(fs::path(resolved));
  if (!location) return common::Err(DbError::query(kOutsideVault));
  const std::string real = location->lexically_normal().string();
  for (const auto& root : allowed) {
    auto real_root = real_path(root);
    // A root that does not resolve, such as one on an unplugged drive, is passed over so the
    // others still get their turn.
    if (!real_root) continue;
    if (is_within(*real_root, real)) return resolved;
  }
  return common::Err(DbError::query(kOutsideVault));
}

}  // namespace db
