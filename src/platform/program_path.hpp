// Files installed beside the running program (its helper programs and
// libraries), found from the program's own path.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "<folder of the running program>/<name>", or "" when the kernel does not
// tell the program's path.
std::string program_sibling(std::string_view name);

}  // namespace platform
