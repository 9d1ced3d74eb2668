// The one form in which file paths are stored and compared: absolute (links
// not resolved), "/" as the only separator, "." and repeated separators
// removed, ".." kept, no trailing "/" unless the text is 3 bytes or shorter,
// a lower-case drive letter. Pure; reads only the working directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace db {

std::string canonical_file_path(std::string_view path);

// True when both paths have byte-equal canonical forms (no case folding).
bool is_same_root_path(std::string_view a, std::string_view b);

// The components of a "/"-separated path as a path library sees them: empty
// and "." components dropped, ".." kept. Views into `path`.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace db
