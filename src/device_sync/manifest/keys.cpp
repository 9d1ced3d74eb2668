/*
 * Turns paths and file times into what the manifest stores, and sorts keys by their text alone,
 * without touching the disk.
 */
#include "device_sync/manifest/keys.hpp"

#include <sys/stat.h>

#include "db/sync_paths.hpp"

namespace device_sync::manifest {

namespace fs = std::filesystem;

std::optional<std::string> relative_path_key(const fs::path& folder, const fs::path& path) {
  return db::sync_relative_path_key(folder, path);
}

std::int64_t unix_mtime(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0; }

bool is_derived_mirror_path(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = key.substr(0, slash);
  if (first != "tasks" && first != "outcomes") return false;
  const std::string_view rest = key.substr(slash + 1);
  // "tasks/a.md" gives "a.md" and is a mirror; "tasks//a.md" gives an empty segment and is not.
  const std::string_view second = rest.substr(0, rest.find('/'));
  return !second.empty();
}

bool is_conflict_copy_key(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  // Just the last segment counts: "a.conflict/b.md" is looked at as "b.md", so it is no conflict
  // copy.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return name.ends_with(".conflict") || name.find(".conflict.") != std::string_view::npos;
}

}  // namespace device_sync::manifest
