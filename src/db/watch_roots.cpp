/*
 * Keeps the watch_roots table and holds it consistent with the index of the files beneath each
 * root. Adding, removing and replacing a root, and choosing the primary one, start from
 * list_watch_roots, which gives the rows oldest first. Two comparisons are in use: root_contains
 * works on the text of the paths and decides overlap and what is purged, while canonical_file_path
 * and is_same_root_path decide whether two spellings name one folder. Checks come before writes,
 * and a refusal is returned as a query error with a message for the user.
 */
#include "db/watch_roots.hpp"

#include <filesystem>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/chunk_store.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/purge.hpp"
#include "db/settings.hpp"

namespace db {

// The result is a view into the caller's buffer, so that buffer must outlive it. A path of
// separators alone, such as "/", becomes empty.
std::string_view trim_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

// Both sides are trimmed and lower-cased first. With root "/home/a", the path "/Home/A/x" is
// inside because the character at index 7 is "/", while "/home/ab" is not because it is "b" there.
// A root that trims to nothing contains every path that starts with "/", so callers that purge
// must rule it out.
bool root_contains(std::string_view root, std::string_view path) {
  std::string r = common::to_lower(trim_trailing_separators(root));
  std::string p = common::to_lower(trim_trailing_separators(path));
  if (r == p) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// The order by added_at matters to callers: effective_primary_watch_root and take_named_watch_root
// take the first match as the oldest root.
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
    // Every column's error is looked at before any value is dereferenced below; one unreadable
    // column fails the whole listing rather than dropping a row.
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
// Takes the last real component of the path: "/home/a/docs" gives "docs", and "/home/a/." gives
// "a". A ".." clears what was found so far, since the name before it is not the folder reached.
// With nothing left, the whole text is the label.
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
  // The error_code overload does not throw, so a folder that cannot be examined is refused like
  // one that does not exist.
  if (trimmed.empty() || !std::filesystem::is_directory(trimmed, ec))
    return common::Err(DbError::query("'" + trimmed + "' is not an existing directory"));
  // The write lock is taken before the roots are read, so two adds running at
  // once cannot both pass the overlap check; the listing reads on its own
  // connection, which the lock still allows.
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return common::Err(query_error(r.error()));
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  for (const auto& root : roots) {
    // Roots that are switched off do not block an add, so a folder may overlap one of them or even
    // be one.
    if (!root["root_id"].is_string() || !root["enabled"].get<bool>()) continue;
    const std::string existing = root["root_id"].get<std::string>();
    // Tested both ways, because the new folder may lie inside a watched one or around it; either
    // way the same files would belong to two roots.
    if (root_contains(existing, trimmed) || root_contains(trimmed, existing))
      return common::Err(DbError::query("'" + trimmed +
                                        "' overlaps with the already-watched directory '" + existing + "'"));
  }
  std::string chosen = label ? *label : default_label(trimmed);
  // An enabled root with this id was refused above, so the row replaced here can only be a
  // switched-off one. It comes back enabled, with the label chosen now instead of its old one.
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

namespace {

// Whether any device is paired, revoked pairings included.
// TODO(device sync): ask db::list_paired_devices once the device store has it.
DbResult<bool> has_paired_devices(const std::string& db_path) {
  // One step is enough: a first row means a device exists, and revoked_at is not looked at.
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(
      "SELECT device_id, label, paired_at, last_seen_at, last_synced_at, revoked_at FROM paired_devices "
      "ORDER BY paired_at DESC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  return *row;
}

}  // namespace

DbResult<std::size_t> remove_watch_root(const std::string& db_path, std::string_view root_id) {
  const std::string stripped(trim_trailing_separators(root_id));
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  // Switched-off roots count too, so the last enabled root can be removed while a disabled one
  // remains.
  if (roots.size() <= 1)
    return common::Err(DbError::query("Can't remove the only watched directory \u2014 add another one first."));
  TRY_ASSIGN(bool paired, has_paired_devices(db_path));
  if (paired) {
    TRY_ASSIGN(auto sync_folder, sync_root(db_path));
    if (sync_folder && is_same_root_path(*sync_folder, stripped))
      return common::Err(DbError::query("'" + stripped +
                                        "' is the folder device sync uses, and a device is paired. Choose a "
                                        "different sync folder first, then remove this one."));
  }
  // Every indexed file the root contains is purged below: an empty id would
  // contain them all, and an id naming no row would purge a folder's files
  // while no root is removed.
  if (stripped.empty()) return common::Err(DbError::query("A watched directory to remove must be named."));
  // The match is exact, case included, like the DELETE below, whereas root_contains ignores case.
  // Without this check "/docs" would purge the files of a root stored as "/Docs" and delete no
  // row.
  bool listed = false;
  for (const auto& root : roots) listed |= root["root_id"].is_string() && root["root_id"] == stripped;
  if (!listed) return common::Err(DbError::query("'" + stripped + "' is not a watched directory."));

  TRY_ASSIGN(auto files, list_ingested_files(db_path));
  std::vector<std::string> inside;
  for (const auto& file : files)
    if (file["path"].is_string() && root_contains(stripped, file["path"].get<std::string>()))
      inside.push_back(file["path"].get<std::string>());
  // The purge goes before the row is deleted: if it fails, the root is still listed and the same
  // call can be made again.
  TRY_ASSIGN(std::size_t purged, purge_files_batch(db_path, inside));
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("DELETE FROM watch_roots WHERE root_id = ?", stripped); !r)
    return common::Err(query_error(r.error()));
  return purged;
}

// The id is compared as given, with no separators trimmed, so pass it as list_watch_roots returns
// it.
DbResult<void> mark_watch_root_missing(const std::string& db_path, const std::string& root_id, bool missing) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("UPDATE watch_roots SET missing = ? WHERE root_id = ?", missing ? 1 : 0, root_id); !r)
    return common::Err(query_error(r.error()));
  return {};
}

