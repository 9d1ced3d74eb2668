// Durable settings kept in the database (`app_settings`, one text per key),
// the device-sync accessors over them, and the listing of the tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

DbResult<std::optional<std::string>> get_app_setting(const std::string& db_path, const std::string& key);
DbResult<void> set_app_setting(const std::string& db_path, const std::string& key, const std::string& value);

// True only when the `device_sync_enabled` value is exactly "1".
DbResult<bool> get_device_sync_enabled(const std::string& db_path);
DbResult<void> set_device_sync_enabled(const std::string& db_path, bool enabled);

// The watch root device sync keeps in step: the root the `device_sync_root`
// setting names (compared canonically), else the oldest root. Always a
// root_id as stored, or no value when there are no roots.
DbResult<std::optional<std::string>> sync_root(const std::string& db_path);
// Stores the stored root_id of the watch root that `requested` names.
DbResult<std::string> set_sync_root(const std::string& db_path, const std::string& requested);

// One {name, sql} object per table, by name; SQLite's own tables left out.
DbResult<std::vector<common::Json>> get_vault_schema(const std::string& db_path);

}  // namespace db
