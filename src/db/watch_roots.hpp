// The watched folders (watch roots) of the vault, oldest first.
// Root object keys: root_id, label, added_at, enabled, missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// Adds a folder (trailing separators removed) after checking that it exists
// and overlaps no enabled root. Result: {root_id, label}.
DbResult<common::Json> add_watch_root(const std::string& db_path, std::string_view path,
                                      const std::optional<std::string>& label = std::nullopt);

DbResult<std::vector<common::Json>> list_watch_roots(const std::string& db_path);

// Whether `path` is `root` or lies inside it: trailing separators removed,
// full Unicode lower-casing, and only "/" counts after the root.
bool root_contains(std::string_view root, std::string_view path);

// Removes every trailing "/" and "\".
std::string_view trim_trailing_separators(std::string_view path);

}  // namespace db
