/*
 * Reads and writes single rows of app_settings, each call on a connection it opens itself, and
 * passes SQL failures on as query errors. The sync root functions sit on top: they compare a path
 * with the listed watch roots and go through get_app_setting and set_app_setting for the stored
 * choice. The schema listing reads SQLite's own catalogue instead.
 */
#include "db/settings.hpp"

#include <filesystem>

#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/watch_roots.hpp"

namespace db {

DbResult<std::optional<std::string>> get_app_setting(const std::string& db_path, const std::string& key) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, key); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  // A missing key and a stored NULL both come back as no value, so callers can't tell them apart;
  // an empty text is still a value.
  if (!*row || stmt->is_null(0)) return std::optional<std::string>();
  auto value = stmt->as_text(0);
  return value;
}

DbResult<void> set_app_setting(const std::string& db_path, const std::string& key, const std::string& value) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The upsert makes the first write and later ones the same statement; it relies on key being
  // unique in app_settings.
  if (auto r = conn.execute("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO "
                            "UPDATE SET value = excluded.value",
                            key, value);
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

DbResult<bool> get_device_sync_enabled(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = 'device_sync_enabled'");
  if (!stmt) return common::Err(query_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  // Sync is off until the setting has been written once.
  if (!*row) return false;
  auto value = stmt->text(0);
  if (!value) return common::Err(query_error(value.error()));
  return *value == "1";
}

DbResult<void> set_device_sync_enabled(const std::string& db_path, bool enabled) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("INSERT INTO app_settings (key, value) VALUES ('device_sync_enabled', ?) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            enabled ? "1" : "0");
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

// Lists the roots first, then looks for the one the setting names. A setting that matches no
// listed root is not an error: the first listed root is used, just as when nothing is set.
DbResult<std::optional<std::string>> sync_root(const std::string& db_path) {
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  std::vector<std::string> ids;
  for (const auto& root : roots)
    if (root["root_id"].is_string()) ids.push_back(root["root_id"].get<std::string>());
  TRY_ASSIGN(auto setting, get_app_setting(db_path, "device_sync_root"));
  if (setting) {
    // Returns the id from the list and not the setting's text, since the two may spell the same
    // path differently.
    for (const auto& id : ids)
      if (is_same_root_path(id, *setting)) return std::optional<std::string>(id);
  }
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(ids.front());
}

DbResult<std::string> set_sync_root(const std::string& db_path, const std::string& requested) {
  TRY_ASSIGN(auto roots, list_watch_roots(db_path));
  const common::Json* match = nullptr;
  for (const auto& root : roots) {
    if (root["root_id"].is_string() && is_same_root_path(root["root_id"].get<std::string>(), requested)) {
      match = &root;
      break;
    }
  }
  if (!match) return common::Err(DbError::query("'" + requested + "' is not a watch folder"));
  const std::string id = (*match)["root_id"].get<std::string>();
  // Enabled and present are checked only when the root is chosen; sync_root checks neither when it
  // reads the choice back.
  if (!(*match)["enabled"].get<bool>()) return common::Err(DbError::query("'" + id + "' is disabled"));
  std::error_code ec;
  // The error_code overload turns a failed lookup, such as a missing mount, into false instead of
  // an exception, so it ends in the message below.
  if (!std::filesystem::is_directory(id, ec))
    return common::Err(DbError::query("'" + id + "' is not available right now (is the drive connected?)"));
  // Saves the listed spelling, not the requested one, and only after the checks above, so a
  // refused request leaves the old choice in place.
  TRY(set_app_setting(db_path, "device_sync_root", id));
  return id;
}

DbResult<std::vector<common::Json>> get_vault_schema(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                           "'sqlite_%' ORDER BY name");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::vector<common::Json> tables;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto name = stmt->text(0);
    auto sql = stmt->text_opt(1);
    if (!name || !sql) continue;
    common::Json t = common::Json::object();
    t["name"] = *name;
    t["sql"] = sql->value_or("");
    tables.push_back(std::move(t));
  }
  return tables;
}

}  // namespace db
