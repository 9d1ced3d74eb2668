#include "db/watch_roots.hpp"

#include <filesystem>

#include "common/text.hpp"
#include "db/crypto.hpp"

namespace db {

std::string_view trim_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

bool root_contains(std::string_view root, std::string_view path) {
  std::string r = common::to_lower(trim_trailing_separators(root));
  std::string p = common::to_lower(trim_trailing_separators(path));
  if (r == p) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

DbResult<std::vector<common::Json>> list_watch_roots(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(
      "SELECT root_id, label, added_at, enabled, missing FROM watch_roots ORDER BY added_at ASC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::vector<common::Json> roots;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto root_id = stmt->text(0);
    auto label = stmt->text_opt(1);
    auto added_at = stmt->text(2);
    auto enabled = stmt->int64(3);
    auto missing = stmt->int64(4);
    for (const SqlError* e : {root_id ? nullptr : &root_id.error(), label ? nullptr : &label.error(),
                              added_at ? nullptr : &added_at.error(),
                              enabled ? nullptr : &enabled.error(), missing ? nullptr : &missing.error()})
      if (e) return common::Err(query_error(*e));
    common::Json root = common::Json::object();
    root["root_id"] = *root_id;
    root["label"] = label->has_value() ? common::Json(**label) : common::Json(nullptr);
    root["added_at"] = *added_at;
    root["enabled"] = *enabled != 0;
    root["missing"] = *missing != 0;
    roots.push_back(std::move(root));
  }
  return roots;
}

namespace {
std::string default_label(const std::string& trimmed) {
  namespace fs = std::filesystem;
  std::optional<std::string> last;
  for (const auto& part : fs::path(trimmed)) {
    std::string s = part.string();
    if (s == "..") last.reset();
    else if (!s.empty() && s != "/" && s != ".") last = s;
  }
  // A path whose last component is ".." (or that has none) keeps its text.
  fs::path p(trimmed);
  if (!p.empty() && p.filename() == "..") return trimmed;
  return last ? *last : trimmed;
}
}  // namespace

DbResult<common::Json> add_watch_root(const std::string& db_path, std::string_view path,
                                      const std::optional<std::string>& label) {
  std::string trimmed(trim_trailing_separators(path));
  std::error_code ec;
  if (trimmed.empty() || !std::filesystem::is_directory(trimmed, ec))
    return common::Err(DbError::query("'" + trimmed + "' is not an existing directory"));
  // The write lock is taken before the roots are read, so two adds running at
  // once cannot both pass the overlap check; the listing reads on its own
  // connection, which the lock still allows.
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return common::Err(query_error(r.error()));
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  for (const auto& root : roots) {
    if (!root["root_id"].is_string() || !root["enabled"].get<bool>()) continue;
    const std::string existing = root["root_id"].get<std::string>();
    if (root_contains(existing, trimmed) || root_contains(trimmed, existing))
      return common::Err(DbError::query("'" + trimmed +
                                        "' overlaps with the already-watched directory '" + existing + "'"));
  }
  std::string chosen = label ? *label : default_label(trimmed);
  if (auto r = conn.execute("INSERT OR REPLACE INTO watch_roots (root_id, label, enabled, missing) "
                            "VALUES (?, ?, 1, 0)",
                            trimmed, chosen);
      !r)
    return common::Err(query_error(r.error()));
  if (auto r = conn.execute("COMMIT"); !r) return common::Err(query_error(r.error()));
  common::Json result = common::Json::object();
  result["root_id"] = trimmed;
  result["label"] = chosen;
  return result;
}

}  // namespace db