std::string effective_primary_watch_root(const std::string& db_path, const std::string& requested) {
  std::vector<std::string> candidates;
  // A listing that fails leaves no candidates, and the request is then returned unchanged.
  if (auto roots = list_watch_roots(db_path)) {
    for (const auto& root : *roots) {
      const auto& enabled = root["enabled"];
      if (enabled.is_boolean() && !enabled.get<bool>()) continue;
      if (!root["root_id"].is_string()) continue;
      const std::string id = root["root_id"].get<std::string>();
      std::error_code ec;
      if (std::filesystem::is_directory(id, ec)) candidates.push_back(id);
    }
  }
  if (candidates.empty()) return requested;
  // A blank request names no folder and goes straight on to the sync folder.
  if (!common::trim(requested).empty()) {
    const std::string wanted = canonical_file_path(requested);
    for (const auto& candidate : candidates)
      if (canonical_file_path(candidate) == wanted) return requested;
  }
  // A sync setting that cannot be read is treated like one that is not set, and the oldest
  // candidate is used.
  if (auto sync_folder = sync_root(db_path); sync_folder && *sync_folder) {
    for (const auto& candidate : candidates)
      if (is_same_root_path(candidate, **sync_folder)) return candidate;
  }
  return candidates.front();
}

DbResult<NamedWatchRoot> take_named_watch_root(const std::string& db_path, const std::string& named) {
  const std::string stored(trim_trailing_separators(named));
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  const std::string wanted = canonical_file_path(stored);
  std::optional<std::string> oldest_enabled;
  for (const auto& root : roots) {
    if (!root["root_id"].is_string()) continue;
    const std::string id = root["root_id"].get<std::string>();
    const bool enabled = !(root["enabled"].is_boolean() && !root["enabled"].get<bool>());
    // Switched-off roots are compared as well, so naming one is reported instead of replacing
    // another root with it.
    if (canonical_file_path(id) == wanted) {
      if (enabled) return NamedWatchRoot{named, std::nullopt};
      return common::Err(DbError::query("'" + stored +
                                        "' is a watched folder that is switched off; switch it on in the app's "
                                        "watched folders, or name another folder."));
    }
    if (enabled && !oldest_enabled) oldest_enabled = id;
  }
  if (!oldest_enabled) {
    if (roots.empty()) return NamedWatchRoot{named, std::nullopt};
    // The overlap check in add_watch_root passes over disabled roots, so here it can fail only on
    // a missing folder or a database error.
    TRY(add_watch_root(db_path, stored));  // every root is switched off: the named one is watched beside them
    return NamedWatchRoot{stored, std::nullopt};
  }
  std::string old = effective_primary_watch_root(db_path, stored);
  // The loop above found no root that is the named folder, so getting that name back means there
  // were no candidates.
  if (old == stored) old = *oldest_enabled;  // no root's folder exists now

  TRY_ASSIGN(bool paired, has_paired_devices(db_path));
  TRY_ASSIGN(auto sync_folder, sync_root(db_path));
  const bool old_is_sync_folder = sync_folder && is_same_root_path(*sync_folder, old);
  if (paired && old_is_sync_folder)
    return common::Err(DbError::query("'" + old +
                                      "' is the folder device sync uses, and a device is paired: it stays the "
                                      "folder watched. Choose a different sync folder in the app first, or watch '" +
                                      stored + "' by adding it there."));
  // The root being replaced is left out of the overlap test, so the new folder may lie inside or
  // around it: "/v" can give way to "/v/notes".
  for (const auto& root : roots) {
    if (!root["root_id"].is_string() || root["root_id"] == old) continue;
    if (root["enabled"].is_boolean() && !root["enabled"].get<bool>()) continue;
    const std::string id = root["root_id"].get<std::string>();
    if (root_contains(id, stored) || root_contains(stored, id))
      return common::Err(DbError::query("'" + stored + "' overlaps the watched folder '" + id +
                                        "'; name a folder outside it, or remove it in the app first."));
  }
  {
    // The label changes only if it equals the old folder's default: going from "/a/notes" to
    // "/b/work", "notes" becomes "work", but "My vault" stays, and so does a null label.
    TRY_ASSIGN(UnitOfWork unit, UnitOfWork::begin(db_path));
    // The root shows the folder now watched; a name the user gave it stays.
    if (auto r = unit.connection().execute(
            "UPDATE watch_roots SET root_id = ?, missing = 0, label = CASE WHEN label IS ? THEN ? ELSE label END "
            "WHERE root_id = ?",
            stored, default_label(old), default_label(stored), old);
        !r)
      return common::Err(query_error(r.error()));
    TRY(unit.commit());
  }
  TRY_ASSIGN(auto setting, get_app_setting(db_path, "device_sync_root"));
  // Only a stored setting that names the old folder is rewritten; one that is unset or names
  // another folder is left alone.
  if (setting && is_same_root_path(*setting, old)) TRY(set_app_setting(db_path, "device_sync_root", stored));
  // The callback picks the records to keep. Going from "/v" to "/v/notes", "/v/notes/a.md" stays
  // indexed and "/v/b.md" is purged.
  TRY(purge_folder_records(db_path, old, [&](const std::string& path) { return root_contains(stored, path); }));
  return NamedWatchRoot{stored, old};
}

}  // namespace db
