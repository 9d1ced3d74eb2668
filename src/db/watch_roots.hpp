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

// Forgets a watch root (trailing separators removed, then matched exactly)
// and purges every indexed file the root contains; gives their number.
// Refused, with nothing purged: the last remaining root; the device-sync
// folder while a device is paired (revoked pairings count); an id that is
// empty or names no row.
DbResult<std::size_t> remove_watch_root(const std::string& db_path, std::string_view root_id);

// Records whether the root's folder was found on disk; an unknown id
// changes nothing.
DbResult<void> mark_watch_root_missing(const std::string& db_path, const std::string& root_id, bool missing);

// The primary vault folder: among the enabled roots whose folder exists now,
// the requested one (returned as given), else the device-sync folder, else
// the oldest; the request itself when there is no such root. Never fails.
std::string effective_primary_watch_root(const std::string& db_path, const std::string& requested);

// The folder the user named for the vault (an existing folder) becomes the
// folder watched. When it is already an enabled root, or there is no root
// yet (the watcher seeds it), nothing changes. Otherwise it takes the place
// of the primary root (effective_primary_watch_root, or the oldest enabled
// root when none of them exists now): that row names the new folder from
// now on (its age, label and switch kept, its missing flag cleared), a
// device-sync folder setting naming the old folder follows it, and the
// index of the old folder's files that the new one does not hold is purged.
// Refused, with nothing changed: the old folder is the one device sync
// uses while a device is paired; the folder overlaps another enabled root;
// it is a root that is switched off.
struct NamedWatchRoot {
  std::string root;                     // as stored (trailing separators removed)
  std::optional<std::string> replaced;  // the root it took the place of
};
DbResult<NamedWatchRoot> take_named_watch_root(const std::string& db_path, const std::string& named);

}  // namespace db
