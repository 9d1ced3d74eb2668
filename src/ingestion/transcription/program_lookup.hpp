// Finding the external programs a transcription needs: first in the
// binaries folder the user may fill, then along PATH. Only an executable
// regular file (or a link to one) counts, so a folder, a data file or a
// non-executable file of that name never shadows the real program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace transcription {

// True when `path` names a regular file (following links) that this
// process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The folders of PATH in order; none when PATH is unset or not valid UTF-8.
// Empty entries (which would mean the current folder) are left out.
std::vector<std::filesystem::path> path_folders();

// The first executable `name` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace transcription
