// Paths as paired devices exchange them: relative to the vault root, "/"
// between components. A received path is joined under this device's root
// only when it cannot leave it. Reads the file system (links resolved);
// any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// The path below the folder, components joined by "/": none when the path
// does not start with the folder's components or a remaining component is
// not valid UTF-8; the folder itself gives "".
std::optional<std::string> sync_relative_path_key(const std::filesystem::path& folder,
                                                  const std::filesystem::path& path);

// The peer's relative path joined under the root; none when it is empty,
// has a root or drive prefix or a ".." component, or when its real location
// (links resolved through its nearest existing ancestor) is not under the
// root's. "." components are dropped.
std::optional<std::filesystem::path> safe_join_relative_path(const std::string& root, std::string_view relative);

}  // namespace db
