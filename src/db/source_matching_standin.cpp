// STAND-IN until the document index's source matching lands: the lookup and
// narrowing of stored source-file variants that the table query needs.
// Remove this file when src/db/source_matching.cpp arrives.
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/source_matching.hpp"

namespace db {
namespace {

// Walks the path once and remembers the latest component that is neither empty nor ".", so
// "a//b/./" gives "b". A final ".." names no file and gives no value, as does a path without
// components.
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  // The bound includes path.size(), where substr still gives an empty piece; after the last piece
  // pos becomes size + 1 and the loop ends.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view comp = path.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") last = comp;
    pos = next + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace

DbResult<SourceFileGroups> group_source_file_matches(Connection& conn, std::string_view needle) {
  std::string cleaned(common::trim(needle));
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  // Backslashes are replaced on both sides for the comparison only; the rows keep their stored
  // spelling, which callers need to address them.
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
    groups[canonical_file_path(*value)].push_back(std::move(*value));
  }
  return groups;
}

DbResult<std::pair<std::string, std::vector<std::string>>> narrow_source_file_groups(
    const SourceFileGroups& groups, std::string_view needle) {
  // A single group is taken even if its file name differs from the needle, so part of a name is
  // enough when it is unambiguous.
  if (groups.size() < 2) {
    if (groups.empty()) return std::pair<std::string, std::vector<std::string>>();
    return *groups.begin();
  }
  std::string_view trimmed = common::trim(needle);
  std::string wanted = common::to_lower(last_component(trimmed).value_or(trimmed));
  const std::pair<const std::string, std::vector<std::string>>* chosen = nullptr;
  std::size_t kept = 0;
  for (const auto& group : groups) {
    std::string_view name = last_component(group.first).value_or(group.first);
    if (name.size() == wanted.size() && common::ascii_lower(name) == common::ascii_lower(wanted)) {
      chosen = &group;
      ++kept;
    }
  }
  // None is as ambiguous as several: "report" against /v/report.pdf and /v/report.txt equals
  // neither full name, kept stays 0, and the error names both.
  if (kept == 1) return *chosen;
  std::string all;
  for (const auto& group : groups) {
    if (!all.empty()) all += ", ";
    all += group.first;
  }
  return common::Err(DbError::query("Multiple files match '" + std::string(trimmed) + "': " + all));
}

}  // namespace db
