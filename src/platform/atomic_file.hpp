// Replacing a file whole: the new content goes to a fresh temporary file in
// the same folder, is flushed to disk and then renamed over the target, so a
// reader sees either the old file or the new one, never a torn one, and a
// failed write leaves the old file as it was. Concurrent writers each use
// their own temporary file; the last rename wins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

// The error text names the step and the operating-system error. The folder
// must exist. No temporary file is left behind on failure.
common::Result<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                          std::string_view content);

// The same, the new file getting the permission bits `mode` (not masked by
// the umask) before any content is written, so a private file never shows
// its new content under wider permissions.
common::Result<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                          std::string_view content, unsigned mode);

// The temporary files are named "<target name>.tmp-<16 lower-case hex
// digits>". A process killed between creating and renaming one leaves it.
bool is_own_temporary_name(std::string_view file_name);

// Whether `file` is such a leftover: our temporary name, a regular file
// (links are not followed) last modified before this process started, so no
// write of this process can still be using it.
bool is_stale_own_temporary(const std::filesystem::path& file);

}  // namespace platform
